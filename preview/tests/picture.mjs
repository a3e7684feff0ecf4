// Draws the pictures the README shows, with the page itself: the built-in
// formations (drawings only, each fitted to its box), and the workbench making a package of three
// of them and a pair of rings, with what apply and replace would do with it in an account.
import fs from 'node:fs';
import path from 'node:path';
import { chooseFile, launch, openPreview, root } from './browser.mjs';

const [builtinTarget, benchTarget] = process.argv.slice(2);
const browser = await launch();
try {
  const { page, requests, errors } = await openPreview(browser, { width: 1500, height: 1000 });
  await page.click('#drawings-only');
  // Each fitted to its box: on the common scale DRIFT's spread would make the
  // starbursts dots.
  await page.click('#fit-each');
  await page.click('#builtin');
  const count = await page.$$eval('#column-a .formation', (cards) => cards.length);
  for (let i = 0; i < count; ++i) {
    const card = `#column-a .formation[data-index="${i}"]`;
    await page.$eval(card, (c) => c.scrollIntoView());
    await page.waitForSelector(card + ' .views');
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.mouse.move(0, 0);
  const column = await page.$('#column-a');
  fs.writeFileSync(builtinTarget, await column.screenshot());
  if (benchTarget) {
    await page.click('#fit-each');
    for (const index of [0, 6, 7]) {
      const before = await page.$$eval('#bench-list .bench-item', (items) => items.length);
      await page.$eval(`#column-a .formation[data-index="${index}"] .gather`, (b) => b.click());
      await page.waitForFunction((n) => document.querySelectorAll('#bench-list .bench-item').length === n, {}, before + 1);
    }
    await page.$eval('#bench details', (d) => { d.open = true; });
    await page.select('#shape-kind', 'rings');
    await page.$eval('#shape-count', (e) => { e.value = '6'; });
    await page.click('#shape-add');
    await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 4);
    await page.click('#bench-list [data-key="name-3"]', { clickCount: 3 });
    await page.keyboard.type('Two rings of 6');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /Editing “Two rings of 6”/.test(document.querySelector('#bench-editor h3').textContent));
    // The example account beside it: the workbench says what apply and
    // replace would do with the work there.
    await chooseFile(page, 'file-account', path.join(root, 'examples/settings_Default/core_user_12345678.dat'));
    await page.waitForSelector('#bench-outcome [data-command="replace"] li');
    await page.waitForSelector('#bench-outcome:not([data-pending])');
    await page.$eval('#bench-editor figure.projection svg', (svg) => svg.focus());
    await page.keyboard.press('ArrowRight');
    await page.$eval('#bench', (b) => b.scrollIntoView());
    const bench = await page.$('#bench');
    fs.writeFileSync(benchTarget, await bench.screenshot());
  }
  if (requests.length || errors.length) throw new Error(JSON.stringify({ requests, errors }));
} finally {
  await browser.close();
}
