// Opens the built page in Debian's headless Chromium, as a person would from
// a file manager, and records every request the page makes beyond itself.
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '../..');
// QPF_PAGE names another build of the page (an earlier one, say) to drive.
export const pagePath = process.env.QPF_PAGE || path.join(root, 'build/preview/qel-probe-formations-preview.html');

export async function launch() {
  return puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // Root cannot use the sandbox; nothing is reachable anyway.
    args: ['--no-sandbox', '--disable-gpu', '--proxy-server=127.0.0.1:9', '--force-color-profile=srgb'],
  });
}

// A page with the preview open. `requests` lists every URL asked for other
// than the page's own file; `errors` every uncaught error and console error.
// With `noWorker`, the page finds no Worker and reads on its own thread.
// The work the page keeps in the browser is forgotten as the tab first opens
// it (reloads keep it), unless `keptWork` asks for the work an earlier tab left.
export async function openPreview(browser, { width = 1280, height = 900, dark = false, noWorker = false, keptWork = false } = {}) {
  const page = await browser.newPage();
  if (!keptWork) {
    await page.evaluateOnNewDocument(() => {
      if (sessionStorage.getItem('qpf-tab-opened')) return;
      sessionStorage.setItem('qpf-tab-opened', 'yes');
      indexedDB.deleteDatabase('qel-probe-formations');
    });
  }
  // As in a browser where no worker can start.
  if (noWorker) await page.evaluateOnNewDocument(() => { delete window.Worker; });
  await page.setViewport({ width, height });
  if (dark) await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
  const url = pathToFileURL(pagePath).href;
  const requests = [];
  const errors = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    // The page's own data (a saved package) comes as a blob: URL.
    const own = request.url() === url || request.url().startsWith('blob:');
    if (!own) requests.push(request.url());
    if (own) request.continue();
    else request.abort();
  });
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  return { page, requests, errors };
}

// Chooses a file through a file input, as the file chooser would.
export async function chooseFile(page, inputId, filePath) {
  const input = await page.$('#' + inputId);
  await input.uploadFile(filePath);
}
