// Measures the preview page in Debian's headless Chromium (not a test: the
// figures are printed, never checked): the page's size, the first drawing of
// 10,000 formations (median of 5, at normal speed and with the CPU slowed 6
// times through the DevTools protocol, which slows the page's thread but not
// its worker), and the longest gap between frames
// while a package of about 200 MB is read, while one of about 135 MB is read
// and first drawn on a loaded machine (a busy thread on each core, or
// QPF_HOGS of them, for that run alone), and while an 80 MiB account file
// is read with a package open (the account and what apply and replace would
// leave in it; made with build/dev/tests/stress_gen when it is there), and
// while 50,000 formations are pasted as text into the workbench; and one
// edit with 2,000 formations in the workbench.
// Run after preview/build.sh:  node preview/tests/measure.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Worker } from 'node:worker_threads';
import { chooseFile, launch, openPreview, pagePath, root } from './browser.mjs';

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qpf-measure-'));
const probe = (i, k) => `        {"x": ${(i * 7919 + k * 104729) % 5000000}.5, "y": -${k * 1000 + i % 977}.25, "z": ${i % 13}.0, "range": 37399467675.0}`;
function writePackage(file, formations, probes) {
  const out = fs.openSync(file, 'w');
  fs.writeSync(out, '{\n  "format": "vorn-probe-formations",\n  "version": 1,\n  "formations": [\n');
  for (let i = 0; i < formations; ++i) {
    const body = [];
    for (let k = 0; k < probes; ++k) body.push(probe(i, k));
    fs.writeSync(out, `    {\n      "id": ${i + 1},\n      "name": "Formation ${i + 1}",\n      "probes": [\n${body.join(',\n')}\n      ]\n    }${i + 1 < formations ? ',' : ''}\n`);
  }
  fs.writeSync(out, '  ]\n}');
  fs.closeSync(out);
  return file;
}

// Threads that keep a core each busy until they are ended (at the latest
// when the measuring ends, however it ends).
const hogs = new Set();
function startLoad(count) {
  const started = [];
  for (let i = 0; i < count; ++i) {
    const hog = new Worker('for (;;) {}', { eval: true });
    hog.unref();
    hogs.add(hog);
    started.push(hog);
  }
  return () => Promise.all(started.map((hog) => { hogs.delete(hog); return hog.terminate(); }));
}
const hogCount = Number(process.env.QPF_HOGS) || (os.availableParallelism ? os.availableParallelism() : os.cpus().length);

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const browser = await launch();
try {
  console.log('page size: ' + fs.statSync(pagePath).size + ' bytes');
  const many = writePackage(path.join(work, 'many.json'), 10000, 8);
  // The DevTools protocol slows only the page's own thread, not its worker:
  // the last case reads on the page's thread too, all of it slowed.
  for (const [slowdown, worker] of [[1, true], [6, true], [6, false]]) {
    const times = [];
    for (let run = 0; run < 5; ++run) {
      const { page } = await openPreview(browser, { noWorker: !worker });
      const session = await page.createCDPSession();
      await session.send('Emulation.setCPUThrottlingRate', { rate: slowdown });
      // Timed inside the page: from the file input's change event to the
      // frame after the first formation's drawings are in.
      await page.evaluate(() => {
        window.drawn = new Promise((resolve) => {
          let start = null;
          document.getElementById('file-a').addEventListener('change', () => { start = performance.now(); }, { capture: true });
          new MutationObserver((records, observer) => {
            if (start === null || !document.querySelector('#column-a .formation[data-index="0"] .views')) return;
            observer.disconnect();
            requestAnimationFrame(() => resolve(performance.now() - start));
          }).observe(document.getElementById('columns'), { childList: true, subtree: true });
        });
      });
      await chooseFile(page, 'file-a', many);
      times.push(Math.round(await page.evaluate(() => window.drawn)));
      await page.close();
    }
    console.log(`first drawing of 10,000 formations, CPU slowed ${slowdown}x, ${worker ? 'read in the worker' : 'read on the page'}: ` +
                `median ${median(times)} ms (${times.join(', ')})`);
  }
  const large = writePackage(path.join(work, 'large.json'), 2600, 1000);
  console.log('large package: ' + fs.statSync(large).size + ' bytes');
  const generator = path.join(root, 'build/dev/tests/stress_gen');
  const account = path.join(work, 'core_user_1.dat');
  const loaded = writePackage(path.join(work, 'loaded.json'), 1750, 1000);
  console.log('package read under load: ' + fs.statSync(loaded).size + ' bytes');
  // [file, slot, in the worker, busy threads beside the browser]
  const cases = [[large, 'a', true, 0], [large, 'a', false, 0], [loaded, 'a', true, hogCount]];
  if (fs.existsSync(generator) && spawnSync(generator, ['settings', account, String(80 * 1024)]).status === 0) {
    console.log('large account file: ' + fs.statSync(account).size + ' bytes');
    cases.push([account, 'account', true, 0]);
  }
  for (const [file, slot, worker, hogs] of cases) {
    const { page } = await openPreview(browser, { noWorker: !worker });
    if (slot === 'account') {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation');
    }
    // Every frame gap with the time it ended, so that the reading and the
    // drawing after it are told apart.
    await page.evaluate(() => {
      window.gaps = [];
      let last = performance.now();
      const tick = (now) => { window.gaps.push([now, now - last]); last = now; window.frame = requestAnimationFrame(tick); };
      window.frame = requestAnimationFrame(tick);
    });
    const stopLoad = startLoad(hogs);
    const start = Date.now();
    await chooseFile(page, 'file-' + slot, file);
    await page.waitForFunction((s) => /formation\(s\)|rror|memory|page/.test(document.querySelector('#status-' + s).textContent)
      && !document.querySelector('#status-' + s).dataset.busy, { timeout: 120000, polling: 'mutation' }, slot);
    const read = await page.evaluate(() => performance.now());
    if (slot === 'account') await page.waitForSelector('#outcome [data-command="replace"] h3', { timeout: 120000 });
    const took = Date.now() - start;
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await stopLoad();
    const status = await page.$eval('#status-' + slot, (e) => e.textContent);
    const [during, afterwards] = await page.evaluate((end) => {
      cancelAnimationFrame(window.frame);
      const longest = (gaps) => Math.round(Math.max(0, ...gaps.map((g) => g[1])));
      return [longest(window.gaps.filter((g) => g[0] <= end)), longest(window.gaps.filter((g) => g[0] > end))];
    }, read);
    const what = (slot === 'account' ? 'the large account file and the outcome' : 'the large package') +
      (hogs ? ` (${fs.statSync(file).size} bytes) with ${hogs} busy threads beside the browser` : '');
    console.log(`reading ${what} ${worker ? 'in the worker' : 'on the page (no worker)'}: ${took} ms, ` +
                `longest frame gap ${during} ms while reading, ${afterwards} ms in the 2 s of drawing after (${status})`);
    await page.close();
  }
  // 50,000 formations of 4 probes pasted as text (made in the page, given to
  // the box as the clipboard gives it): the longest frame gap from the paste
  // until the worker has read them all (its last line of progress shown),
  // and from then until they are in the work and the workbench is drawn.
  {
    const { page } = await openPreview(browser, { height: 1400 });
    await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
    const characters = await page.evaluate(() => {
      const formations = [];
      for (let i = 0; i < 50000; ++i) {
        const probes = [];
        for (let k = 0; k < 4; ++k) probes.push({ x: i * 10 + k + 0.5, y: -k * 1000.25, z: i % 13, range: 37399467675 });
        formations.push({ id: i + 1, name: 'Formation ' + (i + 1), probes });
      }
      window.pasted = JSON.stringify({ format: 'vorn-probe-formations', version: 1, formations }, null, 2);
      return window.pasted.length;
    });
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const [inWork, drawn, gapReading, gapDrawing] = await page.evaluate(async () => {
      const gaps = [];
      let last = performance.now();
      let frame = 0;
      const tick = (now) => { gaps.push([now, now - last]); last = now; frame = requestAnimationFrame(tick); };
      frame = requestAnimationFrame(tick);
      const start = performance.now();
      const data = new DataTransfer();
      data.setData('text/plain', window.pasted);
      document.getElementById('bench-text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
      const until = (test) => new Promise((resolve) => { const check = () => (test() ? resolve(performance.now()) : setTimeout(check, 5)); check(); });
      const message = document.getElementById('bench-text-message');
      const read = new Promise((resolve) => {
        new MutationObserver((records, observer) => {
          if (!message.textContent.includes('50,000 of 50,000')) return;
          observer.disconnect();
          resolve(performance.now());
        }).observe(message, { childList: true, subtree: true, characterData: true });
      });
      const taken = await read;
      const shown = await until(() => document.querySelectorAll('#bench-list .bench-item').length === 50000 &&
                                       !document.getElementById('bench-editor').dataset.drawing);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      cancelAnimationFrame(frame);
      const longest = (from, to) => Math.round(Math.max(0, ...gaps.filter((g) => g[0] > from && g[0] <= to).map((g) => g[1])));
      return [Math.round(taken - start), Math.round(shown - start), longest(start, taken), longest(taken, Infinity)];
    });
    console.log(`pasting 50,000 formations (${characters} characters): read by the worker after ${inWork} ms, longest frame gap ${gapReading} ms ` +
                `meanwhile; in the work and drawn after ${drawn} ms, longest frame gap ${gapDrawing} ms while taken and drawn`);
    page.on('dialog', (dialog) => dialog.accept());
    await page.close();
  }
  // One edit (a formation renamed) with 2,000 formations of 8 probes in the
  // workbench: from the Enter that takes it to the list, the editor and the
  // work's outcome drawn again; without and with an account open.
  const work2000 = fs.readFileSync(writePackage(path.join(work, 'work.json'), 2000, 8), 'utf8');
  for (const withAccount of [false, true]) {
    const { page } = await openPreview(browser, { height: 1400 });
    if (withAccount) {
      await chooseFile(page, 'file-account', path.join(root, 'examples/settings_Default/core_user_12345678.dat'));
      await page.waitForFunction(() => /formation\(s\)$/.test(document.getElementById('status-account').textContent));
    }
    await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
    await page.$eval('#bench-text', (e, t) => { e.value = t; }, work2000);
    await page.click('#bench-paste');
    await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 2000, { timeout: 120000 });
    const times = [];
    for (let n = 0; n < 5; ++n) {
      await page.click('#bench-list [data-key="name-0"]', { clickCount: 3 });
      await page.keyboard.type('edited ' + n);
      times.push(Math.round(await page.evaluate(async () => {
        const start = performance.now();
        document.querySelector('#bench-list [data-key="name-0"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
        await new Promise((resolve) => {
          const check = () => (document.querySelector('#bench-outcome').dataset.pending || document.querySelector('#bench-editor').dataset.drawing
            ? setTimeout(check, 1) : resolve());
          check();
        });
        return performance.now() - start;
      })));
    }
    console.log(`one edit with 2,000 formations in the work${withAccount ? ', an account open' : ''}: median ${median(times)} ms (${times.join(', ')})`);
    page.on('dialog', (dialog) => dialog.accept());
    await page.close();
  }
} finally {
  await Promise.all([...hogs].map((hog) => hog.terminate()));
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
}
