// The preview page in Debian's headless Chromium, driven through its file
// inputs and checked against what the tool itself prints and writes.
// QPF_TOOL names the tool to compare with (default build/dev's).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PNG } from 'pngjs';
import { chooseFile, launch, openPreview, root } from './browser.mjs';

const tool = process.env.QPF_TOOL || path.join(root, 'build/dev/qel-probe-formations');
const examples = path.join(root, 'examples/settings_Default');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qpf-preview-'));
let browser;

before(async () => { browser = await launch(); });
after(async () => {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
});

// ---- The tool's side ------------------------------------------------------
function runTool(...args) {
  return spawnSync(tool, args, { encoding: 'utf8', input: '' });
}

function listed(account) {
  const result = runTool('list', account);
  assert.equal(result.status, 0, result.stderr);
  const [count, ...lines] = result.stdout.split('\n').filter((l) => l !== '');
  return { count, lines };
}

function exported(account, name) {
  const target = path.join(work, name);
  const result = runTool('export', account, target);
  assert.equal(result.status, 0, result.stderr);
  return target;
}

// The message with which the tool's `apply` refuses a package (or null when
// it takes it), on a copy of an example account.
function toolVerdict(packageFile) {
  const target = path.join(work, 'verdict_core_user_1.dat');
  fs.copyFileSync(path.join(examples, 'core_user_12345678.dat'), target);
  const result = runTool('apply', packageFile, target);
  if (result.status === 0) return null;
  const match = /^\nERROR: (.*)\n$/s.exec(result.stderr);
  assert.ok(match, 'unexpected error output: ' + JSON.stringify(result.stderr));
  return match[1];
}

// Every number of a package text the tool wrote, in order, as written.
function writtenNumbers(text) {
  return [...text.matchAll(/"(?:x|y|z|range)": (\S+?),?\n/g)].map((m) => m[1]);
}
function writtenIds(text) {
  return [...text.matchAll(/"id": (-?\d+),\n/g)].map((m) => m[1]);
}

function writeFixture(name, content) {
  const file = path.join(work, name);
  fs.writeFileSync(file, content);
  return file;
}

// ---- The page's side ------------------------------------------------------
async function withPreview(options, body) {
  const session = await openPreview(browser, options);
  try {
    await body(session);
    assert.deepEqual(session.errors, [], 'the page reported errors');
    assert.deepEqual(session.requests, [], 'the page made network requests');
  } finally {
    await session.page.close();
  }
}

async function open(page, slot, file) {
  const status = '#status-' + slot;
  await page.$eval(status, (e) => { e.textContent = ''; });
  await chooseFile(page, 'file-' + slot, file);
  await page.waitForFunction((s) => {
    const e = document.querySelector(s);
    return e.textContent !== '' && !e.dataset.busy && !document.querySelector('.column[data-rendering]');
  }, {}, status);
  return page.$eval(status, (e) => ({
    text: e.textContent,
    message: e.querySelector('.message') && e.querySelector('.message').textContent,
  }));
}

// What the cards of a column show, filling every card first.
async function cards(page, slot) {
  return page.$$eval('#column-' + slot + ' .formation', (all) => all.map((card) => {
    card.scrollIntoView();
    return {
      name: card.querySelector('.name').textContent,
      count: card.querySelector('.count').textContent,
      id: card.querySelector('.id').textContent,
      shared: card.classList.contains('shared'),
    };
  }));
}

async function fillAll(page, slot) {
  const total = await page.$$eval('#column-' + slot + ' .formation', (all) => all.length);
  for (let i = 0; i < total; ++i) {
    await page.$eval(`#column-${slot} .formation[data-index="${i}"]`, (c) => c.scrollIntoView());
    await page.waitForSelector(`#column-${slot} .formation[data-index="${i}"] .views`);
  }
}

async function tableNumbers(page, slot) {
  return page.$$eval('#column-' + slot + ' table.probes tbody td .exact',
                     (cells) => cells.map((c) => c.textContent));
}

describe('packages the tool accepts', () => {
  it('shows every name, count and id of the built-in package and of the example exports as the tool does', async () => {
    const installed = path.join(work, 'installed');
    fs.mkdirSync(installed);
    fs.copyFileSync(path.join(examples, 'core_user_12345678.dat'), path.join(installed, 'core_user_1.dat'));
    assert.equal(runTool('install', installed).status, 0);
    const builtinAccount = path.join(installed, 'core_user_1.dat');
    const packages = [[path.join(root, 'src/package/default_package.json'), builtinAccount]];
    for (const name of fs.readdirSync(examples).sort()) {
      const account = path.join(examples, name);
      packages.push([exported(account, name + '.json'), account]);
    }
    await withPreview({}, async ({ page }) => {
      for (const [packageFile, account] of packages) {
        const { count, lines } = listed(account);
        const status = await open(page, 'a', packageFile);
        assert.equal(status.message, null, status.text);
        assert.equal(status.text, path.basename(packageFile) + ': ' + count);
        const shown = await cards(page, 'a');
        assert.deepEqual(shown.map((c) => c.name + '\t' + c.count), lines, packageFile);
        const written = fs.readFileSync(exported(account, 'again.json'), 'utf8');
        assert.deepEqual(shown.map((c) => c.id), writtenIds(written).map((id) => 'id ' + id));
        await fillAll(page, 'a');
        assert.deepEqual(await tableNumbers(page, 'a'), writtenNumbers(written), packageFile);
      }
      // The button shows what the file the tool carries shows.
      await open(page, 'a', packages[0][0]);
      const fromFile = await cards(page, 'a');
      await page.click('#builtin');
      await page.waitForFunction(() => document.querySelector('#status-a').textContent.startsWith('built-in'));
      assert.deepEqual(await cards(page, 'a'), fromFile);
    });
  });

  it('places the probe markers where the numbers put them, one scale for the three projections', async () => {
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('.formation[data-index="0"] .views');
      // Starburst 5000, then DRIFT (no two probes share a plane).
      for (const index of [0, 7]) {
        const card = `#column-a .formation[data-index="${index}"]`;
        await page.$eval(card, (c) => c.scrollIntoView());
        await page.waitForSelector(card + ' .views');
        const numbers = (await page.$$eval(card + ' tbody tr', (rows) => rows.map(
          (r) => [...r.querySelectorAll('td .exact')].map((td) => Number(td.textContent)))));
        const views = await page.$$eval(card + ' figure.projection svg', (svgs) => svgs.map(
          (svg) => [...svg.querySelectorAll('circle.probe')].map(
            (c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))])));
        const axes = [[0, 1], [0, 2], [1, 2]];
        let scale = null;
        views.forEach((markers, v) => {
          const [h, u] = axes[v];
          assert.equal(markers.length, numbers.length);
          for (let i = 1; i < numbers.length; ++i) {
            for (const [axis, screen, sign] of [[h, 0, 1], [u, 1, -1]]) {
              const d = numbers[i][axis] - numbers[0][axis];
              const s = markers[i][screen] - markers[0][screen];
              if (Math.abs(d) < 1) {
                assert.ok(Math.abs(s) < 1e-6, `view ${v} probe ${i + 1}`);
                continue;
              }
              const k = (sign * s) / d;
              assert.ok(k > 0, `view ${v} probe ${i + 1} is on the wrong side`);
              if (scale === null) scale = k;
              assert.ok(Math.abs(k - scale) / scale < 1e-9, `view ${v} probe ${i + 1} off scale`);
            }
          }
        });
        // The screenshot shows a marker at each position and the drawings are not blank.
        const svgs = await page.$$(card + ' figure .plot-box > svg');
        assert.equal(svgs.length, 5);
        for (const [v, svg] of svgs.entries()) {
          const png = PNG.sync.read(await svg.screenshot());
          const background = pixel(png, 2, 2);
          let differing = 0;
          for (let y = 0; y < png.height; ++y) {
            for (let x = 0; x < png.width; ++x) if (!near(pixel(png, x, y), background, 24)) ++differing;
          }
          assert.ok(differing > 200, `drawing ${v} of card ${index} is blank`);
          if (v >= 3) continue;
          const box = await svg.boundingBox();
          const probe = await page.$eval(card + ' circle.probe', (c) => getComputedStyle(c).fill);
          const probeColour = probe.match(/\d+/g).map(Number);
          for (const [cx, cy] of views[v]) {
            const px = Math.round((cx / 220) * box.width);
            const py = Math.round((cy / 220) * box.height);
            // A neighbour's outline may cross the centre of a marker it overlaps.
            let found = false;
            for (let dy = -2; dy <= 2; ++dy) {
              for (let dx = -2; dx <= 2; ++dx) found ||= near(pixel(png, px + dx, py + dy), probeColour, 40);
            }
            assert.ok(found, `no marker drawn at ${cx},${cy} in view ${v} of card ${index}`);
          }
        }
      }
    });
  });

  it('draws odd formations without errors and says what is odd', async () => {
    const odd = writeFixture('odd.json', `{"format": "vorn-probe-formations", "version": 1, "formations": [
      {"id": 1, "name": "none", "probes": []},
      {"id": 2, "name": "one", "probes": [[1e300, -1e300, 5e-324, 1e300]]},
      {"id": 3, "name": "same", "probes": [[5, 5, 5, 1], [5, 5, 5, 1]]},
      {"id": 4, "name": "ranges", "probes": [[0, 0, 0, 0], [1, 1, 1, -3]]},
      {"id": 5, "name": "", "probes": [[-0, 0, 0, 1], [0, 1, 0, 1]]}]}`);
    await withPreview({}, async ({ page }) => {
      const status = await open(page, 'a', odd);
      assert.equal(status.message, null, status.text);
      await fillAll(page, 'a');
      const notes = await page.$$eval('#column-a .formation', (all) => all.map(
        (c) => [...c.querySelectorAll('.notes li')].map((li) => li.textContent).join(' ')));
      const expected = [
        [/No probes/],
        [/One probe/, /Very large values \(up to 1e\+300\)/, /Vanishingly small values \(down to 5e-324\)/],
        [/All probes are at one point/],
        [/1 probe\(s\) with a zero range/, /1 probe\(s\) with a negative range/],
        [/name is empty/, /negative zero/],
      ];
      expected.forEach((patterns, i) => {
        for (const pattern of patterns) assert.match(notes[i], pattern, 'formation ' + (i + 1));
      });
      const attributes = await page.$$eval('#column-a svg *', (all) => all.flatMap(
        (e) => [...e.attributes].map((a) => a.value)));
      assert.ok(!attributes.some((v) => /NaN|Infinity/.test(v)), 'a drawing has a value that is not a number');
      const values = await tableNumbers(page, 'a');
      assert.deepEqual(values.slice(0, 4), ['1e+300', '-1e+300', '5e-324', '1e+300']);
      assert.ok(values.includes('-0.0'));
    });
  });
});

describe('packages the tool refuses', () => {
  const valid = fs.readFileSync(path.join(root, 'src/package/default_package.json'));
  const cases = [
    ['syntax error', '{"format": "vorn-probe-formations", "version": 1, "formations": [}', /^package: line 1, column \d+: /],
    ['wrong format identifier', valid.toString().replace('vorn-probe-formations', 'Vorn-probe-formations'), /^unsupported formation package$/],
    ['version 2', valid.toString().replace('"version": 1', '"version": 2'), /^unsupported formation package$/],
    ['NUL byte', Buffer.concat([valid.subarray(0, 40), Buffer.from([0]), valid.subarray(40)]), /^package: line \d+, column \d+: /],
    ['byte-order mark', Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), valid]), /^package: line 1, column 1: /],
    ['short record in array form', '["vorn-probe-formations", 1, [[1, "a", [[1, 2, 3]]]]]', /^package: line 1, column \d+: /],
  ];
  it('shows the tool\'s own message and keeps what was open', async () => {
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation');
      for (const [what, content, shape] of cases) {
        const file = writeFixture(what.replace(/\W+/g, '_') + '.json', content);
        const message = toolVerdict(file);
        assert.match(message, shape, what);
        const status = await open(page, 'a', file);
        assert.equal(status.message, message, what);
        assert.equal(status.text, path.basename(file) + ': ' + message + ' Still showing built-in formations.');
        assert.equal(await page.$$eval('#column-a .formation', (e) => e.length), 8, what);
      }
    });
  });

  it('takes and refuses the fuzz corpus packages as the tool does', async () => {
    const corpus = path.join(root, 'fuzz/corpus/package');
    await withPreview({}, async ({ page }) => {
      for (const name of fs.readdirSync(corpus).sort()) {
        const file = path.join(corpus, name);
        const message = toolVerdict(file);
        const status = await open(page, 'a', file);
        assert.equal(status.message, message, name);
      }
    });
  });
});

describe('comparison', () => {
  it('marks exactly the names in both packages, as apply compares them', async () => {
    const other = writeFixture('other.json', JSON.stringify({
      format: 'vorn-probe-formations', version: 1, formations: [
        { id: 1, name: 'STARBURST 5000', probes: [] },
        { id: 2, name: 'Combat ', probes: [] },
        { id: 3, name: 'Combat', probes: [] },
        { id: 4, name: 'Élan', probes: [] },
      ],
    }));
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation');
      await open(page, 'b', other);
      const a = await cards(page, 'a');
      const b = await cards(page, 'b');
      assert.deepEqual(a.filter((c) => c.shared).map((c) => c.name), ['Starburst 5000', 'Combat']);
      assert.deepEqual(b.filter((c) => c.shared).map((c) => c.name), ['STARBURST 5000', 'Combat']);
      assert.match(await page.$eval('#shared-summary', (e) => e.textContent), /^2 name\(s\) in both/);
      await page.click('#close-b');
      assert.equal(await page.$$eval('#column-a .formation.shared', (e) => e.length), 0);
    });
  });
});

describe('account files', () => {
  // What the tool's apply or replace leaves in a copy of the account, as
  // `list` prints it, or the tool's message.
  function toolOutcome(command, packageFile, account) {
    const target = path.join(work, 'outcome', path.basename(account));
    fs.rmSync(path.dirname(target), { recursive: true, force: true });
    fs.mkdirSync(path.dirname(target));
    fs.copyFileSync(account, target);
    const result = runTool(command, packageFile, target);
    if (result.status !== 0) return /^\nERROR: (.*)\n$/s.exec(result.stderr)[1];
    return listed(target).lines;
  }

  async function pageOutcome(page, command) {
    return page.$eval(`#outcome [data-command="${command}"]`, (section) => {
      const refused = section.querySelector('.refused');
      if (refused) return refused.textContent;
      return [...section.querySelectorAll('.outcome-formations li')].map((li) => li.querySelector('.name').textContent +
        '\t' + / (\d+ probe\(s\))/.exec(li.textContent)[1]);
    });
  }

  it('lists an account\'s formations and shows what apply and replace would leave, as the tool does', async () => {
    const many = { format: 'vorn-probe-formations', version: 1, formations: [] };
    for (let i = 0; i < 11; ++i) many.formations.push({ id: i + 1, name: 'n' + i, probes: [[i, 0, 0, 1]] });
    const packages = [
      path.join(root, 'src/package/default_package.json'),
      exported(path.join(examples, 'core_user_12345678.dat'), 'overlap.json'),
      writeFixture('eleven.json', JSON.stringify(many)),
    ];
    await withPreview({}, async ({ page }) => {
      for (const name of fs.readdirSync(examples).sort()) {
        const account = path.join(examples, name);
        const before = fs.readFileSync(account);
        const { count, lines } = listed(account);
        const status = await open(page, 'account', account);
        assert.equal(status.text, name + ': ' + count);
        const shown = await cards(page, 'account');
        assert.deepEqual(shown.map((c) => c.name + '\t' + c.count), lines, name);
        for (const packageFile of packages) {
          await open(page, 'a', packageFile);
          await page.waitForSelector('#outcome [data-command="replace"]');
          for (const command of ['apply', 'replace']) {
            assert.deepEqual(await pageOutcome(page, command), toolOutcome(command, packageFile, account),
                             `${command} ${path.basename(packageFile)} on ${name}`);
          }
        }
        assert.ok(before.equals(fs.readFileSync(account)));
      }
      // The limit of ten, in the tool's words.
      assert.match(await pageOutcome(page, 'replace'), /QEL supports at most 10$/);
    });
  });

  it('names each formation\'s fate from the tool\'s own edit', async () => {
    const account = path.join(examples, 'core_user_12345678.dat');
    const accountNames = listed(account).lines.map((l) => l.split('\t')[0]);
    const pkg = writeFixture('fates.json', JSON.stringify({ format: 'vorn-probe-formations', version: 1, formations: [
      { id: 5, name: 'zero', probes: [[0, 0, 0, 1]] },
      { id: 5, name: 'later', probes: [[1, 0, 0, 1]] },
      { id: 7, name: accountNames[0].toUpperCase(), probes: [] },
      { id: 8, name: 'ZERO', probes: [] },
      { id: -3, name: 'negative', probes: [] },
    ] }).replace('[[0, 0, 0, 1]]', '[[-0.0, 0, 0, 1]]').replace('[[0,0,0,1]]', '[[-0.0,0,0,1]]'));
    await withPreview({}, async ({ page }) => {
      await open(page, 'account', account);
      await open(page, 'a', pkg);
      await page.waitForSelector('#outcome [data-command="replace"]');
      const fates = (command) => page.$eval(`#outcome [data-command="${command}"]`, (section) => ({
        left: [...section.querySelectorAll('.outcome-formations li')].map((li) => li.dataset.origin + ' ' + li.querySelector('.name').textContent),
        missing: [...section.querySelectorAll('.outcome-skipped li')].map((li) => li.dataset.index + ' ' + li.dataset.reason),
      }));
      const apply = await fates('apply');
      assert.deepEqual(apply.left.filter((l) => l.startsWith('package')).sort(),
                       ['package later', 'package negative', 'package zero']);
      assert.deepEqual(apply.missing, ['2 name-in-account', '3 name-in-package']);
      assert.deepEqual(apply.left.map((l) => l.split(' ').slice(1).join(' ')).sort(),
                       toolOutcome('apply', pkg, account).map((l) => l.split('\t')[0]).sort());
      const replace = await fates('replace');
      assert.deepEqual(replace.missing, ['0 overwritten']);
      // A negative id goes in under a fresh one: still the package's.
      assert.ok(replace.left.every((l) => l.startsWith('package')), replace.left.join(', '));
      assert.ok(replace.left.includes('package negative'));
      assert.deepEqual(replace.left.map((l) => l.split(' ').slice(1).join(' ')),
                       toolOutcome('replace', pkg, account).map((l) => l.split('\t')[0]));
    });
  });

  it('saves the account file byte for byte as the tool\'s apply and replace leave it at the same second', async () => {
    // The tool reads a clock fixed at the second the page saved in.
    const clock = path.join(work, 'clock');
    fs.writeFileSync(clock + '.c', '#define _GNU_SOURCE\n#include <stdlib.h>\n#include <time.h>\n' +
      'int clock_gettime(clockid_t id, struct timespec* t) {\n  (void)id;\n' +
      '  t->tv_sec = atoll(getenv("QPF_TEST_SECONDS"));\n  t->tv_nsec = 0;\n  return 0;\n}\n');
    assert.equal(spawnSync('cc', ['-shared', '-fPIC', '-o', clock + '.so', clock + '.c']).status, 0);
    const account = path.join(examples, 'core_user_12345678.dat');
    await withPreview({}, async ({ page }) => {
      await open(page, 'account', account);
      await page.click('#builtin');
      await page.waitForSelector('#outcome [data-save="replace"]');
      for (const command of ['apply', 'replace']) {
        let saved = null;
        let second = null;
        for (let attempt = 0; attempt < 5 && saved === null; ++attempt) {
          const folder = fs.mkdtempSync(path.join(work, 'account-download-'));
          await browser.defaultBrowserContext().setDownloadBehavior({ policy: 'allow', downloadPath: folder });
          const before = Math.floor(Date.now() / 1000);
          await page.click(`#outcome [data-save="${command}"]`);
          const file = path.join(folder, 'core_user_12345678.dat');
          for (let i = 0; i < 100 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 20));
          const after = Math.floor(Date.now() / 1000);
          if (before === after && fs.existsSync(file)) [saved, second] = [fs.readFileSync(file), before];
        }
        assert.ok(saved, 'no download within one second');
        const target = path.join(fs.mkdtempSync(path.join(work, 'tool-')), 'core_user_12345678.dat');
        fs.copyFileSync(account, target);
        const result = spawnSync(tool, [command, path.join(root, 'src/package/default_package.json'), target], {
          encoding: 'utf8', input: '',
          env: { ...process.env, LD_PRELOAD: clock + '.so', QPF_TEST_SECONDS: String(second), ASAN_OPTIONS: 'verify_asan_link_order=0:detect_leaks=0' },
        });
        assert.equal(result.status, 0, result.stderr);
        assert.ok(saved.equals(fs.readFileSync(target)), command + ': the page saved other bytes than the tool');
      }
      assert.match(await page.$eval('#outcome [data-command="replace"] .legend', (e) => e.textContent), /Keep the original file/);
    });
  });

  it('refuses a file that is not an account file with the tool\'s message', async () => {
    const bad = writeFixture('core_user_9.dat', Buffer.from([0x7e, 0x00, 0x01]));
    const result = runTool('list', bad);
    const message = /^\nERROR: (.*)\n$/s.exec(result.stderr)[1];
    await withPreview({}, async ({ page }) => {
      const status = await open(page, 'account', bad);
      assert.equal(status.message, message.replace(bad, 'core_user_9.dat'));
      assert.equal(await page.$$eval('#column-account .formation', (e) => e.length), 0);
    });
  });
});

// Drops a file on the element `selector` as a file manager would.
async function dropFile(page, selector, file, name = path.basename(file)) {
  await page.evaluate((sel, fileName, data) => {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], fileName));
    document.querySelector(sel).dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, selector, name, fs.readFileSync(file).toString('base64'));
}

// Waits until slot's status shows something other than `before` and no read is under way.
async function settled(page, slot, before) {
  await page.waitForFunction((s, b) => {
    const e = document.querySelector('#status-' + s);
    return e.textContent !== '' && e.textContent !== b && !e.dataset.busy && !document.querySelector('.column[data-rendering]');
  }, {}, slot, before);
  return page.$eval('#status-' + slot, (e) => e.textContent);
}

describe('files where they belong', () => {
  const account = path.join(examples, 'core_user_12345678.dat');
  it('opens an account file in the account slot and a package as a package, wherever it comes in, and a refused file closes nothing', async () => {
    const renamed = path.join(work, 'settings-copy.bin');  // a marshal stream under another name
    fs.copyFileSync(account, renamed);
    const builtin = path.join(root, 'src/package/default_package.json');
    const accountCount = listed(account).count;
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation');
      const cases = [
        ['drop on the page', () => dropFile(page, 'main', account), 'account', 'core_user_12345678.dat: ' + accountCount],
        ['drop on the package box', () => dropFile(page, '.drop[data-slot="a"]', renamed), 'account', 'settings-copy.bin: ' + accountCount],
        ['package chooser', () => chooseFile(page, 'file-a', account), 'account', 'core_user_12345678.dat: ' + accountCount],
        ['drop on the account box', () => dropFile(page, '.drop[data-slot="account"]', builtin), 'a', 'default_package.json: 8 formation(s)'],
        ['drop on the compare box', () => dropFile(page, '.drop[data-slot="b"]', builtin), 'b', 'default_package.json: 8 formation(s)'],
      ];
      for (const [how, act, slot, expected] of cases) {
        await page.$eval('#status-' + slot, (e) => { e.textContent = ''; });
        await act();
        assert.equal(await settled(page, slot, ''), expected, how);
        assert.equal(await page.$$eval('#column-a .formation', (e) => e.length), 8, how);
      }
      // An account file that is refused leaves the one open before in place.
      const bad = writeFixture('core_user_5.dat', Buffer.from([0x7e, 0x00, 0x01]));
      await page.$eval('#status-account', (e) => { e.textContent = ''; });
      await dropFile(page, 'main', bad);
      assert.match(await settled(page, 'account', ''), /^core_user_5\.dat: decode .* Still showing core_user_12345678\.dat\.$/);
      assert.ok((await page.$$eval('#column-account .formation', (e) => e.length)) > 0);
      await page.waitForSelector('#outcome [data-command="replace"]');
    });
  });

  it('reads a file again when it is chosen again after a change', async () => {
    const file = path.join(work, 'changing.json');
    const one = (name) => JSON.stringify({ format: 'vorn-probe-formations', version: 1,
                                           formations: [{ id: 1, name, probes: [[1, 2, 3, 4]] }] });
    fs.writeFileSync(file, one('before'));
    await withPreview({}, async ({ page }) => {
      await open(page, 'a', file);
      assert.deepEqual((await cards(page, 'a')).map((c) => c.name), ['before']);
      fs.writeFileSync(file, one('after'));
      await open(page, 'a', file);
      assert.deepEqual((await cards(page, 'a')).map((c) => c.name), ['after']);
    });
  });

  it('answers a file beyond what it can hold with a plain sentence naming its limit', async () => {
    const huge = path.join(work, 'huge.json');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 600 * 1024 * 1024);  // sparse: nothing is written
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation');
      const status = await open(page, 'a', huge);
      assert.equal(status.message, 'This file is 600 MB; the page can read files of up to 512 MB. The tool itself reads larger files.');
      assert.equal(await page.$$eval('#column-a .formation', (e) => e.length), 8);
    });
    fs.rmSync(huge);
  });

  it('prints every formation of a package of 100', async () => {
    const many = { format: 'vorn-probe-formations', version: 1, formations: [] };
    for (let i = 0; i < 100; ++i) many.formations.push({ id: i, name: 'p' + i, probes: [[i, 1, 2, 3], [0, i, 0, 1]] });
    const file = writeFixture('hundred.json', JSON.stringify(many));
    await withPreview({}, async ({ page }) => {
      await open(page, 'a', file);
      await page.emulateMediaType('print');
      await page.waitForFunction(() => document.querySelectorAll('#column-a .formation .views').length === 100);
      const pdf = await page.pdf({ format: 'A4' });
      assert.ok(pdf.length > 100000, 'the print is ' + pdf.length + ' bytes');
    });
  });
});

// A package of `formations` formations of `probes` probes each, written
// straight to the file (tens of megabytes).
function largePackage(name, formations, probes) {
  const file = path.join(work, name);
  const out = fs.openSync(file, 'w');
  fs.writeSync(out, '{"format": "vorn-probe-formations", "version": 1, "formations": [\n');
  for (let i = 0; i < formations; ++i) {
    const body = [];
    for (let k = 0; k < probes; ++k) body.push(`{"x": ${k * 1000 + i}.5, "y": -${k}.25, "z": ${i % 13}.0, "range": 37399467675.0}`);
    fs.writeSync(out, `{"id": ${i + 1}, "name": "F${i + 1}", "probes": [${body.join(',\n')}]}${i + 1 < formations ? ',' : ''}\n`);
  }
  fs.writeSync(out, ']}');
  fs.closeSync(out);
  return file;
}

describe('reading off the page', () => {
  it('reads in a worker with progress, answers input meanwhile, and cancels keeping what was open', async () => {
    const large = largePackage('large.json', 1500, 600);
    await withPreview({}, async ({ page }) => {
      assert.equal(await page.evaluate(() => document.body.dataset.worker), 'true');
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation');
      await chooseFile(page, 'file-a', large);
      await page.waitForFunction(() => /: reading… \d+%/.test(document.querySelector('#status-a').textContent));
      await page.click('#drawings-only');
      assert.equal(await page.evaluate(() => document.body.classList.contains('drawings-only')), true);
      assert.equal(await page.$eval('#status-a', (e) => e.dataset.busy), 'true', 'the read was over before the page answered');
      await page.click('#cancel-a');
      assert.equal(await page.$eval('#status-a', (e) => e.textContent), 'Reading cancelled. Still showing built-in formations.');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'choose-a');
      assert.equal(await page.$$eval('#column-a .formation', (e) => e.length), 8);
      // The fresh reader holds the built-in formations again, and reads on.
      await page.$eval('#column-a .formation[data-index="7"]', (c) => c.scrollIntoView());
      await page.waitForSelector('#column-a .formation[data-index="7"] .views');
      const status = await open(page, 'b', path.join(root, 'src/package/default_package.json'));
      assert.equal(status.text, 'default_package.json: 8 formation(s)');
    });
  });

  it('reads on the page itself where no worker can start', async () => {
    await withPreview({ noWorker: true }, async ({ page }) => {
      assert.equal(await page.evaluate(() => document.body.dataset.worker), 'false');
      await open(page, 'account', path.join(examples, 'core_user_12345678.dat'));
      const status = await open(page, 'a', path.join(root, 'src/package/default_package.json'));
      assert.equal(status.text, 'default_package.json: 8 formation(s)');
      await page.waitForSelector('#outcome [data-command="replace"] li');
    });
  });

  it('draws a formation of many thousands of probes without a node per probe, its table in pages', async () => {
    const big = largePackage('big.json', 1, 5000);
    await withPreview({}, async ({ page }) => {
      await open(page, 'a', big);
      const card = '#column-a .formation[data-index="0"]';
      await page.waitForSelector(card + ' .views');
      assert.equal(await page.$$eval(card + ' .plot-box circle.probe, ' + card + ' .plot-box circle.range', (e) => e.length), 0);
      assert.equal(await page.$$eval(card + ' canvas', (e) => e.length), 4);
      assert.equal(await page.$$eval(card + ' tbody tr', (e) => e.length), 200);
      const shown = () => page.$eval(card + ' .rows-shown', (e) => e.textContent);
      assert.equal(await shown(), 'rows 1–200 of 5,000');
      await page.click(card + ' .pager button:last-child');
      assert.equal(await shown(), 'rows 201–400 of 5,000');
      // The pointer, left on the pager, would point at a row of the next
      // page and make that probe the current one: the keys alone go on.
      await page.mouse.move(0, 0);
      await page.$eval(card + ' tbody tr', (row) => row.focus());
      await page.keyboard.press('End');
      assert.equal(await shown(), 'rows 4,801–5,000 of 5,000');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.i), '4999');
      // The drawing still names the probe the arrow keys reach.
      await page.$eval(card + ' figure.projection svg', (svg) => svg.focus());
      await page.keyboard.press('ArrowLeft');
      assert.match(await page.$eval(card + ' .readout', (e) => e.textContent), /^probe 4999: x 4,998 km/);
    });
  });
});

describe('making a package', () => {
  const account = path.join(examples, 'core_user_12345678.dat');

  // Saves the workbench and gives the downloaded file's path.
  async function saveBench(page, name) {
    const folder = fs.mkdtempSync(path.join(work, 'download-'));
    await browser.defaultBrowserContext().setDownloadBehavior({ policy: 'allow', downloadPath: folder });
    await page.$eval('#bench-file', (e, n) => { e.value = n; }, name);
    await page.click('#bench-save');
    const file = path.join(folder, name + '.json');
    for (let i = 0; i < 100 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
    assert.ok(fs.existsSync(file), 'no download');
    return file;
  }

  // What the tool's replace with `packageFile` leaves in a copy of the example account.
  function replaced(packageFile) {
    const target = path.join(fs.mkdtempSync(path.join(work, 'replace-')), 'core_user_1.dat');
    fs.copyFileSync(account, target);
    const result = runTool('replace', packageFile, target);
    assert.equal(result.status, 0, result.stderr);
    return target;
  }

  const benchList = (page) => page.$$eval('#bench-list .bench-item', (items) => items.map((item) => ({
    name: item.querySelector('.bench-name').value, id: item.querySelector('.bench-id').value,
    count: item.querySelector('.count').textContent,
  })));
  const editorNumbers = (page) => page.$$eval('#bench-editor tbody input.cell', (cells) => cells.map((c) => c.value));
  async function gatherCard(page, slot, index) {
    const before = (await benchList(page)).length;
    const name = await page.$eval(`#column-${slot} .formation[data-index="${index}"] .name`, (e) => e.textContent);
    await page.$eval(`#column-${slot} .formation[data-index="${index}"] .gather`, (b) => b.click());
    await page.waitForFunction((n) => document.querySelectorAll('#bench-list .bench-item').length === n, {}, before + 1);
    await page.waitForFunction((title) => {
      const head = document.querySelector('#bench-editor h3');
      return head && head.textContent === title && document.querySelector('#bench-editor .views');
    }, {}, 'Editing “' + (name || 'unnamed formation') + '”');
  }
  async function typeInto(page, selector, text) {
    await page.click(selector, { clickCount: 3 });
    await page.keyboard.type(text);
    await page.keyboard.press('Tab');
    // The editor is drawn again a little after an edit: what follows
    // points at the new drawing, not at the one going away.
    await page.waitForSelector('#bench-editor:not([data-drawing])');
  }

  it('gathers, renames, reorders and edits formations, and the tool applies the saved package as the page showed it', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation .gather');
      await open(page, 'account', account);
      await gatherCard(page, 'a', 0);        // Starburst 5000
      await gatherCard(page, 'a', 7);        // DRIFT
      await gatherCard(page, 'account', 0);
      // Rename by typing; undo and redo it with the keyboard.
      await typeInto(page, '#bench-list .bench-item[data-index="1"] .bench-name', 'Drift, renamed');
      await page.waitForFunction(() => document.querySelector('#bench-list .bench-item[data-index="1"] .bench-name').value === 'Drift, renamed');
      await page.$eval('#bench-heading', (h) => h.focus());
      await page.keyboard.down('Control'); await page.keyboard.press('z'); await page.keyboard.up('Control');
      await page.waitForFunction(() => document.querySelector('#bench-list .bench-item[data-index="1"] .bench-name').value === 'DRIFT');
      await page.keyboard.down('Control'); await page.keyboard.press('y'); await page.keyboard.up('Control');
      await page.waitForFunction(() => document.querySelector('#bench-list .bench-item[data-index="1"] .bench-name').value === 'Drift, renamed');
      // Reorder with the keyboard: the account's formation first.
      await page.focus('#bench-list .bench-item[data-index="2"] .handle');
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction(() => document.activeElement.dataset.key === 'move-1');
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction(() => document.activeElement.dataset.key === 'move-0');
      // Reorder with the pointer: DRIFT (now last) dragged above Starburst 5000.
      const handle = await (await page.$('#bench-list .bench-item[data-index="2"] .handle')).boundingBox();
      const target = await (await page.$('#bench-list .bench-item[data-index="1"]')).boundingBox();
      await page.mouse.move(handle.x + 5, handle.y + 5);
      await page.mouse.down();
      await page.mouse.move(handle.x + 5, target.y + 2, { steps: 4 });
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#bench-list .bench-item[data-index="1"] .bench-name').value === 'Drift, renamed');
      // Edit Starburst 5000 (now third): a number typed, a probe dragged with a 1,000 km step.
      await page.click('#bench-list .bench-item[data-index="2"] [data-key="edit-2"]');
      await page.waitForFunction(() => document.querySelector('#bench-editor h3').textContent === 'Editing “Starburst 5000”');
      await typeInto(page, '#bench-editor [data-key="cell-0-0"]', '1234.5');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-0-0"]').value === '1234.5');
      await page.select('#bench-step', '1000000');
      const marker = await page.$('#bench-editor figure.projection[data-axes="xy"] circle.probe[data-i="1"]');
      const box = await marker.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 23, box.y + box.height / 2 + 9, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-0"]').value !== '0.0');
      const numbers = await editorNumbers(page);
      assert.equal(numbers[0], '1234.5');
      for (const k of [4, 5]) assert.ok(Number(numbers[k]) % 1e6 === 0, 'probe 2 not snapped: ' + numbers[k]);
      assert.equal(numbers[6], '0.0');  // z is not what an x–y drag moves
      const shown = await benchList(page);
      const saved = await saveBench(page, 'made');
      assert.match(await page.$eval('#bench-summary', (e) => e.textContent), /^3 formation\(s\)$/);
      // The file names the formations in the page's order, and the tool takes it.
      const text = fs.readFileSync(saved, 'utf8');
      assert.deepEqual([...text.matchAll(/"name": "(.*)",\n/g)].map((m) => m[1]), shown.map((f) => f.name));
      const target2 = replaced(saved);
      const byId = shown.slice().sort((a, b) => Number(a.id) - Number(b.id));
      assert.deepEqual(listed(target2).lines, byId.map((f) => f.name + '\t' + f.count));
      const exportedText = fs.readFileSync(exported(target2, 'made-export.json'), 'utf8');
      assert.deepEqual(writtenIds(exportedText), byId.map((f) => f.id));
      // The numbers the page shows for Starburst 5000 are the tool's.
      const starburst = JSON.parse(exportedText).formations.find((f) => f.name === 'Starburst 5000');
      const exportedStarburst = writtenNumbers(exportedText).slice(0, 0);
      void exportedStarburst;
      const starburstText = exportedText.slice(exportedText.indexOf('"Starburst 5000"'));
      assert.deepEqual(writtenNumbers(starburstText).slice(0, numbers.length), numbers);
      assert.equal(starburst.probes.length, 8);
    });
  });

  it('saves the bytes the tool writes for the same formations', async () => {
    // Packages in another written form than the tool's, with numbers and names
    // that test the writer; the tool writes them again through an account.
    // (-0.0 is left out: an account file keeps it as 0.0.)
    const odd = [0.1, 5e-324, 1.7976931348623157e308, 37399467675, -1037184, 2 ** 53 + 2, 1e-7, 123456789012345680000];
    const cases = [];
    for (let c = 0; c < 4; ++c) {
      const formations = [];
      for (let f = 0; f < 3 + c * 2; ++f) {
        const probes = [];
        for (let k = 0; k < 1 + ((c + f) % 4); ++k) probes.push([0, 1, 2, 3].map((j) => odd[(c * 7 + f * 3 + k * 5 + j) % odd.length] * (j === 3 ? 1 : (k % 2 ? -1 : 1))));
        formations.push({ id: f * (c + 1) + 1, name: ['Ring', 'é “quoted” \\ name', 'Tab\there', '', 'Ünïcode ✓'][(c + f) % 5] + ' ' + f, probes });
      }
      cases.push(writeFixture('generated-' + c + '.json', JSON.stringify({ format: 'vorn-probe-formations', version: 1, formations })));
    }
    await withPreview({}, async ({ page }) => {
      for (const file of cases) {
        const expected = fs.readFileSync(exported(replaced(file), path.basename(file) + '.tool.json'));
        await open(page, 'a', file);
        // Emptied first: the workbench holds formations from earlier cases.
        while ((await benchList(page)).length) {
          const count = (await benchList(page)).length;
          await page.click('#bench-list .bench-item[data-index="0"] [data-key="remove-0"]');
          await page.waitForFunction((n) => document.querySelectorAll('#bench-list .bench-item').length === n - 1, {}, count);
        }
        const total = await page.$$eval('#column-a .formation', (e) => e.length);
        for (let i = 0; i < total; ++i) await gatherCard(page, 'a', i);
        const saved = fs.readFileSync(await saveBench(page, path.basename(file, '.json') + '-page'));
        assert.equal(saved.toString(), expected.toString(), path.basename(file));
        assert.ok(saved.equals(expected));
      }
    });
  });

  it('is made with the keyboard alone', async () => {
    await withPreview({}, async ({ page }) => {
      // Presses Tab (or Shift+Tab) until `selector` has the focus.
      const tabTo = async (selector, back = false) => {
        for (let i = 0; i < 120; ++i) {
          if (await page.evaluate((s) => document.activeElement.matches(s), selector)) return;
          if (back) await page.keyboard.down('Shift');
          await page.keyboard.press('Tab');
          if (back) await page.keyboard.up('Shift');
          assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY');
        }
        assert.fail('Tab never reached ' + selector);
      };
      await page.keyboard.press('Tab');
      await tabTo('#builtin');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#column-a .formation[data-index="1"] .gather');
      for (const index of [0, 1]) {
        await tabTo(`#column-a .formation[data-index="${index}"] .gather`);
        await page.keyboard.press('Enter');
        await page.waitForFunction((n) => document.querySelectorAll('#bench-list .bench-item').length === n, {}, index + 1);
      }
      await tabTo('#bench-list [data-key="name-1"]', true);
      await page.keyboard.down('Control'); await page.keyboard.press('a'); await page.keyboard.up('Control');
      await page.keyboard.type('Keyed');
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.querySelector('[data-key="name-1"]').value === 'Keyed');
      await tabTo('#bench-list [data-key="move-1"]', true);
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction(() => document.querySelector('[data-key="name-0"]').value === 'Keyed');
      // A probe of the formation being edited, typed in its table.
      await tabTo('#bench-editor [data-key="cell-2-1"]');
      await page.keyboard.down('Control'); await page.keyboard.press('a'); await page.keyboard.up('Control');
      await page.keyboard.type('-42');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-2-1"]').value === '-42.0');
      await tabTo('#bench-save', true);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => /^Saved as formations\.json/.test(document.querySelector('#bench-status').textContent));
      assert.deepEqual((await benchList(page)).map((f) => f.name), ['Keyed', 'Starburst 5000']);
    });
  });

  it('starts formations from shapes, copies one as package text, pastes it back, and warns before unsaved work is lost', async () => {
    await withPreview({}, async ({ page }) => {
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await page.select('#shape-kind', 'ring');
      await typeInto(page, '#shape-count', '4');
      await page.click('#shape-add');
      await page.waitForSelector('#bench-editor .views');
      assert.deepEqual(await editorNumbers(page), [
        '5000000.0', '0.0', '0.0', '37399467675.0', '0.0', '5000000.0', '0.0', '37399467675.0',
        '-5000000.0', '0.0', '0.0', '37399467675.0', '0.0', '-5000000.0', '0.0', '37399467675.0']);
      assert.match(await page.$eval('#bench-editor .coverage figcaption', (e) => e.textContent), /range 0\.25 AU/);
      for (const [kind, count] of [['rings', 8], ['sphere', 4], ['line', 4]]) {
        await page.select('#shape-kind', kind);
        await page.click('#shape-add');
        await page.waitForFunction((n) => document.querySelectorAll('#bench-list .bench-item').length === n, {}, ['rings', 'sphere', 'line'].indexOf(kind) + 2);
        assert.equal((await benchList(page)).at(-1).count, count + ' probe(s)', kind);
      }
      // Copy the ring: the text is a package the tool reads.
      await page.$eval('#bench-list [data-key="copy-0"]', (b) => b.click());
      await page.waitForFunction(() => document.querySelector('#bench-text').value.startsWith('{'));
      const copied = writeFixture('copied.json', await page.$eval('#bench-text', (e) => e.value));
      assert.deepEqual(listed(replaced(copied)).lines, ['Ring 4\t4 probe(s)']);
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 5);
      assert.deepEqual((await benchList(page)).at(-1), { name: 'Ring 4', id: '1', count: '4 probe(s)' });
      // Text the reader refuses adds nothing and says why.
      await page.$eval('#bench-text', (e) => { e.value = '{"format": 1}'; });
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent.startsWith('Not added: '));
      assert.equal((await benchList(page)).length, 5);
      // Removing the last formation leaves the focus in the list, not on the page's body.
      await page.click('#bench-list [data-key="remove-4"]');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 4);
      assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY');
      const dialogs = [];
      page.on('dialog', (dialog) => { dialogs.push(dialog.type()); dialog.dismiss(); });
      await page.close({ runBeforeUnload: true });
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(dialogs, ['beforeunload']);
    });
  });
});

describe('units and scale', () => {
  it('reads the built-in ranges in AU (0.25, Combat’s 0.5) and draws Starburst 5000 and 1200 apart on the common scale, alike when fitted', async () => {
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await fillAll(page, 'a');
      // Each card's drawings come in a little after it is filled: the check
      // waits for all eight. Combat's probes reach twice as far as the others'.
      await page.waitForFunction(() => document.querySelectorAll('#column-a .coverage figcaption').length === 8);
      const captions = await page.$$eval('#column-a .coverage figcaption', (all) => all.map((c) => c.textContent));
      assert.deepEqual(captions.map((c) => /range ([\d.]+ AU)/.exec(c)[1]), ['0.25 AU', '0.25 AU', '0.25 AU', '0.25 AU', '0.25 AU', '0.25 AU', '0.5 AU', '0.25 AU'],
                       captions.join('\n'));
      // The table is filled a little after its card is drawn.
      await page.waitForSelector('#column-a .formation[data-index="0"] tbody tr:nth-child(2) .friendly');
      const friendly = await page.$$eval('#column-a .formation[data-index="0"] tbody tr:nth-child(2) .friendly', (all) => all.map((e) => e.textContent));
      assert.deepEqual(friendly, ['0 m', '5,043.7 km', '0 m', '0.25 AU']);
      // How far the markers of the x–y view reach from the drawing's centre.
      const spread = (index) => page.$eval(`#column-a .formation[data-index="${index}"] .projection[data-axes="xy"] svg`, (svg) => {
        const xs = [...svg.querySelectorAll('circle.probe')].map((c) => Number(c.getAttribute('cy')));
        return Math.max(...xs) - Math.min(...xs);
      });
      const common = [await spread(0), await spread(1)];
      assert.ok(Math.abs(common[0] / common[1] - 5043712.5 / 1282043.5) < 0.01, common.join(' '));
      await page.click('#fit-each');
      await fillAll(page, 'a');
      const fitted = [await spread(0), await spread(1)];
      assert.ok(Math.abs(fitted[0] - fitted[1]) < 0.01, fitted.join(' '));
    });
  });
});

describe('accessibility', () => {
  const axeSource = fs.readFileSync(path.join(root, 'preview/tests/node_modules/axe-core/axe.min.js'), 'utf8');
  // axe-core's findings for the page as it is, one line each.
  async function violations(page) {
    await page.evaluate(axeSource);
    const found = await page.evaluate(async () => (await window.axe.run(document)).violations.map(
      (v) => v.id + ': ' + v.nodes.length + ' node(s), ' + v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(' | ')));
    return found;
  }

  for (const dark of [false, true]) {
    it('has no violation axe-core finds in each main state' + (dark ? ', dark' : ''), async () => {
      await withPreview({ dark }, async ({ page }) => {
        assert.deepEqual(await violations(page), [], 'empty');
        await page.click('#builtin');
        await page.waitForSelector('#column-a .formation[data-index="7"] .views');
        assert.deepEqual(await violations(page), [], 'built-in');
        await open(page, 'b', exported(path.join(examples, 'core_user_12345678.dat'), 'compare.json'));
        await page.waitForSelector('#shared-summary .compared li');
        await page.waitForSelector('#column-b .formation .views');
        assert.deepEqual(await violations(page), [], 'compare');
        await open(page, 'account', path.join(examples, 'core_user_87654321.dat'));
        await page.waitForSelector('#outcome [data-command="replace"] li');
        assert.deepEqual(await violations(page), [], 'account with outcome');
        await page.$eval('#column-a .formation[data-index="0"] .gather', (b) => b.click());
        await page.waitForSelector('#bench-editor .views');
        await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
        assert.deepEqual(await violations(page), [], 'workbench');
      });
    });
  }

  it('draws lines, markers and frames at 3:1 or more against their background in both colour schemes', async () => {
    const luminance = (rgb) => {
      const [r, g, b] = rgb.map((c) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const contrast = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    for (const dark of [false, true]) {
      await withPreview({ dark }, async ({ page }) => {
        await page.click('#builtin');
        await page.waitForSelector('#column-a .formation .views');
        const colours = await page.evaluate(() => {
          const rgb = (css) => css.match(/[\d.]+/g).slice(0, 3).map(Number);
          const card = document.querySelector('#column-a .formation');
          const svg = card.querySelector('.projection svg');
          const style = (selector, property) => rgb(getComputedStyle(card.querySelector(selector))[property]);
          return {
            drawing: rgb(getComputedStyle(svg).backgroundColor),
            card: rgb(getComputedStyle(card).backgroundColor),
            page: rgb(getComputedStyle(document.body).backgroundColor),
            panel: rgb(getComputedStyle(document.querySelector('.slot')).backgroundColor),
            frame: style('.projection .frame', 'stroke'),
            probe: style('.projection circle.probe', 'fill'),
            range: style('.coverage circle.range', 'stroke'),
            origin: style('.projection .origin', 'stroke'),
            border: rgb(getComputedStyle(svg).borderTopColor),
            cardBorder: rgb(getComputedStyle(card).borderTopColor),
            slotBorder: rgb(getComputedStyle(document.querySelector('.slot')).borderTopColor),
          };
        });
        for (const item of ['frame', 'probe', 'range', 'origin']) {
          assert.ok(contrast(colours[item], colours.drawing) >= 3, `${item} on a drawing, ${dark ? 'dark' : 'light'}: ${contrast(colours[item], colours.drawing).toFixed(2)}`);
        }
        assert.ok(contrast(colours.border, colours.card) >= 3, 'drawing border');
        assert.ok(contrast(colours.cardBorder, colours.page) >= 3, 'card border');
        assert.ok(contrast(colours.slotBorder, colours.page) >= 3, 'box border');
      });
    }
  });

  it('keeps the focus on the page when what had it goes, and says what the page needs without scripts', async () => {
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      await open(page, 'b', path.join(root, 'src/package/default_package.json'));
      await page.focus('#close-b');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'choose-b');
      // The skip button of a formation takes the focus to the next formation.
      await page.focus('#column-a .formation[data-index="0"] .skip');
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.closest('.formation').dataset.index), '1');
    });
    const html = fs.readFileSync(path.join(root, 'build/preview/qel-probe-formations-preview.html'), 'utf8');
    assert.match(html, /<noscript>[^<]*<p[^>]*>This page needs JavaScript/);
  });
});

describe('use', () => {
  it('moves between probes with the arrow keys in one tab stop per drawing, and lights a probe everywhere from its row', async () => {
    await withPreview({}, async ({ page }) => {
      await page.click('#builtin');
      const card = '#column-a .formation[data-index="0"]';
      await page.waitForSelector(card + ' .views');
      const highlighted = () => page.$$eval(card + ' .hl', (all) => all.map(
        (e) => e.tagName.toLowerCase() + e.dataset.i));
      const readout = () => page.$eval(card + ' .readout', (e) => e.textContent);
      await page.mouse.move(1279, 1);  // the pointer's own read-out would come first
      await page.$eval(card + ' figure.projection svg', (svg) => svg.focus());
      assert.ok((await highlighted()).includes('tr0'));
      await page.keyboard.press('ArrowRight');
      assert.ok((await highlighted()).includes('tr1'));
      assert.ok(!(await highlighted()).includes('tr0'));
      assert.equal(await readout(), 'probe 2: x 0 m, y 5,043.7 km, z 0 m, range 0.25 AU (0.0, 5043712.5, 0.0, 37399467675.0 m)');
      await page.keyboard.press('Tab');  // on to the next drawing, not the next marker
      assert.equal(await page.evaluate(() => document.activeElement.closest('figure').dataset.axes), 'xz');
      await page.$eval(card + ' tbody tr[data-i="5"]', (row) => row.focus());
      const rowLit = await highlighted();
      // three projections, the 3D view, the coverage dot and ring
      assert.equal(rowLit.filter((e) => e === 'circle5').length, 6, rowLit.join());
      await page.keyboard.press('ArrowDown');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.i), '6');
      await page.hover(card + ' tbody tr[data-i="1"]');
      assert.ok((await highlighted()).includes('circle1'));
    });
  });

  it('stays readable at 200% zoom and in the dark colour scheme', async () => {
    await withPreview({ width: 640, height: 450, dark: true }, async ({ page }) => {
      await page.click('#builtin');
      await page.waitForSelector('#column-a .formation .views');
      const layout = await page.evaluate(() => ({
        overflow: document.documentElement.scrollWidth - window.innerWidth,
        background: getComputedStyle(document.body).backgroundColor,
        colour: getComputedStyle(document.body).color,
      }));
      assert.ok(layout.overflow <= 0, 'the page scrolls sideways');
      const luminance = (css) => css.match(/\d+/g).slice(0, 3).map(Number).reduce((s, c) => s + c, 0) / 3;
      assert.ok(luminance(layout.background) < 60 && luminance(layout.colour) > 180, JSON.stringify(layout));
    });
  });

  it('makes drawings only for the cards near the screen', async () => {
    const many = { format: 'vorn-probe-formations', version: 1, formations: [] };
    for (let i = 0; i < 3000; ++i) {
      many.formations.push({ id: i, name: 'f' + i, probes: [[i, 0, 0, 1], [0, i, 0, 1]] });
    }
    const file = writeFixture('many.json', JSON.stringify(many));
    await withPreview({}, async ({ page }) => {
      const status = await open(page, 'a', file);
      assert.equal(status.text, 'many.json: 3000 formation(s)');
      assert.equal(await page.$$eval('#column-a .formation', (e) => e.length), 3000);
      const drawn = await page.$$eval('#column-a .views', (e) => e.length);
      assert.ok(drawn > 0 && drawn < 50, drawn + ' cards drawn');
      await page.$eval('#column-a .formation[data-index="2999"]', (c) => c.scrollIntoView());
      await page.waitForSelector('#column-a .formation[data-index="2999"] .views');
    });
  });

  it('catches a request the page would make', async () => {
    const session = await openPreview(browser, {});
    await session.page.evaluate(() => { window.location.href = 'http://192.0.2.1/x'; });
    await new Promise((resolve) => setTimeout(resolve, 500));
    await session.page.close();
    // (The browser's own error page follows, with images of its own.)
    assert.equal(session.requests[0], 'http://192.0.2.1/x');
  });
});

function pixel(png, x, y) {
  const i = (png.width * Math.min(y, png.height - 1) + Math.min(x, png.width - 1)) * 4;
  return [png.data[i], png.data[i + 1], png.data[i + 2]];
}

function near(a, b, tolerance) {
  return a.every((c, k) => Math.abs(c - b[k]) <= tolerance);
}
