// Draws the built-in formations in the page, drawings only, and saves the
// picture the README shows.
import fs from 'node:fs';
import { launch, openPreview } from './browser.mjs';

const [target] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, requests, errors } = await openPreview(browser, { width: 1500, height: 1000 });
  await page.click('#drawings-only');
  await page.click('#builtin');
  const count = await page.$$eval('#column-a .formation', (cards) => cards.length);
  for (let i = 0; i < count; ++i) {
    const card = `#column-a .formation[data-index="${i}"]`;
    await page.$eval(card, (c) => c.scrollIntoView());
    await page.waitForSelector(card + ' .views');
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  const column = await page.$('#column-a');
  fs.writeFileSync(target, await column.screenshot());
  if (requests.length || errors.length) throw new Error(JSON.stringify({ requests, errors }));
} finally {
  await browser.close();
}
