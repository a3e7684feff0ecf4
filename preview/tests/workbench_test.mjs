// The workbench of the preview page driven as a player drives it (real
// pointer and keys in Debian's headless Chromium): edits that never
// surprise, and typed or dropped work that is never lost without a word.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { chooseFile, launch, openPreview, root } from './browser.mjs';

const tool = process.env.QPF_TOOL || path.join(root, 'build/dev/qel-probe-formations');
const builtinFile = path.join(root, 'src/package/default_package.json');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qpf-workbench-'));
let browser;

before(async () => { browser = await launch(); });
after(async () => {
  await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
});

function writeFixture(name, content) {
  const file = path.join(work, name);
  fs.writeFileSync(file, content);
  return file;
}

const packageOf = (formations) => JSON.stringify({ format: 'vorn-probe-formations', version: 1, formations }, null, 2);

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

// ---- Driving the workbench ------------------------------------------------
const benchList = (page) => page.$$eval('#bench-list .bench-item', (items) => items.map((item) => ({
  name: item.querySelector('.bench-name').value, id: item.querySelector('.bench-id').value,
  count: item.querySelector('.count').textContent,
})));
const cells = (page) => page.$$eval('#bench-editor tbody input.cell', (all) => all.map((c) => c.value));
const benchStatus = (page) => page.$eval('#bench-status', (e) => e.textContent);
const canUndo = (page) => page.$eval('#bench-undo', (b) => !b.disabled);
const canRedo = (page) => page.$eval('#bench-redo', (b) => !b.disabled);

async function builtinOpen(page) {
  await page.click('#builtin');
  await page.waitForSelector('#column-a .formation[data-index="7"] .gather');
}

// Takes built-in formation `index` into the workbench and waits for its editor.
async function gather(page, index) {
  const before = (await benchList(page)).length;
  await page.$eval(`#column-a .formation[data-index="${index}"] .gather`, (b) => b.click());
  await page.waitForFunction((n) => document.querySelectorAll('#bench-list .bench-item').length === n, {}, before + 1);
  await page.waitForSelector('#bench-editor .views');
}

async function markerCentre(page, axes, i) {
  const box = await (await page.$(`#bench-editor figure.projection[data-axes="${axes}"] circle.probe[data-i="${i}"]`)).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// Metres per CSS pixel in a drawing of the editor.
async function metresPerPixel(page, axes) {
  return page.$eval(`#bench-editor figure.projection[data-axes="${axes}"] svg`, (svg) => {
    const units = svg.getBoundingClientRect().width / 220;  // CSS px per user unit
    return Number(svg.dataset.half) / 82 / units;
  });
}

async function typeInto(page, selector, text, then = 'Tab') {
  await page.waitForSelector('#bench-editor:not([data-drawing])');
  await page.click(selector);
  await press(page, 'a', 'Control');
  if (text === '') await page.keyboard.press('Backspace');
  await page.keyboard.type(text);
  if (then) await page.keyboard.press(then);
}

async function press(page, key, modifier) {
  if (modifier) await page.keyboard.down(modifier);
  await page.keyboard.press(key);
  if (modifier) await page.keyboard.up(modifier);
}

// Saves the workbench with a click on Save and gives the downloaded text (or null).
async function saveBench(page, name, waitFor = true) {
  const folder = fs.mkdtempSync(path.join(work, 'download-'));
  await browser.defaultBrowserContext().setDownloadBehavior({ policy: 'allow', downloadPath: folder });
  await page.$eval('#bench-file', (e, n) => { e.value = n; }, name);
  await page.click('#bench-save');
  const file = path.join(folder, name + '.json');
  for (let i = 0; i < (waitFor ? 100 : 10) && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 50));
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
}

function toolReads(text) {
  const file = writeFixture('saved-' + Math.random().toString(36).slice(2) + '.json', text);
  const folder = fs.mkdtempSync(path.join(work, 'account-'));
  const account = path.join(folder, 'core_user_1.dat');
  fs.copyFileSync(path.join(root, 'examples/settings_Default/core_user_12345678.dat'), account);
  return spawnSync(tool, ['replace', file, account], { encoding: 'utf8', input: '' });
}

describe('choosing and moving probes in a drawing', () => {
  // Starburst 5000's probe 2 lies at (0, 5,043,712.5, 0).
  for (const [step, label] of [['0', 'no step'], ['10000000', '10,000 km'], ['1495978707', '0.01 AU']]) {
    it(`chooses a probe by clicking without moving it (${label}), then deletes it`, async () => {
      await withPreview({ height: 1400 }, async ({ page }) => {
        await builtinOpen(page);
        await gather(page, 0);
        await page.select('#bench-step', step);
        const before = await cells(page);
        // An edit undone, so that Redo has a step a click must not clear.
        await typeInto(page, '#bench-editor [data-key="cell-0-0"]', '12');
        await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-0-0"]').value === '12.0');
        await page.click('#bench-undo');
        await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-0-0"]').value === '0.0');
        const at = await markerCentre(page, 'xy', 1);
        await page.mouse.move(at.x, at.y);
        await page.mouse.down();
        await page.mouse.move(at.x + 1, at.y + 1);
        await page.mouse.up();
        await new Promise((r) => setTimeout(r, 200));
        assert.deepEqual(await cells(page), before, 'the click moved the probe');
        assert.equal(await canRedo(page), true, 'the click cleared Redo');
        assert.match(await page.$eval('#bench-editor .readout', (e) => e.textContent), /^probe 2: /);
        await page.click('#bench-editor [data-key="delete-probe"]');
        await page.waitForFunction(() => document.querySelectorAll('#bench-editor tbody tr').length === 7);
        assert.deepEqual(await cells(page), before.slice(0, 4).concat(before.slice(8)), 'not the clicked probe deleted');
      });
    });
  }

  it('moves a dragged probe by the pointer’s movement, nudges it with Shift+arrows and deletes it with the Delete key', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      const perPixel = await metresPerPixel(page, 'xy');
      // Grabbed 3 px off its centre and dragged 30 px to the right: x grows
      // by 30 px, y stays (the probe does not jump to the pointer).
      const at = await markerCentre(page, 'xy', 1);
      await page.mouse.move(at.x + 3, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 33, at.y, { steps: 6 });
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-0"]').value !== '0.0');
      let numbers = (await cells(page)).slice(4, 8).map(Number);
      assert.ok(Math.abs(numbers[0] - 30 * perPixel) < 1.5 * perPixel, `x moved ${numbers[0]}, not about ${30 * perPixel}`);
      assert.deepEqual(numbers.slice(1), [5043712.5, 0, 37399467675]);
      // The probe stays chosen: Shift+arrows in the drawing nudge it by the step.
      await page.select('#bench-step', '1000000');
      assert.equal(await page.evaluate(() => document.activeElement.closest('figure').dataset.axes), 'xy', 'the drawing took no focus');
      await press(page, 'ArrowRight', 'Shift');
      await page.waitForFunction((x) => Number(document.querySelector('#bench-editor [data-key="cell-1-0"]').value) === x, {}, numbers[0] + 1e6);
      await press(page, 'ArrowUp', 'Shift');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-1"]').value === '6043712.5');
      assert.equal(await page.evaluate(() => document.activeElement.closest('figure').dataset.axes), 'xy', 'the drawing lost the focus');
      numbers = (await cells(page)).slice(4, 8).map(Number);
      // Plain arrows choose the next probe; the Delete key deletes the chosen one.
      await page.keyboard.press('ArrowRight');
      assert.match(await page.$eval('#bench-editor .readout', (e) => e.textContent), /^probe 3: /);
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Delete');
      await page.waitForFunction(() => document.querySelectorAll('#bench-editor tbody tr').length === 7);
      assert.notDeepEqual((await cells(page)).slice(4, 8).map(Number), numbers);
      // Each was one step: four undos (the delete, two nudges, the drag) bring back its start.
      for (let k = 0; k < 4; ++k) await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-0"]').value === '0.0');
      assert.equal(await canUndo(page), true);
    });
  });
});

// A package large enough that reading it takes a while.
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

describe('undo and redo', () => {
  it('take one step each, however often a read was cancelled', async () => {
    const large = largePackage('large.json', 1000, 600);
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      for (let k = 0; k < 2; ++k) {
        await chooseFile(page, 'file-b', large);
        await page.waitForFunction(() => /: reading…/.test(document.querySelector('#status-b').textContent));
        await page.click('#cancel-b');
        await page.waitForFunction(() => document.querySelector('#status-b').textContent.startsWith('Reading cancelled.'));
      }
      for (const value of ['1', '2', '3']) {
        await typeInto(page, '#bench-editor [data-key="cell-0-0"]', value);
        await page.waitForFunction((v) => document.querySelector('#bench-editor [data-key="cell-0-0"]').value === v + '.0', {}, value);
      }
      const x = () => page.$eval('#bench-editor [data-key="cell-0-0"]', (e) => e.value);
      for (const [button, expected] of [['undo', '2.0'], ['undo', '1.0'], ['redo', '2.0'], ['redo', '3.0'], ['undo', '2.0']]) {
        await page.click('#bench-' + button);
        await page.waitForFunction(() => document.querySelector('#bench-editor .views'));
        await new Promise((r) => setTimeout(r, 100));
        assert.equal(await x(), expected, button);
      }
      // An edit after the undo keeps every step before it.
      await typeInto(page, '#bench-editor [data-key="cell-0-1"]', '7');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-0-1"]').value === '7.0');
      for (const expected of ['2.0', '1.0', '0.0']) {
        await page.click('#bench-undo');
        await page.waitForFunction((v) => document.querySelector('#bench-editor [data-key="cell-0-0"]').value === v &&
                                   document.querySelector('#bench-editor [data-key="cell-0-1"]').value !== '7.0', {}, expected);
      }
    });
  });
});

describe('the list of the work', () => {
  // What each item of the list shows: its fields, texts, labels and keys.
  const shown = (page) => page.$$eval('#bench-list .bench-item', (items) => items.map((item) => ({
    index: item.dataset.index, selected: item.classList.contains('selected'),
    position: item.querySelector('.position').textContent,
    name: item.querySelector('.bench-name').value, id: item.querySelector('.bench-id').value,
    count: item.querySelector('.count').textContent, edit: item.querySelector('[data-key^="edit-"]').textContent,
    labels: [...item.querySelectorAll('[aria-label]')].map((e) => e.getAttribute('aria-label')),
    keys: [...item.querySelectorAll('[data-key]')].map((e) => e.dataset.key),
  })));
  // What it should show of work [[name, id, probes], ...] with formation `selected` edited.
  const expected = (work, selected) => work.map(([name, id, probes], i) => ({
    index: String(i), selected: i === selected, position: (i + 1) + '.', name, id, count: probes + ' probe(s)',
    edit: i === selected ? 'Editing' : 'Edit',
    labels: ['Move “' + name + '”, formation ' + (i + 1) + ' of ' + work.length + ': arrow keys up and down, or drag',
             'Name of formation ' + (i + 1), 'Id of formation ' + (i + 1), (i === selected ? 'Editing' : 'Edit') + ' “' + name + '”',
             'Duplicate “' + name + '”', 'Copy “' + name + '” as package text', 'Remove “' + name + '”'],
    keys: ['move', 'name', 'id', 'edit', 'duplicate', 'copy', 'remove'].map((key) => key + '-' + i),
  }));

  it('shows each formation in its place after every kind of edit, undo and redo', async () => {
    await withPreview({}, async ({ page }) => {
      await builtinOpen(page);
      for (const index of [0, 1, 2, 3]) await gather(page, index);
      const s5000 = ['Starburst 5000', '2', 8];
      const s1200 = ['Starburst 1200', '3', 8];
      const s550 = ['Starburst 550', '5', 8];
      const wide = ['Wide', '4', 8];
      const copy = ['Starburst 1200 copy', '6', 8];
      const steps = [
        ['gathered', null, [s5000, s1200, ['Starburst 680', '4', 8], s550], 3],
        ['renamed', () => typeInto(page, '#bench-list [data-key="name-2"]', 'Wide'), [s5000, s1200, wide, s550], 3],
        ['first removed', () => page.click('#bench-list [data-key="remove-0"]'), [s1200, wide, s550], 2],
        ['moved up', async () => { await page.focus('#bench-list [data-key="move-2"]'); await page.keyboard.press('ArrowUp'); },
         [s1200, s550, wide], 1],
        ['duplicated', () => page.click('#bench-list [data-key="duplicate-0"]'), [s1200, copy, s550, wide], 1],
        ['another edited', () => page.click('#bench-list [data-key="edit-3"]'), [s1200, copy, s550, wide], 3],
        ['a probe added', async () => { await page.waitForSelector('#bench-editor:not([data-drawing]) [data-key="add-probe"]'); await page.click('#bench-editor [data-key="add-probe"]'); },
         [s1200, copy, s550, ['Wide', '4', 9]], 3],
        ['undone', () => page.click('#bench-undo'), [s1200, copy, s550, wide], 3],
        ['undone again', () => page.click('#bench-undo'), [s1200, s550, wide], 1],
        ['redone', () => page.click('#bench-redo'), [s1200, copy, s550, wide], 3],
        // The field shows the id as the work holds it, as one drawn afresh.
        ['an id typed with zeros in front', () => typeInto(page, '#bench-list [data-key="id-1"]', '007'),
         [s1200, ['Starburst 1200 copy', '7', 8], s550, wide], 3],
      ];
      for (const [what, act, work, selected] of steps) {
        if (act) await act();
        const want = expected(work, selected);
        let got;
        for (let k = 0; k < 60; ++k) {
          got = await shown(page);
          if (JSON.stringify(got) === JSON.stringify(want)) break;
          await new Promise((r) => setTimeout(r, 50));
        }
        assert.deepEqual(got, want, what);
      }
    });
  });
});

describe('numbers a package cannot hold', () => {
  it('are refused at the edit, so that what is saved is what the tool reads', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      await typeInto(page, '#bench-editor [data-key="cell-1-0"]', '1.7e308');
      // Shown again as the tool writes it.
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-0"]').value === '1.7e+308');
      const before = await cells(page);
      // Dragged far to the right: past the largest double.
      const at = await markerCentre(page, 'xy', 1);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 80, at.y, { steps: 8 });
      await page.mouse.up();
      await page.waitForFunction(() => /largest number/.test(document.querySelector('#bench-status').textContent));
      assert.deepEqual(await cells(page), before);
      // Typed: refused with a message, the cell shows the work's number again.
      await typeInto(page, '#bench-editor [data-key="cell-1-0"]', '1e309');
      await page.waitForFunction(() => /^Not taken: “1e309” for probe 2 x is beyond the largest number/.test(document.querySelector('#bench-status').textContent));
      assert.deepEqual(await cells(page), before);
      const saved = await saveBench(page, 'large-numbers');
      assert.ok(saved !== null, 'not saved');
      assert.doesNotMatch(saved, /null/);
      const result = toolReads(saved);
      assert.equal(result.status, 0, result.stderr);
    });
  });
});

describe('typed work', () => {
  it('is taken when Save is clicked without leaving the field first', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      await typeInto(page, '#bench-list [data-key="name-0"]', 'Typed, not left', null);
      await typeInto(page, '#bench-editor [data-key="cell-0-0"]', '1234', null);
      const saved = JSON.parse(await saveBench(page, 'typed'));
      assert.equal(saved.formations[0].name, 'Typed, not left');
      assert.equal(saved.formations[0].probes[0].x, 1234);
      assert.match(await benchStatus(page), /^Saved as typed\.json/);
      assert.equal(await page.$eval('#bench-summary', (e) => e.textContent), '1 formation(s)');
    });
  });

  it('not yet taken makes closing the page ask', async () => {
    await withPreview({}, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      await saveBench(page, 'before-typing');
      await typeInto(page, '#bench-list [data-key="name-0"]', 'Typed at the end', null);
      const dialogs = [];
      page.on('dialog', (dialog) => { dialogs.push(dialog.type()); dialog.dismiss(); });
      await page.close({ runBeforeUnload: true });
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(dialogs, ['beforeunload']);
    }).catch((fault) => { if (!/Target closed|Session closed/.test(String(fault))) throw fault; });
  });

  it('that is refused says so and shows what the work keeps', async () => {
    const cases = [
      ['#bench-list [data-key="id-0"]', 'abc', /^Not taken: “abc” is not an id\..* keeps id 2\.$/],
      ['#bench-list [data-key="id-0"]', '0x10', /^Not taken: “0x10” is not an id/],
      ['#bench-list [data-key="id-0"]', '9223372036854775808', /^Not taken: “9223372036854775808” is not an id/],
      ['#bench-editor [data-key="cell-1-1"]', '5,000', /^Not taken: “5,000” for probe 2 y is not a number of metres.*; it stays 5043712\.5\.$/],
      ['#bench-editor [data-key="cell-1-1"]', '0x10', /^Not taken: “0x10” for probe 2 y is not a number/],
      ['#bench-editor [data-key="cell-1-1"]', 'Infinity', /^Not taken: “Infinity” for probe 2 y is not a number/],
      ['#bench-editor [data-key="cell-1-1"]', '', /^Not taken: “” for probe 2 y is not a number/],
    ];
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      for (const [field, text, message] of cases) {
        const before = await page.$eval(field, (e) => e.value);
        await typeInto(page, field, text);
        await page.waitForFunction(() => document.querySelector('#bench-status').textContent.startsWith('Not taken'));
        assert.match(await benchStatus(page), message, text);
        assert.equal(await page.$eval(field, (e) => e.value), before, text + ' stays on screen');
        assert.equal(await canUndo(page), true);
        await page.$eval('#bench-status', (e) => { e.textContent = ''; });
      }
      // Nothing refused went into the work.
      const saved = JSON.parse(await saveBench(page, 'refused'));
      assert.equal(saved.formations[0].id, 2);
      assert.equal(saved.formations[0].probes[1].y, 5043712.5);
    });
  });
});

describe('Ctrl+Z and Ctrl+Shift+Z in a field of the work', () => {
  const focused = (page) => page.evaluate(() => document.activeElement.dataset.key || document.activeElement.tagName);
  const value = (page, field) => page.$eval(field, (e) => e.value);
  // Each field: what is typed in it, and what it shows once that is taken.
  const cases = [
    ['#bench-list [data-key="name-0"]', 'Typed name', 'Typed name'],
    ['#bench-list [data-key="id-0"]', '41', '41'],
    ['#bench-editor [data-key="cell-1-1"]', '123', '123.0'],
  ];
  it('right after typing undo all that was typed, Redo brings it back, and then undo the work’s last edit, the focus left in the field', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      for (const [field, text, shown] of cases) {
        const before = await value(page, field);
        const list = await benchList(page);
        const key = field.match(/data-key="([^"]+)"/)[1];
        await typeInto(page, field, text, null);
        await press(page, 'z', 'Control');
        await page.waitForSelector('#bench-editor:not([data-drawing])');
        assert.equal(await value(page, field), before, text + ': the typing undone');
        assert.deepEqual(await benchList(page), list, text + ': the work as before');
        assert.equal(await focused(page), key);
        assert.equal(await canRedo(page), true);
        await page.keyboard.down('Control');
        await press(page, 'Z', 'Shift');
        await page.keyboard.up('Control');
        await page.waitForSelector('#bench-editor:not([data-drawing])');
        assert.equal(await value(page, field), shown, text + ': redone');
        assert.equal(await focused(page), key);
        // Nothing typed now: the work's last edit is undone, here too.
        await press(page, 'z', 'Control');
        await page.waitForSelector('#bench-editor:not([data-drawing])');
        assert.equal(await value(page, field), before, text + ': the edit undone');
        assert.match(await benchStatus(page), /^Undone: /);
        assert.equal(await focused(page), key);
      }
      // Typing that the work would refuse is undone as typing: the steps
      // of the history, and what Redo holds, stay as they were.
      await page.$eval('#column-a .formation[data-index="1"] .gather', (b) => b.click());
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 2);
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 1);
      await typeInto(page, '#bench-list [data-key="id-0"]', 'abc', null);
      await press(page, 'z', 'Control');
      await page.waitForSelector('#bench-editor:not([data-drawing])');
      assert.equal(await value(page, '#bench-list [data-key="id-0"]'), '2');
      assert.equal((await benchList(page)).length, 1, 'no earlier edit undone');
      await press(page, 'y', 'Control');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 2);
    });
  });

  it('leave the browser’s own undo in the package text box', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await page.click('#bench-text');
      await page.keyboard.type('abc');
      await press(page, 'z', 'Control');
      assert.equal((await benchList(page)).length, 1, 'the work’s edit stays');
    });
  });
});

describe('lines about an earlier state', () => {
  it('are cleared at the next edit, undo or redo', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await page.$eval('#bench-text', (e, t) => { e.value = t; }, packageOf([{ id: 9, name: 'Pasted', probes: [{ x: 1, y: 2, z: 3, range: 4 }] }]));
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent === '1 formation(s) added from the text.');
      await typeInto(page, '#shape-count', 'many', null);
      await page.click('#shape-add');
      assert.equal(await page.$eval('#shape-message', (e) => e.textContent), 'Give a number of probes of 1 or more and finite sizes.');
      await typeInto(page, '#bench-list [data-key="name-0"]', 'Renamed', 'Enter');
      await page.waitForFunction(() => document.querySelector('#bench-status').textContent.startsWith('Formation 1 renamed'));
      assert.deepEqual(await page.$$eval('#bench-text-message, #shape-message', (all) => all.map((e) => e.textContent)), ['', '']);
      // Refused again, then undone: the refusal is about the work before.
      await page.click('#shape-add');
      await page.$eval('#bench-text', (e) => { e.value = 'no package here'; });
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent.startsWith('Not added'));
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelector('#bench-status').textContent.startsWith('Undone'));
      assert.deepEqual(await page.$$eval('#bench-text-message, #shape-message', (all) => all.map((e) => e.textContent)), ['', '']);
    });
  });
});

describe('names that turn or hide text', () => {
  it('are shown as what they hold, set apart from the text around them', async () => {
    const probes = [{ x: 0, y: 0, z: 0, range: 1 }];
    const names = [
      ['abc\u202eevil\u202c tail', 'abc\\u202Eevil\\u202C tail'],
      ['שלום עולם', 'שלום עולם'],
      ['bell\u0007esc\u001b', 'bell␇esc␛'],
      ['mark\u200fhidden\u2066', 'mark\\u200Fhidden\\u2066'],
      ['Tab\there', 'Tab␉here'],
    ];
    const file = writeFixture('turning-names.json', packageOf(names.map(([name], i) => ({ id: i + 1, name, probes }))));
    assert.equal(toolReads(fs.readFileSync(file, 'utf8')).status, 0);
    await withPreview({ height: 1400 }, async ({ page }) => {
      await chooseFile(page, 'file-account', path.join(root, 'examples/settings_Default/core_user_12345678.dat'));
      await chooseFile(page, 'file-a', file);
      await page.waitForSelector('#outcome [data-command="apply"] li[data-origin="package"]');
      await page.waitForSelector(`#column-a .formation[data-index="${names.length - 1}"]`);
      assert.deepEqual(await page.$$eval('#column-a .formation .name', (all) => all.map((e) => e.textContent)),
                       names.map(([, shown]) => shown));
      // What follows a name stays to the right of it: the probe count in a
      // card's head, the rest of an outcome line.
      const misplaced = await page.evaluate(() => {
        const after = (name) => {
          const next = name.nextSibling;
          if (!next) return null;
          if (next.nodeType === Node.ELEMENT_NODE) return next.getBoundingClientRect();
          const range = document.createRange();
          range.selectNodeContents(next);
          return range.getClientRects()[0];
        };
        const wrong = [];
        for (const name of document.querySelectorAll('#column-a .formation-head .name, #outcome li[data-origin="package"] .name')) {
          const box = name.getBoundingClientRect();
          const next = after(name);
          if (next && !(next.left >= box.right - 0.5 && Math.abs(next.top - box.top) < box.height)) wrong.push(name.textContent);
        }
        return wrong;
      });
      assert.deepEqual(misplaced, []);
      await gather(page, 0);
      assert.equal(await page.$eval('#bench-editor h3', (e) => e.textContent), 'Editing “abc\\u202Eevil\\u202C tail”');
      // The field keeps the name itself, to edit.
      assert.equal(await page.$eval('#bench-list [data-key="name-0"]', (e) => e.value), names[0][0]);
    });
  });
});

// Drops files on the element `selector` at once, as a file manager would.
async function dropFiles(page, selector, files) {
  await page.evaluate((sel, all) => {
    const transfer = new DataTransfer();
    for (const [name, data] of all) transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
    document.querySelector(sel).dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, selector, files.map((f) => [path.basename(f), fs.readFileSync(f).toString('base64')]));
}

const settledStatus = (page, slot) => page.waitForFunction((s) => {
  const e = document.querySelector('#status-' + s);
  return e.textContent !== '' && !e.dataset.busy;
}, {}, slot).then(() => page.$eval('#status-' + slot, (e) => e.textContent));

describe('several files dropped at once', () => {
  const probes = [{ x: 0, y: 0, z: 0, range: 1 }];
  const small = (name, count) => writeFixture(name, packageOf(Array.from({ length: count }, (_, i) => ({ id: i + 1, name: name + ' ' + i, probes }))));
  const account = path.join(root, 'examples/settings_Default/core_user_12345678.dat');

  it('on the page: each opened where it belongs, or named', async () => {
    const files = [small('first.json', 2), small('second.json', 3), account, small('third.json', 1), small('fourth.json', 1)];
    await withPreview({}, async ({ page }) => {
      await dropFiles(page, 'main', files);
      assert.equal(await settledStatus(page, 'a'), 'first.json: 2 formation(s)');
      assert.equal(await settledStatus(page, 'b'), 'second.json: 3 formation(s)');
      assert.match(await settledStatus(page, 'account'), /^core_user_12345678\.dat: \d+ formation\(s\)$/);
      await page.waitForFunction(() => document.querySelector('#drop-status').textContent !== '');
      assert.equal(await page.$eval('#drop-status', (e) => e.textContent),
                   '2 file(s) not opened, as the page shows one account file and two packages at a time: third.json, fourth.json. ' +
                   'Drop packages on “Make a package” to add their formations to the work.');
    });
  });

  it('on “Make a package”: their formations added to the work, what was open left open', async () => {
    const bad = writeFixture('bad.json', '{"format": 1}');
    await withPreview({}, async ({ page }) => {
      await builtinOpen(page);
      await dropFiles(page, '#bench', [small('one.json', 2), bad, small('two.json', 3)]);
      await page.waitForFunction(() => /two\.json: 3 formation/.test(document.querySelector('#bench-status').textContent));
      assert.deepEqual((await benchList(page)).map((f) => f.name), ['one.json 0', 'one.json 1', 'two.json 0', 'two.json 1', 'two.json 2']);
      assert.match(await benchStatus(page), /^one\.json: 2 formation\(s\) added to the work\. bad\.json: not added: .+ two\.json: 3 formation\(s\) added to the work\.$/);
      assert.equal(await page.$eval('#status-a', (e) => e.textContent), 'built-in formations: 8 formation(s)');
      // Each file is one edit.
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 2);
    });
  });
});

describe('package text pasted from a chat', () => {
  const formation = { id: 7, name: 'Chat ring', probes: [{ x: 5043712.5, y: -0.01953125, z: 0, range: 37399467675 }] };
  const pkg = packageOf([formation]);
  const alone = JSON.stringify(formation, null, 2);
  const curly = (text) => text.replace(/"([^"]*)"/g, '“$1”');
  const cases = [
    ['as it is', pkg, []],
    ['a line around it', 'here is my ring: ' + pkg + ' have fun!', ['left out the text before and after the braces']],
    ['in fences', 'Try this:\n```json\n' + pkg + '\n```\n', ['took the text between the ``` fences']],
    ['with curly quotes', curly(pkg), ['turned curly quotes (“ ”) straight']],
    ['one formation alone', alone + ',', ['left out the text before and after the braces', 'read the one formation as a package of one']],
    ['all of these, and non-breaking spaces', 'mine:\n```\n' + curly(alone).replace(/ {2}/g, '\u00a0 ') + '\n```', [
      'took the text between the ``` fences', 'turned curly quotes (“ ”) straight', 'turned non-breaking spaces into spaces',
      'read the one formation as a package of one']],
  ];
  it('finds the package or the one formation inside it and says what was changed', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      for (const [label, text, changes] of cases) {
        const before = (await benchList(page)).length;
        await page.$eval('#bench-text', (e, t) => { e.value = t; }, text);
        await page.$eval('#bench-text-message', (e) => { e.textContent = ''; });
        await page.click('#bench-paste');
        await page.waitForFunction(() => !/^(Reading|$)/.test(document.querySelector('#bench-text-message').textContent));
        const message = await page.$eval('#bench-text-message', (e) => e.textContent);
        const said = changes.length ? '; to read it, the page ' + changes.slice(0, -1).join(', ') +
          (changes.length > 1 ? ' and ' : '') + changes.at(-1) + '.' : '.';
        assert.equal(message, '1 formation(s) added from the text' + said, label);
        assert.equal(await page.$eval('#bench-text', (e) => e.value), '', 'the text taken leaves the box empty: ' + label);
        assert.deepEqual((await benchList(page)).at(-1), { name: 'Chat ring', id: '7', count: '1 probe(s)' }, label);
        assert.equal((await benchList(page)).length, before + 1);
        await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-0-1"]'));
        assert.deepEqual(await cells(page), ['5043712.5', '-0.01953125', '0.0', '37399467675.0'], label);
      }
      // Text with no package in it says so plainly, and adds nothing.
      await page.$eval('#bench-text', (e) => { e.value = 'have a look at my ring, it is great'; });
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent.startsWith('Not added: no package or formation was found in the text.'));
      assert.equal(await page.$eval('#bench-text', (e) => e.value), 'have a look at my ring, it is great', 'refused text stays to be mended');
      // A name with curly quotes in a text that reads as it is keeps them.
      const quoted = packageOf([{ ...formation, name: 'The “best” ring' }]);
      await page.$eval('#bench-text', (e, t) => { e.value = t; }, quoted);
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent === '1 formation(s) added from the text.');
      assert.equal((await benchList(page)).at(-1).name, 'The “best” ring');
    });
  });
});

describe('a large paste', () => {
  // A package of `count` formations of 4 probes as text, made in the page,
  // pasted into the box as the clipboard gives it.
  const paste = (page, count) => page.$eval('#bench-text', (area, n) => {
    const formations = [];
    for (let i = 0; i < n; ++i) {
      const probes = [];
      for (let k = 0; k < 4; ++k) probes.push({ x: i * 10 + k + 0.5, y: -k * 1000.25, z: i % 13, range: 37399467675 });
      formations.push({ id: i + 1, name: 'Pasted ' + (i + 1), probes });
    }
    const data = new DataTransfer();
    data.setData('text/plain', JSON.stringify({ format: 'vorn-probe-formations', version: 1, formations }, null, 2));
    // Every line the message shows, to see the progress.
    window.pasteLines = [];
    new MutationObserver(() => window.pasteLines.push(document.getElementById('bench-text-message').textContent))
      .observe(document.getElementById('bench-text-message'), { childList: true, subtree: true, characterData: true });
    area.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, count);
  const message = (page) => page.$eval('#bench-text-message', (e) => e.textContent);
  // The list's items are made a few at a time after a large paste.
  const listMade = (page) => page.waitForSelector('#bench-list:not([data-making])', { timeout: 120000 });
  // How many items the list had at each frame the page drew, from now on.
  const countFrames = (page) => page.evaluate(() => {
    window.framedCounts = [];
    const tick = () => {
      window.framedCounts.push(document.querySelectorAll('#bench-list .bench-item').length);
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });

  it('is read in the worker with progress and a Cancel that leaves the work and the open files as they were', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await paste(page, 50000);
      await page.waitForSelector('#cancel-paste:not([hidden])');
      assert.match(await message(page), /^Reading the pasted text \([\d,]+ characters\) as the tool does…$/);
      // The box is left alone: megabytes in it would slow the page.
      assert.equal(await page.$eval('#bench-text', (e) => e.value), '');
      await page.click('#cancel-paste');
      assert.equal(await message(page), 'Reading the text cancelled; the work is as it was, and the text is still on the clipboard.');
      assert.equal(await page.$eval('#cancel-paste', (b) => b.hidden), true);
      assert.equal((await benchList(page)).length, 1);
      // The page goes on: the built-in formations still open, and a paste after it read.
      await page.waitForSelector('#column-a .formation[data-index="7"] .gather');
      await page.$eval('#bench-text', (e, t) => { e.value = t; }, packageOf([{ id: 9, name: 'After', probes: [{ x: 1, y: 2, z: 3, range: 4 }] }]));
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent === '1 formation(s) added from the text.');
      assert.deepEqual((await benchList(page)).map((f) => f.name), [(await benchList(page))[0].name, 'After']);
    });
  });

  it('says how far it got, and adds every formation as one edit', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await paste(page, 5000);
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent === '5000 formation(s) added from the text.', { timeout: 60000 });
      await listMade(page);
      const lines = await page.evaluate(() => window.pasteLines);
      assert.ok(lines.includes('Taking the formations out of the text: 2,000 of 5,000…'), lines.join(' | '));
      const list = await benchList(page);
      assert.equal(list.length, 5000);
      assert.deepEqual(list[4999], { name: 'Pasted 5000', id: '5000', count: '4 probe(s)' });
      await page.click('#bench-list [data-key="edit-4999"]');
      await page.waitForSelector('#bench-editor:not([data-drawing]) [data-key="cell-3-1"]');
      assert.deepEqual(await cells(page), ['49990.5', '0.0', '7.0', '37399467675.0', '49991.5', '-1000.25', '7.0', '37399467675.0',
                                           '49992.5', '-2000.5', '7.0', '37399467675.0', '49993.5', '-3000.75', '7.0', '37399467675.0']);
      await page.click('#bench-undo');
      await page.waitForFunction(() => !document.querySelector('#bench-list .bench-item'));
    });
  });

  it('of 20,000 formations shows the list’s first items while the rest are made, frame after frame', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await countFrames(page);
      await paste(page, 20000);
      await page.waitForFunction(() => document.querySelector('#bench-text-message').textContent === '20000 formation(s) added from the text.', { timeout: 120000 });
      await listMade(page);
      assert.equal(await page.$eval('#bench-summary', (e) => e.textContent), '20000 formation(s), not saved yet');
      // Frames were drawn with the first items in and the others still to
      // come: the page never waited for all of them at once.
      const counts = await page.evaluate(() => window.framedCounts);
      const between = counts.filter((n) => n > 0 && n < 20000);
      assert.ok(between.length >= 5, 'frames drawn while the list was made: ' + between.length);
      assert.ok(between.every((n, k) => k === 0 || n >= between[k - 1]), 'the list only grew while it was made');
      const list = await benchList(page);
      assert.equal(list.length, 20000);
      assert.deepEqual([list[0], list[12345], list[19999]], [{ name: 'Pasted 1', id: '1', count: '4 probe(s)' },
        { name: 'Pasted 12346', id: '12346', count: '4 probe(s)' }, { name: 'Pasted 20000', id: '20000', count: '4 probe(s)' }]);
      // The focus stays where the paste was asked for, not on the page's body.
      assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY');
      await page.click('#bench-undo');
      await page.waitForFunction(() => !document.querySelector('#bench-list .bench-item'));
      await page.click('#bench-redo');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length > 0);
      await listMade(page);
      assert.equal((await benchList(page)).length, 20000);
    });
  });

  it('taken in part when an edit comes while the list is made: the edit is kept and the list made whole', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await paste(page, 20000);
      await page.waitForSelector('#bench-list[data-making] [data-key="name-0"]', { timeout: 120000 });
      await page.click('#bench-list [data-key="name-0"]', { clickCount: 3 });
      await page.keyboard.type('Renamed');
      await page.keyboard.press('Enter');
      await listMade(page);
      const list = await benchList(page);
      assert.equal(list.length, 20000);
      assert.deepEqual([list[0].name, list[1].name, list[19999].name], ['Renamed', 'Pasted 2', 'Pasted 20000']);
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelector('#bench-list [data-key="name-0"]').value === 'Pasted 1');
      assert.equal((await benchList(page)).length, 20000);
    });
  });
});

describe('the editor’s drawings', () => {
  // The share of the plot's width the x–y markers span.
  const spread = (page) => page.$$eval('#bench-editor figure.projection[data-axes="xy"] circle.probe', (all) => {
    const xs = all.map((c) => Number(c.getAttribute('cx')));
    return (Math.max(...xs) - Math.min(...xs)) / 164;
  });
  const captions = (page) => page.$$eval('#bench-editor figcaption', (all) => all.map((c) => c.textContent));

  it('fit the formation to its box by default, however large the others in the work', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);  // Starburst 5000
      await gather(page, 5);  // Starburst 260
      assert.ok(await spread(page) > 0.5, 'Starburst 260 spans ' + await spread(page) + ' of its box');
      assert.ok((await captions(page)).slice(0, 3).every((c) => c.endsWith(' · fitted')));
      // Drawn on the work's one scale when asked.
      await page.click('#bench-editor [data-key="fit"]');
      await page.waitForFunction(() => document.querySelector('#bench-editor figcaption').textContent.endsWith('common scale'));
      assert.ok(await spread(page) < 0.2);
      await page.click('#bench-editor [data-key="fit"]');
      await page.waitForFunction(() => document.querySelector('#bench-editor figcaption').textContent.endsWith('fitted'));
      // A probe near the largest double: the captions stay short.
      await typeInto(page, '#bench-editor [data-key="cell-1-1"]', '1e308');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-1"]').value === '1e+308');
      for (const caption of await captions(page)) assert.ok(caption.length < 120, caption);
    });
  });
});

describe('zooming and panning the editor’s drawings', () => {
  const caption = (page, axes) => page.$eval(`#bench-editor figure.projection[data-axes="${axes}"] figcaption`, (e) => e.textContent);
  const near = (a, b, what) => assert.ok(Math.abs(a.x - b.x) < 1 && Math.abs(a.y - b.y) < 1, `${what}: ${JSON.stringify(a)}, not ${JSON.stringify(b)}`);
  it('zoom around the pointer, pan, keep picks and drags right, stay so after an edit, and Fit shows it all again', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      const fitted = await metresPerPixel(page, 'xy');
      // The pointer goes to whole pixels: what it is over is where it is.
      const marker = await markerCentre(page, 'xy', 1);
      const at = { x: Math.round(marker.x), y: Math.round(marker.y) };
      const other = await markerCentre(page, 'xy', 3);
      // The wheel over probe 2 zooms in around the pointer: what is under it
      // stays, all else moves away from it e times as far, and the x–z
      // drawing zooms with it.
      await page.mouse.move(at.x, at.y);
      await page.mouse.wheel({ deltaY: -500 });
      await page.waitForFunction((m) => Number(document.querySelector('#bench-editor figure[data-axes="xy"] svg').dataset.half) < m, {}, fitted * 82 * 2);
      const zoomed = await metresPerPixel(page, 'xy');
      assert.ok(Math.abs(fitted / zoomed - Math.E) < 0.01, `zoomed ${fitted / zoomed} times, not e`);
      assert.equal(await metresPerPixel(page, 'xz'), zoomed);
      for (const [i, was] of [[1, marker], [3, other]]) {
        const now = await markerCentre(page, 'xy', i);
        near({ x: now.x - at.x, y: now.y - at.y }, { x: (was.x - at.x) * Math.E, y: (was.y - at.y) * Math.E }, 'probe ' + (i + 1));
      }
      assert.match(await caption(page, 'xy'), / · zoomed$/);
      // A drag now moves the probe by the zoomed scale, and the drawing
      // stays zoomed after the edit.
      await page.mouse.down();
      await page.mouse.move(at.x + 40, at.y, { steps: 8 });
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-0"]').value !== '0.0');
      await page.waitForSelector('#bench-editor:not([data-drawing])');
      const x = Number((await cells(page))[4]);
      assert.ok(Math.abs(x - 40 * zoomed) < 1.5 * zoomed, `x moved ${x}, not about ${40 * zoomed}`);
      assert.equal(await metresPerPixel(page, 'xy'), zoomed);
      // A drag with Ctrl held pans: everything moves with the pointer, no probe is edited.
      const before = await cells(page);
      const grabbed = await markerCentre(page, 'xy', 1);
      const start = { x: Math.round(grabbed.x), y: Math.round(grabbed.y) };
      await page.keyboard.down('Control');
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x - 30, start.y + 20, { steps: 6 });
      await page.mouse.up();
      await page.keyboard.up('Control');
      const panned = await markerCentre(page, 'xy', 1);
      near(panned, { x: grabbed.x - 30, y: grabbed.y + 20 }, 'panned');
      assert.deepEqual(await cells(page), before);
      // The keys zoom too: - out by 1.25 around the pointer.
      await page.keyboard.press('-');
      assert.ok(Math.abs((await metresPerPixel(page, 'xy')) / zoomed - 1.25) < 1e-9);
      const pointer = { x: start.x - 30, y: start.y + 20 };
      const out = await markerCentre(page, 'xy', 1);
      near({ x: out.x - pointer.x, y: out.y - pointer.y }, { x: (panned.x - pointer.x) / 1.25, y: (panned.y - pointer.y) / 1.25 }, 'zoomed out around the pointer');
      await page.click('#bench-editor [data-key="fit-view"]');
      assert.equal(await metresPerPixel(page, 'xy'), fitted);
      assert.match(await caption(page, 'xy'), / · fitted$/);
      // A drag on empty space pans too, with no key held.
      const markers = await page.$$eval('#bench-editor figure.projection[data-axes="xy"] circle.probe', (all) => all.map((c) => {
        const box = c.getBoundingClientRect();
        return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      }));
      const plot = await (await page.$('#bench-editor figure.projection[data-axes="xy"] rect.frame')).boundingBox();
      let empty = null;
      for (let y = plot.y + 10; !empty && y < plot.y + plot.height - 10; y += 10) {
        for (let x = plot.x + 10; !empty && x < plot.x + plot.width - 10; x += 10) {
          if (markers.every((m) => Math.hypot(m.x - x, m.y - y) > 20)) empty = { x: Math.round(x), y: Math.round(y) };
        }
      }
      const first = await markerCentre(page, 'xy', 1);
      await page.mouse.move(empty.x, empty.y);
      await page.mouse.down();
      await page.mouse.move(empty.x + 25, empty.y - 15, { steps: 5 });
      await page.mouse.up();
      near(await markerCentre(page, 'xy', 1), { x: first.x + 25, y: first.y - 15 }, 'panned from empty space');
      assert.deepEqual(await cells(page), before);
      // Two fingers drawn apart from 40 to 80 px zoom in twice as far around their middle.
      await page.click('#bench-editor [data-key="fit-view"]');
      const middle = { x: Math.round(plot.x + plot.width / 2), y: Math.round(plot.y + plot.height / 2) };
      const session = await page.createCDPSession();
      const fingers = (apart) => [{ x: middle.x - apart / 2, y: middle.y, id: 1 }, { x: middle.x + apart / 2, y: middle.y, id: 2 }];
      const centre = await markerCentre(page, 'xy', 1);
      await session.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: fingers(40) });
      for (const apart of [50, 60, 70, 80]) await session.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: fingers(apart) });
      await session.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      assert.ok(Math.abs(fitted / (await metresPerPixel(page, 'xy')) - 2) < 0.01, `pinched ${fitted / (await metresPerPixel(page, 'xy'))} times`);
      const pinched = await markerCentre(page, 'xy', 1);
      near({ x: pinched.x - middle.x, y: pinched.y - middle.y }, { x: 2 * (centre.x - middle.x), y: 2 * (centre.y - middle.y) }, 'pinched around the middle');
      assert.deepEqual(await cells(page), before);
    });
  });
});

describe('what a screen reader hears', () => {
  it('each edit, undo and redo said in a polite live region, the focus never left on the page’s body', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      assert.equal(await page.$eval('#bench-status', (e) => e.getAttribute('aria-live')), 'polite');
      await builtinOpen(page);
      await gather(page, 0);
      assert.equal(await benchStatus(page), '“Starburst 5000” added to the new package (1 formation(s)).');
      const steps = [
        [() => typeInto(page, '#bench-list [data-key="name-0"]', 'Wide', 'Enter'), 'Formation 1 renamed from “Starburst 5000” to “Wide”.'],
        [() => typeInto(page, '#bench-editor [data-key="cell-2-2"]', '-3', 'Enter'), 'Probe 3 z of “Wide” set to -3 m.'],
        [() => page.click('#bench-undo'), 'Undone: Probe 3 z of “Wide” set to -3 m.'],
        [() => page.click('#bench-redo'), 'Redone: Probe 3 z of “Wide” set to -3 m.'],
        [() => page.click('#bench-list [data-key="duplicate-0"]'), '“Wide” duplicated as formation 2.'],
        [() => page.click('#bench-list [data-key="remove-1"]'), '“Wide copy” removed.'],
      ];
      for (const [act, said] of steps) {
        await act();
        await page.waitForFunction((s) => document.querySelector('#bench-status').textContent === s, { timeout: 5000 }, said)
          .catch(async () => assert.equal(await benchStatus(page), said));
      }
      // Undo until there is nothing left: the focus goes to Redo, then stays on a control.
      // Each press must find the focus still on the button it pressed: a
      // press that went elsewhere would leave the loop waiting for good.
      const pressWhileEnabled = async (id, enabled) => {
        await page.focus('#' + id);
        for (let presses = 0; await enabled(page); ++presses) {
          assert.ok(presses < 20, `${id} still enabled after ${presses} presses`);
          assert.equal(await page.evaluate(() => document.activeElement.id), id, `the focus left ${id}`);
          await page.keyboard.press('Enter');
          await new Promise((r) => setTimeout(r, 50));
        }
      };
      await pressWhileEnabled('bench-undo', canUndo);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'bench-redo');
      assert.equal(await benchStatus(page), 'Undone: “Starburst 5000” added to the new package (1 formation(s)).');
      await pressWhileEnabled('bench-redo', canRedo);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'bench-undo');
    });
  });
});

describe('the editor’s 3D view', () => {
  const turned = (page) => page.$$eval('#bench-editor figure.turn circle.probe', (all) => all.map((c) => c.dataset.i + ' ' + c.getAttribute('cx') + ' ' + c.getAttribute('cy')).sort());
  it('stays as turned after an edit, and tilts no further than straight down', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 7);  // DRIFT: no two probes share a plane
      const start = await turned(page);
      await page.$eval('#bench-editor figure.turn svg', (svg) => svg.focus());
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('ArrowLeft');
      const before = await turned(page);
      assert.notDeepEqual(before, start);
      // A range is not drawn in the 3D view: after the edit it is drawn the same.
      await typeInto(page, '#bench-editor [data-key="cell-0-3"]', '1000', 'Enter');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-0-3"]').value === '1000.0' &&
                                 !document.querySelector('#bench-editor[data-drawing]'));
      assert.deepEqual(await turned(page), before);
      await page.$eval('#bench-editor figure.turn svg', (svg) => svg.focus());
      const tilted = [];
      for (let k = 0; k < 16; ++k) {
        await page.keyboard.press('ArrowDown');
        tilted.push(await turned(page));
      }
      assert.deepEqual(tilted.at(-1), tilted.at(-6), 'the view tilted on past straight down');
    });
  });
});

const axeSource = fs.readFileSync(path.join(root, 'preview/tests/node_modules/axe-core/axe.min.js'), 'utf8');
// Every rule axe-core has (best practices and the experimental ones
// among them) but the AAA contrast, which the page does not aim for.
async function violations(page) {
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const rules = window.axe.getRules().map((r) => r.ruleId).filter((id) => id !== 'color-contrast-enhanced');
    const result = await window.axe.run(document, { runOnly: { type: 'rule', values: rules } });
    return result.violations.map((v) => v.id + ': ' + v.nodes.length + ' node(s), ' + v.nodes.slice(0, 2).map((n) => n.target.join(' ')).join(' | '));
  });
}

describe('dragging a probe in the editor’s 3D view', () => {
  const turnSvg = '#bench-editor figure.turn svg';
  const turned = (page) => page.$$eval('#bench-editor figure.turn circle.probe', (all) => all.map((c) => c.dataset.i + ' ' + c.getAttribute('cx') + ' ' + c.getAttribute('cy')).sort());
  async function turnMarker(page, i) {
    const box = await (await page.$(`${turnSvg} circle.probe[data-i="${i}"]`)).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }
  const probeCells = async (page, i) => (await cells(page)).slice(4 * i, 4 * i + 4);
  async function drag(page, from, by) {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + by.x, from.y + by.y, { steps: 8 });
    await page.mouse.up();
  }

  it('moves it in the plane of the screen through it, snapped, as one edit; a drag elsewhere turns the view', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 7);  // DRIFT: no two probes share a plane
      await page.$eval(turnSvg, (svg) => svg.scrollIntoView({ block: 'center' }));
      const before = await cells(page);
      // Probe 5 is drawn apart from the others. Straight across the screen:
      // the probe is drawn where the pointer goes, and z (the turned view's
      // across has none of it) stays.
      const at = await turnMarker(page, 4);
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(at.x + 40, at.y, { steps: 8 });
      const now = await turnMarker(page, 4);
      assert.ok(Math.abs(now.x - at.x - 40) < 1.5 && Math.abs(now.y - at.y) < 1.5, `drawn at ${now.x - at.x}, ${now.y - at.y} from its start, not 40, 0`);
      await page.mouse.up();
      await page.waitForFunction((x) => document.querySelector('#bench-editor [data-key="cell-4-0"]').value !== x, {}, before[16]);
      await page.waitForSelector('#bench-editor:not([data-drawing])');
      const moved = await probeCells(page, 4);
      assert.notEqual(moved[1], before[17], 'y did not move');
      assert.deepEqual(moved.slice(2), before.slice(18, 20), 'z or the range moved');
      assert.deepEqual((await cells(page)).filter((v, k) => k < 16 || k >= 20), before.filter((v, k) => k < 16 || k >= 20), 'another probe moved');
      // One edit: one undo brings all of it back.
      await page.click('#bench-undo');
      await page.waitForFunction((x) => document.querySelector('#bench-editor [data-key="cell-4-0"]').value === x, {}, before[16]);
      assert.deepEqual(await cells(page), before);
      assert.equal(await canRedo(page), true);
      // Up the screen with a step of 1,000 km: every axis the movement goes
      // along snaps to it.
      await page.select('#bench-step', '1000000');
      await drag(page, await turnMarker(page, 4), { x: 0, y: -40 });
      await page.waitForFunction((x) => document.querySelector('#bench-editor [data-key="cell-4-2"]').value !== x, {}, before[18]);
      const snapped = (await probeCells(page, 4)).map(Number);
      for (const k of [0, 1, 2]) assert.ok(Number.isInteger(snapped[k] / 1e6), `axis ${'xyz'[k]} at ${snapped[k]}, not on the step`);
      assert.ok(snapped[2] > Number(before[18]), 'dragged up, z went down');
      assert.equal(await canRedo(page), false);
      // A press on a probe with no real movement chooses it and changes nothing.
      const chosen = await cells(page);
      await drag(page, await turnMarker(page, 3), { x: 1, y: 1 });
      await new Promise((r) => setTimeout(r, 200));
      assert.deepEqual(await cells(page), chosen, 'a click moved the probe');
      assert.match(await page.$eval('#bench-editor .readout', (e) => e.textContent), /^probe 4: /);
      // A drag from a corner of the drawing, away from every probe, turns the view.
      const start = await turned(page);
      const corner = await page.$eval(turnSvg, (svg) => {
        const point = svg.createSVGPoint();
        point.x = 46;
        point.y = 12;
        const at = point.matrixTransform(svg.getScreenCTM());
        return { x: at.x, y: at.y };
      });
      await drag(page, corner, { x: 40, y: 0 });
      await new Promise((r) => setTimeout(r, 200));
      assert.notDeepEqual(await turned(page), start, 'the view did not turn');
      assert.deepEqual(await cells(page), chosen, 'turning the view moved a probe');
    });
  });

  it('above 500 probes, follows the pointer before the release, in a projection and in the 3D view, each drag one edit', async () => {
    // 599 probes on a line along x and one apart from it, up in y and z.
    const probes = [];
    for (let k = 0; k < 599; ++k) probes.push({ x: k * 1000 + 0.5, y: 0.5, z: 0.5, range: 1000.0 });
    probes.push({ x: 300000.5, y: 300000.5, z: 300000.5, range: 1000.0 });
    const text = packageOf([{ id: 1, name: 'Many', probes }]);
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await page.$eval('#bench-text', (e, t) => { e.value = t; }, text);
      await page.click('#bench-paste');
      await page.waitForSelector('#bench-editor .views');
      await page.$eval('#bench-text', (e) => { e.value = ''; });
      await page.$eval('#bench-editor .views', (views) => views.scrollIntoView({ block: 'center' }));
      // The lone probe chosen with the End key: the ring marks it in every
      // drawing (with the pointer away, pointing at no other).
      await page.mouse.move(0, 0);
      await page.$eval('#bench-editor figure.projection[data-axes="xy"] svg', (svg) => svg.focus());
      await page.keyboard.press('End');
      const ring = (figure) => page.$eval(`#bench-editor ${figure} svg`, (svg) => {
        const c = svg.querySelector('circle.cursor');
        const point = svg.createSVGPoint();
        point.x = Number(c.getAttribute('cx'));
        point.y = Number(c.getAttribute('cy'));
        const at = point.matrixTransform(svg.getScreenCTM());
        return { x: at.x, y: at.y, ux: point.x, uy: point.y };
      });
      const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // In the x–y drawing the markers are on a canvas: it shows the probe
      // where the pointer is, and no longer where it was.
      const xy = 'figure.projection[data-axes="xy"]';
      const from = await ring(xy);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x + 30, from.y, { steps: 6 });
      await frames();
      const to = await ring(xy);
      assert.ok(to.ux - from.ux > 10, 'the ring stayed');
      const painted = await page.$eval(`#bench-editor ${xy} canvas`, (canvas, spots) => spots.map(([x, y]) => {
        const data = canvas.getContext('2d').getImageData(Math.round(2 * x) - 1, Math.round(2 * y) - 1, 3, 3).data;
        return data.some((v, k) => k % 4 === 3 && v > 0);
      }), [[from.ux, from.uy], [to.ux, to.uy]]);
      assert.deepEqual(painted, [false, true], 'painted where it was, where it is');
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-599-0"]')?.value !== '300000.5');
      assert.equal(await page.$eval('#bench-editor [data-key="cell-599-1"]', (e) => e.value), '300000.5');
      // In the 3D view only some probes are drawn: the dragged one is drawn over them as it goes.
      const start = await ring('figure.turn');
      await page.mouse.move(start.x, start.y);
      await page.mouse.down();
      await page.mouse.move(start.x + 30, start.y, { steps: 6 });
      const end = await ring('figure.turn');
      const shown = await page.$$eval(`${turnSvg} circle.probe[data-i="599"]`, (all) => all.map((c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy'))]));
      assert.equal(shown.length, 1, 'the dragged probe is not drawn');
      assert.ok(end.ux - start.ux > 10 && Math.hypot(shown[0][0] - end.ux, shown[0][1] - end.uy) < 0.01, `drawn at ${shown[0]}, the ring at ${end.ux}, ${end.uy}`);
      await page.mouse.up();
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-599-1"]')?.value !== '300000.5');
      assert.equal(await page.$eval('#bench-editor [data-key="cell-599-2"]', (e) => e.value), '300000.5', 'straight across, z moved');
      // Two drags, two edits.
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-599-1"]')?.value === '300000.5');
      assert.notEqual(await page.$eval('#bench-editor [data-key="cell-599-0"]', (e) => e.value), '300000.5');
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-599-0"]')?.value === '300000.5');
    });
  });
});

describe('accessibility with every rule set on', () => {
  for (const dark of [false, true]) {
    it('finds nothing on the workbench with an account open' + (dark ? ', dark' : ''), async () => {
      await withPreview({ dark, height: 1400 }, async ({ page }) => {
        await chooseFile(page, 'file-account', path.join(root, 'examples/settings_Default/core_user_12345678.dat'));
        await builtinOpen(page);
        await page.waitForSelector('#outcome [data-command="replace"] li');
        await gather(page, 0);
        await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
        assert.deepEqual(await violations(page), []);
      });
    });
  }
});

describe('the page on a phone and on a wide screen', () => {
  // What of the page (outside the drawings, which clip what they hold)
  // reaches past the right edge of a screen `width` px wide.
  const pastTheEdge = (page) => page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const past = [];
    for (const e of document.body.querySelectorAll('*')) {
      if (e.closest('svg') && e.tagName !== 'svg') continue;
      const box = e.getBoundingClientRect();
      if (box.width > 0 && (box.width > width + 0.5 || box.right > width + 0.5)) {
        past.push(e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.getAttribute('class') ? '.' + e.getAttribute('class').split(' ')[0] : '') +
                  ' ' + Math.round(box.width) + ' px at ' + Math.round(box.left));
      }
    }
    return { past: past.slice(0, 6), scroll: document.documentElement.scrollWidth - width };
  });

  for (const dark of [false, true]) {
    it('at 390 px fits the screen, each probe’s numbers shown and typed into without scrolling sideways' + (dark ? ', dark' : ''), async () => {
      await withPreview({ width: 390, height: 844, dark }, async ({ page }) => {
        await chooseFile(page, 'file-account', path.join(root, 'examples/settings_Default/core_user_12345678.dat'));
        await builtinOpen(page);
        await page.waitForSelector('#outcome [data-command="replace"] li');
        await gather(page, 0);
        await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
        await page.waitForSelector('#column-a .formation[data-index="0"] table.probes');
        assert.deepEqual(await pastTheEdge(page), { past: [], scroll: 0 });
        // Each field, reached with Tab from the first (the page scrolling up
        // and down only), is whole on the screen and what a tap there reaches:
        // the line about the probe pointed at, kept at the foot of the
        // screen, never covers it.
        await page.click('#bench-editor [data-key="cell-0-0"]');
        const fields = [];
        for (let n = 0; n < 32; ++n) {
          if (n) await page.keyboard.press('Tab');
          fields.push(await page.evaluate(() => {
            const input = document.activeElement;
            const box = input.getBoundingClientRect();
            const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
            return { key: input.dataset.key, left: box.left, right: box.right, reached: hit === input, sideways: window.scrollX };
          }));
        }
        assert.deepEqual(fields.map((f) => f.key), Array.from({ length: 32 }, (_, n) => `cell-${n >> 2}-${n % 4}`));
        for (const field of fields) {
          assert.ok(field.left >= 0 && field.right <= 390 && field.reached && field.sideways === 0, JSON.stringify(field));
        }
        // One number of each probe typed, each of x, y, z and range twice.
        for (let i = 0; i < 8; ++i) {
          const key = `cell-${i}-${i % 4}`;
          await typeInto(page, `#bench-editor [data-key="${key}"]`, String(1000 + i));
          await page.waitForFunction((k, v) => document.querySelector(`#bench-editor [data-key="${k}"]`).value === v, {}, key, (1000 + i) + '.0');
        }
        assert.deepEqual(await pastTheEdge(page), { past: [], scroll: 0 }, 'after the edits');
        assert.deepEqual(await violations(page), []);
      });
    });
  }

  for (const dark of [false, true]) {
    it('at 2,560 px draws large, and a drag there moves the probe dragged by the pointer’s movement' + (dark ? ', dark' : ''), async () => {
      await withPreview({ width: 2560, height: 1400, dark }, async ({ page }) => {
        await builtinOpen(page);
        await gather(page, 0);
        const widths = (selector) => page.$$eval(selector, (all) => all.map((s) => Math.round(s.getBoundingClientRect().width)));
        const editor = await widths('#bench-editor figure .plot-box > svg');
        assert.ok(editor.length === 5 && editor.every((w) => w >= 500), 'the editor’s drawings: ' + editor.join(', ') + ' px');
        const cards = await widths('#column-a .formation[data-index="0"] figure .plot-box > svg');
        assert.ok(cards.length === 5 && cards.every((w) => w >= 400), 'a card’s drawings: ' + cards.join(', ') + ' px');
        assert.deepEqual(await pastTheEdge(page), { past: [], scroll: 0 });
        // A click on probe 4 (at x 5,043.7 km) in the x–z drawing chooses it.
        const fourth = await markerCentre(page, 'xz', 3);
        await page.mouse.click(fourth.x, fourth.y);
        assert.match(await page.$eval('#bench-editor .readout', (e) => e.textContent), /^probe 4: /);
        // Probe 2, grabbed 5 px off its centre and dragged 80 px left and 40 px
        // down in the x–y drawing, moves by that much; nothing else moves.
        const before = (await cells(page)).map(Number);
        const perPixel = await metresPerPixel(page, 'xy');
        const at = await markerCentre(page, 'xy', 1);
        await page.mouse.move(at.x + 5, at.y);
        await page.mouse.down();
        await page.mouse.move(at.x - 75, at.y + 40, { steps: 8 });
        await page.mouse.up();
        await page.waitForFunction(() => document.querySelector('#bench-editor [data-key="cell-1-0"]').value !== '0.0');
        const after = (await cells(page)).map(Number);
        assert.ok(Math.abs(after[4] - before[4] + 80 * perPixel) < 1.5 * perPixel, `x moved ${after[4] - before[4]}, not about ${-80 * perPixel}`);
        assert.ok(Math.abs(after[5] - before[5] + 40 * perPixel) < 1.5 * perPixel, `y moved ${after[5] - before[5]}, not about ${-40 * perPixel}`);
        assert.deepEqual(after.filter((_, k) => k !== 4 && k !== 5), before.filter((_, k) => k !== 4 && k !== 5));
        assert.deepEqual(await violations(page), []);
      });
    });
  }

  it('at 2,560 px draws the markers of a formation of many probes as sharp as the screen shows them, and points at the probe under the pointer', async () => {
    const file = largePackage('six-hundred.json', 1, 600);
    await withPreview({ width: 2560, height: 1400 }, async ({ page }) => {
      await chooseFile(page, 'file-a', file);
      const canvas = '#column-a .formation[data-index="0"] figure.projection[data-axes="xy"] canvas.markers';
      await page.waitForSelector(canvas);
      // The markers are drawn in the next frame.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const sizes = await page.$eval(canvas, (c) => ({ pixels: c.width, shown: c.getBoundingClientRect().width * devicePixelRatio }));
      assert.ok(sizes.shown >= 400 && sizes.pixels >= sizes.shown, JSON.stringify(sizes));
      // Probe 600 lies at (599,000.5, -599.25) m, the right end of the
      // row: the pointer a little to its right points at it.
      const at = await page.$eval(canvas.replace('canvas.markers', 'svg'), (svg) => {
        const half = Number(svg.dataset.half);
        const point = svg.createSVGPoint();
        point.x = 42 + 82 + (599000.5 / half) * 82 + 2;
        point.y = 8 + 82 + (599.25 / half) * 82;
        const screen = point.matrixTransform(svg.getScreenCTM());
        return { x: screen.x, y: screen.y };
      });
      await page.mouse.move(at.x, at.y);
      await page.waitForFunction(() => /^probe 600: /.test(document.querySelector('#column-a .formation[data-index="0"] .readout').textContent));
    });
  });

  it('draws larger than the cards do', async () => {
    await withPreview({ width: 2560, height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      const widths = await page.$$eval('#bench-editor figure.projection svg', (all) => all.map((s) => s.getBoundingClientRect().width));
      const card = await page.$eval('#column-a figure.projection svg', (s) => s.getBoundingClientRect().width);
      assert.ok(widths.every((w) => w >= 400), widths.join(', ') + ' px beside cards of ' + card + ' px');
    });
  });
});

describe('the outcome of the work in the open account, live while making', () => {
  const account = path.join(root, 'examples/settings_Default/core_user_12345678.dat');
  // What the tool's command leaves of `text` in a copy of the account (as
  // `list` shows it), or its message refusing it; `env` for its clock.
  function toolLeaves(command, text, env = {}) {
    const target = path.join(fs.mkdtempSync(path.join(work, 'tool-')), path.basename(account));
    fs.copyFileSync(account, target);
    const result = spawnSync(tool, [command, writeFixture('work-' + Math.random().toString(36).slice(2) + '.json', text), target],
                             { encoding: 'utf8', input: '', env: { ...process.env, ...env } });
    if (result.status !== 0) return { lines: /^\nERROR: (.*)\n$/s.exec(result.stderr)[1], target };
    const listed = spawnSync(tool, ['list', target], { encoding: 'utf8', input: '' });
    return { lines: listed.stdout.split('\n').filter((l) => l !== '').slice(1), target };
  }
  const settled = (page) => page.waitForSelector('#bench-outcome:not([data-pending])');
  async function workOutcome(page, command) {
    await settled(page);
    return page.$eval(`#bench-outcome [data-command="${command}"]`, (section) => {
      const refused = section.querySelector('.refused');
      if (refused) return refused.textContent;
      return [...section.querySelectorAll('.outcome-formations li')].map((li) => li.querySelector('.name').textContent +
        '\t' + / (\d+ probe\(s\))/.exec(li.textContent)[1]);
    });
  }
  const skipped = (page) => page.$$eval('#bench-outcome [data-command="apply"] .outcome-skipped li',
                                        (items) => items.map((li) => [li.dataset.reason, li.querySelector('button') ? li.querySelector('button').textContent : null]));
  async function sameAsTool(page, label) {
    const text = await saveBench(page, 'work');
    for (const command of ['apply', 'replace']) {
      assert.deepEqual(await workOutcome(page, command), toolLeaves(command, text).lines, label + ': ' + command);
    }
  }

  it('says at every edit what apply and replace would do, as the tool does, and mends what apply skips', async () => {
    await withPreview({ height: 1400 }, async ({ page }) => {
      await chooseFile(page, 'file-account', account);
      await page.waitForFunction(() => /formation\(s\)$/.test(document.getElementById('status-account').textContent));
      await builtinOpen(page);
      // Combat: a name the account has.
      await gather(page, 6);
      await gather(page, 0);
      await sameAsTool(page, 'two formations');
      assert.deepEqual(await skipped(page), [['name-in-account', 'Rename to Combat (2)']]);
      // A name equal to the account's but for letter case, and an id the
      // other formation has.
      await page.click('#bench-list [data-key="name-1"]', { clickCount: 3 });
      await page.keyboard.type('wide SWEEP');
      await page.keyboard.press('Tab');
      const firstId = await page.$eval('#bench-list [data-key="id-0"]', (e) => e.value);
      await page.click('#bench-list [data-key="id-1"]', { clickCount: 3 });
      await page.keyboard.type(firstId);
      await page.keyboard.press('Tab');
      await sameAsTool(page, 'a taken name and a repeated id');
      assert.deepEqual(await skipped(page), [['name-in-account', 'Rename to Combat (2)'], ['name-in-account', 'Rename to wide SWEEP (2)']]);
      assert.match(await page.$eval('#bench-outcome [data-command="replace"] .outcome-skipped li', (e) => e.textContent),
                   /formation 2 of the package has the same id and takes its place/);
      assert.match(await page.$eval('#bench-warnings', (e) => e.textContent), /Ids used more than once.*formation 2 \(id /);
      // The mends: each rename, then the ids renumbered.
      await page.click('#bench-outcome [data-key="rename-0"]');
      await settled(page);
      await page.click('#bench-outcome [data-key="rename-1"]');
      await settled(page);
      assert.deepEqual((await benchList(page)).map((f) => f.name), ['Combat (2)', 'wide SWEEP (2)']);
      await page.click('#bench-warnings [data-key="renumber"]');
      await settled(page);
      const ids = (await benchList(page)).map((f) => f.id);
      assert.notEqual(ids[0], ids[1]);
      assert.doesNotMatch(await page.$eval('#bench-warnings', (e) => e.textContent), /Ids used more than once/);
      assert.deepEqual(await skipped(page), []);
      await sameAsTool(page, 'mended');
      // Eleven custom formations: apply refuses, as the tool does.
      for (const index of [1, 2, 3, 4, 5]) await gather(page, index);
      await sameAsTool(page, 'ten in all');
      await gather(page, 7);
      assert.match(await workOutcome(page, 'apply'), /would contain 11 custom formations/);
      await sameAsTool(page, 'eleven');
    });
  });

  it('saves the account file straight from the work, byte for byte as the tool leaves it at the same second', async () => {
    const clock = path.join(work, 'clock');
    fs.writeFileSync(clock + '.c', '#define _GNU_SOURCE\n#include <stdlib.h>\n#include <time.h>\n' +
      'int clock_gettime(clockid_t id, struct timespec* t) {\n  (void)id;\n' +
      '  t->tv_sec = atoll(getenv("QPF_TEST_SECONDS"));\n  t->tv_nsec = 0;\n  return 0;\n}\n');
    assert.equal(spawnSync('cc', ['-shared', '-fPIC', '-o', clock + '.so', clock + '.c']).status, 0);
    await withPreview({ height: 1400 }, async ({ page }) => {
      await chooseFile(page, 'file-account', account);
      await page.waitForFunction(() => /formation\(s\)$/.test(document.getElementById('status-account').textContent));
      await builtinOpen(page);
      await gather(page, 6);
      await gather(page, 2);
      const text = await saveBench(page, 'work');
      for (const command of ['apply', 'replace']) {
        let saved = null;
        let second = null;
        for (let attempt = 0; attempt < 5 && saved === null; ++attempt) {
          const folder = fs.mkdtempSync(path.join(work, 'account-download-'));
          await browser.defaultBrowserContext().setDownloadBehavior({ policy: 'allow', downloadPath: folder });
          await settled(page);
          const before = Math.floor(Date.now() / 1000);
          await page.click(`#bench-outcome [data-key="save-account-${command}"]`);
          const file = path.join(folder, path.basename(account));
          for (let i = 0; i < 100 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 20));
          const after = Math.floor(Date.now() / 1000);
          if (before === after && fs.existsSync(file)) [saved, second] = [fs.readFileSync(file), before];
        }
        assert.ok(saved, 'no download within one second');
        const { target } = toolLeaves(command, text, { LD_PRELOAD: clock + '.so', QPF_TEST_SECONDS: String(second),
                                                       ASAN_OPTIONS: 'verify_asan_link_order=0:detect_leaks=0' });
        assert.ok(saved.equals(fs.readFileSync(target)), command + ': the page saved other bytes than the tool');
      }
      // "Update my formation": apply puts the work's formation in the place
      // of the account's of its name, in the saved file too.
      await page.click('#bench-list [data-key="name-1"]', { clickCount: 3 });
      await page.keyboard.type('PINPOINT');
      await page.keyboard.press('Tab');
      await settled(page);
      await page.click('#bench-outcome [data-key="update-1"]');
      await settled(page);
      const left = await workOutcome(page, 'apply');
      assert.deepEqual(left, ['Wide sweep\t8 probe(s)', 'PINPOINT\t8 probe(s)', 'Combat\t8 probe(s)']);
      assert.match(await page.$eval('#bench-outcome [data-command="apply"] li[data-origin="package"]', (e) => e.textContent),
                   /id 3 — from the package \(formation 2\), in the place of the account’s formation of this name Do not update$/);
      const folder = fs.mkdtempSync(path.join(work, 'account-download-'));
      await browser.defaultBrowserContext().setDownloadBehavior({ policy: 'allow', downloadPath: folder });
      await page.click('#bench-outcome [data-key="save-account-apply"]');
      const file = path.join(folder, path.basename(account));
      for (let i = 0; i < 100 && !fs.existsSync(file); ++i) await new Promise((r) => setTimeout(r, 20));
      const listed = spawnSync(tool, ['list', file], { encoding: 'utf8', input: '' });
      assert.deepEqual(listed.stdout.split('\n').filter((l) => l !== '').slice(1), left);
      // And back: the formation is skipped again.
      await page.click('#bench-outcome [data-key="keep-apart-1"]');
      await settled(page);
      assert.deepEqual(await workOutcome(page, 'apply'), ['Wide sweep\t8 probe(s)', 'Pinpoint\t4 probe(s)', 'Combat\t8 probe(s)']);
    });
  });
});

describe('work that survives closing the page', () => {
  // The browser drops a write still under way when its page closes: the
  // page says when every edit is stored, and the test closes only then.
  const stored = (page) => page.waitForSelector('#bench-kept:not([data-keeping])');
  it('comes back when the page is opened again, says so, and is forgotten on request', async () => {
    let made;
    await withPreview({ height: 1400 }, async ({ page }) => {
      await builtinOpen(page);
      await gather(page, 0);
      await gather(page, 3);
      await page.click('#bench-list [data-key="name-1"]', { clickCount: 3 });
      await page.keyboard.type('Kept across closing');
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.querySelector('#bench-status').textContent.includes('renamed'));
      made = { list: await benchList(page), cells: await cells(page) };
      await page.waitForSelector('#bench-editor:not([data-drawing])');
      await stored(page);
    });
    await withPreview({ height: 1400, keptWork: true }, async ({ page }) => {
      await page.waitForSelector('#bench-restored:not([hidden])');
      assert.match(await page.$eval('#bench-restored', (e) => e.textContent),
                   /^Your work from .* was kept by this browser and is back: 2 formation\(s\), not saved as a package yet\. Forget this work$/);
      await page.waitForSelector('#bench-editor .views');
      assert.deepEqual(await benchList(page), made.list);
      assert.deepEqual(await cells(page), made.cells);
      // A reload keeps it too (closing still asks while the work is not
      // saved as a package: a private window forgets what it kept).
      page.on('dialog', (dialog) => dialog.accept());
      await stored(page);
      await page.reload();
      await page.waitForSelector('#bench-restored:not([hidden])');
      assert.deepEqual(await benchList(page), made.list);
      // Forgotten: the workbench empties, Undo brings it back, and once
      // forgotten again a page opened afresh finds nothing.
      const forgotten = () => page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 0 &&
        /^Work forgotten \(2 formation\(s\)\); this browser no longer keeps it\. Undo brings it back/.test(document.querySelector('#bench-status').textContent));
      await page.click('#bench-restored [data-key="forget"]');
      await forgotten();
      assert.equal(await page.$eval('#bench-restored', (e) => e.hidden), true);
      await page.click('#bench-undo');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 2);
      await stored(page);
      await page.reload();
      await page.waitForSelector('#bench-restored:not([hidden])');
      // After an edit the line no longer tells of the work as it was found.
      await page.waitForSelector('#bench-editor .views');
      await typeInto(page, '#bench-list [data-key="name-0"]', 'Edited after', 'Enter');
      await page.waitForFunction(() => document.querySelector('#bench-status').textContent.includes('renamed'));
      assert.equal(await page.$eval('#bench-restored', (e) => e.textContent), 'Your work is kept by this browser as you go. Forget this work');
      await page.click('#bench-restored [data-key="forget"]');
      await forgotten();
    });
    await withPreview({ keptWork: true }, async ({ page }) => {
      await builtinOpen(page);
      assert.equal(await page.$eval('#bench-restored', (e) => e.hidden), true);
      assert.deepEqual(await benchList(page), []);
    });
  });

  it('keeps undo steps within a bounded memory, dropping the oldest first', async () => {
    // Forty formations of 2,500 probes: each step's copy of the work is
    // several megabytes, so a dozen of them pass the bound.
    const probes = Array.from({ length: 2500 }, (_, i) => ({ x: i * 1000.5, y: -i, z: 7, range: 1e9 }));
    const text = JSON.stringify({ format: 'vorn-probe-formations', version: 1, formations: Array.from({ length: 40 }, (_, i) => ({ id: i + 1, name: 'F' + i, probes })) });
    await withPreview({ height: 1400 }, async ({ page }) => {
      await page.$eval('#bench-text', (e, t) => { e.value = t; }, text);
      await page.$$eval('#bench details summary', (all) => all.forEach((d) => d.click()));
      await page.click('#bench-paste');
      await page.waitForFunction(() => document.querySelectorAll('#bench-list .bench-item').length === 40, { timeout: 120000 });
      // The text box emptied, as a player would after pasting (a box of
      // megabytes slows every drawing of the page).
      await page.$eval('#bench-text', (e) => { e.value = ''; });
      const renames = 12;
      for (let n = 1; n <= renames; ++n) {
        await page.click('#bench-list [data-key="name-0"]', { clickCount: 3 });
        await page.keyboard.type('name ' + n);
        await page.keyboard.press('Tab');
        await page.waitForFunction((t) => document.querySelector('#bench-list [data-key="name-0"]').value === t, { timeout: 120000 }, 'name ' + n);
      }
      let undone = 0;
      while (await canUndo(page)) {
        await page.click('#bench-undo');
        ++undone;
        assert.ok(undone <= renames + 1, 'more undo steps than edits');
      }
      assert.ok(undone < renames, undone + ' of ' + renames + ' steps kept: the history is not bounded');
      assert.ok(undone >= 2, 'only ' + undone + ' step(s) kept');
      // The steps kept are the latest: undoing them all leaves the name of
      // the last step dropped.
      assert.equal((await benchList(page))[0].name, 'name ' + (renames - undone));
    });
  });
});
