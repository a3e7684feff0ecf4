// ---- The workbench: making a package --------------------------------------
// Formations gathered from any open file, edited here, and saved with the
// tool's own package writer. Every edit goes through `change`, which makes
// it a step of the history and draws the workbench again.
// A number of metres as a player types it: decimal only ("0x10", "5,000"
// and "Infinity" are not numbers of metres), and finite.
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;
function metres(text) {
  const value = DECIMAL.test(text) ? Number(text) : NaN;
  return Number.isFinite(value) ? value : null;
}

// What was typed in a field of the workbench and not taken yet (no Tab or
// Enter): taken before anything else is done with the work, so that a
// save, an undo or closing the page never loses it.
const typed = new Map();  // field -> take()
function commitTyped() {
  for (const take of [...typed.values()]) take();
}
// `take(focusKey)` takes the field's text into the work (or refuses it);
// Enter takes it and keeps the focus in the field, leaving it takes it
// and gives the focus to where it went, so that the workbench, drawn
// again, neither takes the focus back nor moves what is under the pointer.
function typedField(input, take) {
  input.dataset.typed = 'true';
  const run = (focusKey) => {
    if (!typed.has(input)) return;
    typed.delete(input);
    take(focusKey);
  };
  input.addEventListener('input', () => typed.set(input, () => run(null)));
  input.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    run(input.dataset.key);
  });
  input.addEventListener('blur', (e) => run((e.relatedTarget && e.relatedTarget.dataset && e.relatedTarget.dataset.key) || null));
}

// What is being typed in a field drawn again (the same field of the same
// formation) goes on in the new one, with its caret.
function carryTyping(scope) {
  const input = document.activeElement;
  if (!(input && input.matches && input.matches('#bench input[data-typed]'))) return () => {};
  const { value, selectionStart, selectionEnd } = input;
  const take = typed.get(input);
  const pending = Boolean(take);
  const key = input.dataset.key;
  // Taken out of what is waiting, so that the field's blur as it is
  // removed does not take it into the work halfway.
  typed.delete(input);
  const carry = (now) => {
    const again = document.querySelector('#bench input[data-typed][data-key="' + CSS.escape(key) + '"]');
    if (!again || again === input || (pending && now !== scope)) {
      // Not drawn again: it waits as before. Drawn again for something
      // else: taken into the work as it stands.
      if (pending) {
        typed.set(input, take);
        if (again !== input) take();
      }
      return;
    }
    if (pending) {
      again.value = value;
      again.dispatchEvent(new Event('input'));
    }
    again.focus({ preventScroll: true });
    // All of it chosen stays all of it (the field may now show the number
    // as the tool writes it).
    const whole = !pending && selectionStart === 0 && selectionEnd === value.length;
    if (whole) again.select();
    else again.setSelectionRange(selectionStart, selectionEnd);
  };
  carry.waiting = pending ? input : null;
  return carry;
}

// An edit of the work, as one step of the history, drawn and announced.
// `said` says what it did (a function: worked out after it).
function change(edit, focusKey, said) {
  commitTyped();
  clearStaleLines();
  const done = recordEdit(edit, said);
  renderBench(focusKey);
  announce(done + '.');
}

function undo(redo, focusKey) {
  commitTyped();
  const said = stepBack(redo);
  if (said === null) return;
  clearStaleLines();
  renderBench(focusKey || (redo ? 'redo' : 'undo'));
  announce((redo ? 'Redone: ' : 'Undone: ') + said + '.');
}

// Ctrl+Z in a field of the work (a name, an id, a cell). With text typed
// there and not taken yet, it is that typing that is undone, all of it
// at once: the text is taken as an edit and the edit undone, so that the
// field shows the work's value again and Redo brings the text back. With
// nothing typed, it is the work's last edit, as anywhere else on the
// page. The focus stays in the field.
function undoInField(field, redo) {
  const key = field.dataset.key;
  if (!typed.has(field)) {
    undo(redo, key);
    return;
  }
  if (redo) return;  // typing not taken has nothing to redo
  const steps = bench.history.length;
  const future = bench.future;
  typed.get(field)();
  if (bench.history.length > steps) {
    undo(false, key);
    return;
  }
  // Taken as no edit (the same value) or refused: the field shows the
  // work's value again, and whatever Redo held is kept.
  bench.future = future;
  renderBench(key);
  announce('Typing in the field undone; it shows what the work holds again.');
}

// Lines about an earlier state of the work (what a paste or a shape added,
// or was refused, the work found kept by the browser) are cleared or
// brought up to date at the next edit, undo or redo.
function clearStaleLines() {
  for (const id of ['bench-text-message', 'shape-message']) {
    const line = document.getElementById(id);
    if (pageState.reads.paste && id === 'bench-text-message') continue;  // a paste under way says how far it got
    line.textContent = '';
    line.classList.remove('error');
  }
  const restored = document.getElementById('bench-restored');
  if (!restored.hidden && restored.firstChild && restored.firstChild.matches('span.restored-note')) {
    restored.firstChild.textContent = 'Your work is kept by this browser as you go. ';
  }
}

// Takes formation `index` of `slot` (its probes as the numbers they are).
async function gather(slot, index, button) {
  const source = slots[slot].formations[index];
  const texts = await probesOf(slot, index);
  if (!Array.isArray(texts)) return;
  change(() => workAdd([{ id: source.id, name: source.name, probes: texts.map((p) => p.map(Number)) }]), null, () => quoted(source.name) + ' added to the new package (' + bench.formations.length + ' formation(s))');
  if (button) button.focus();
}

function announce(text) {
  document.getElementById('bench-status').textContent = text;
}

// The page's description of the formations for the tool's writer.
function described(formations) {
  const encoder = new TextEncoder();
  const names = formations.map((f) => encoder.encode(f.name));
  let size = 4;
  formations.forEach((f, i) => { size += 16 + names[i].length + 32 * f.probes.length; });
  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  let at = 0;
  view.setUint32(at, formations.length, true); at += 4;
  formations.forEach((f, i) => {
    view.setBigInt64(at, BigInt(f.id), true); at += 8;
    view.setUint32(at, names[i].length, true); at += 4;
    bytes.set(names[i], at); at += names[i].length;
    view.setUint32(at, f.probes.length, true); at += 4;
    for (const p of f.probes) for (const v of p) { view.setFloat64(at, v, true); at += 8; }
  });
  return bytes;
}

// The package text of `formations` ({ text }), or why there is none ({ error }).
async function packageText(formations) {
  const unwritable = notFinite(formations);
  if (unwritable) return { error: unwritable };
  if (pageState.restarting) await pageState.restarting;
  const answer = await pageState.engine.call('write', { bytes: described(formations) });
  if (answer.text !== undefined) return answer;
  return { error: answer.error || 'the page’s reader was restarted; try again.' };
}

// A package holds finite numbers only: the first value that is not, said.
function notFinite(formations) {
  for (const [f, formation] of formations.entries()) {
    for (const [i, probe] of formation.probes.entries()) {
      const k = probe.findIndex((v) => !Number.isFinite(v));
      if (k >= 0) {
        return 'formation ' + (f + 1) + ' (' + quoted(formation.name) + '), probe ' + (i + 1) + ': its ' + ['x', 'y', 'z', 'range'][k] +
          ' is not a finite number; give it one in the table first.';
      }
    }
  }
  return null;
}

async function save() {
  commitTyped();
  const written = await packageText(bench.formations);
  if (written.error) {
    announce('Not saved: ' + written.error);
    return;
  }
  const text = written.text;
  const link = document.getElementById('bench-download');
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  link.download = (document.getElementById('bench-file').value.trim() || 'formations') .replace(/[\\/:*?"<>|]/g, '_') + '.json';
  link.click();
  workMarkSaved();
  keepWork();
  announce('Saved as ' + link.download + ' (' + bench.formations.length + ' formation(s)), written by the tool’s own package writer.');
  renderBenchHead();
}

async function copyFormation(index) {
  commitTyped();
  const written = await packageText([bench.formations[index]]);
  if (written.error) {
    announce('Not copied: ' + written.error);
    return;
  }
  const text = written.text;
  const area = document.getElementById('bench-text');
  area.value = text;
  area.select();
  let copied = false;
  try {
    await navigator.clipboard.writeText(text);
    copied = true;
  } catch (fault) {
    copied = document.execCommand && document.execCommand('copy');
  }
  announce(copied ? quoted(bench.formations[index].name) + ' copied as package text.'
                  : 'The package text of ' + quoted(bench.formations[index].name) + ' is in the box below, selected: copy it from there.');
}

// Formations from package text in the box, read by the tool's own reader.
// Text pasted from a chat often carries more than the package: a line
// around it, ``` fences, quotes made curly, non-breaking spaces, or one
// formation copied out of a package. The readings to try, each with what
// it changed, the text as it is first.
function readings(text) {
  const tries = [{ value: text, changes: [] }];
  let body = text;
  const changes = [];
  const fenced = /```[^\n]*\n([\s\S]*?)```/.exec(body);
  if (fenced) {
    body = fenced[1];
    changes.push('took the text between the ``` fences');
  }
  const start = body.indexOf('{');
  const end = body.lastIndexOf('}');
  if (start >= 0 && end > start && (body.slice(0, start).trim() || body.slice(end + 1).trim())) {
    body = body.slice(start, end + 1);
    changes.push('left out the text before and after the braces');
  }
  const add = (value, more) => tries.push({ value, changes: changes.concat(more) });
  if (changes.length) add(body, []);
  const straight = [];
  let plain = body;
  if (/[“”„‟″]/.test(plain)) {
    plain = plain.replace(/[“”„‟″]/g, '"');
    straight.push('turned curly quotes (“ ”) straight');
  }
  if (/\u00a0/.test(plain)) {
    plain = plain.replace(/\u00a0/g, ' ');
    straight.push('turned non-breaking spaces into spaces');
  }
  if (straight.length) add(plain, straight);
  // One formation on its own: read as a package of one.
  if (/"probes"\s*:/.test(plain) && !/"formations"\s*:/.test(plain)) {
    add('{"format": "vorn-probe-formations", "version": 1, "formations": [' + plain + ']}',
        straight.concat('read the one formation as a package of one'));
  }
  return tries;
}

// The text is read in the reader's worker, saying how far it got, with a
// Cancel beside it. The box is emptied as its text is taken (megabytes of
// text left in it slow the page); text that is refused, or whose reading
// is cancelled, is put back to be mended.
// Text this long is not let into the box when pasted (the browser takes
// seconds to lay out a box of megabytes) but read at once.
const LARGE_PASTE = 1000000;
async function pasteFormations(pasted) {
  const area = document.getElementById('bench-text');
  const message = document.getElementById('bench-text-message');
  const say = (text, error) => {
    message.textContent = text;
    message.classList.toggle('error', Boolean(error));
  };
  const large = typeof pasted === 'string';
  if (pageState.reads.paste) {
    if (large) say('Not read: a text is being read already; paste again once it is done, or cancel it.', true);
    return;
  }
  const reading = {};
  beginRead('paste', reading);
  const value = large ? pasted : area.value;
  if (!large) area.value = '';
  // The text back in the box, unless something else was put there since;
  // a large paste is left on the clipboard instead.
  const giveBack = () => {
    if (!large && !area.value) area.value = value;
  };
  reading.giveBack = giveBack;
  reading.large = large;
  say('Reading the ' + (large ? 'pasted ' : '') + 'text (' + value.length.toLocaleString('en-US') + ' characters) as the tool does…');
  document.getElementById('cancel-paste').hidden = false;
  if (pageState.restarting) await pageState.restarting;
  const answer = await pageState.engine.call('pasted', { slot: slotNumber.pasted, value }, (done, total) => {
    if (pageState.reads.paste !== reading || !total) return;
    say('Taking the formations out of the text: ' + done.toLocaleString('en-US') + ' of ' + total.toLocaleString('en-US') + '…');
  });
  if (pageState.reads.paste !== reading) return;  // cancelled
  endRead('paste');
  const cancel = document.getElementById('cancel-paste');
  if (document.activeElement === cancel) document.getElementById('bench-paste').focus();
  cancel.hidden = true;
  if (answer.cancelled || answer.error) giveBack();
  const where = large ? ' The text is still on the clipboard.' : '';
  if (answer.cancelled) {
    say('Not added: the page’s reader was restarted while it read the text; try again.' + where, true);
    return;
  }
  if (answer.fault) await restartEngine(null);
  if (answer.error) {
    say((answer.fault ? 'Not added: ' + answer.error
      : 'Not added: no package or formation was found in the text. As it is, the tool’s reader says: ' + answer.error) + where, true);
    area.focus();
    return;
  }
  const taken = [];
  const { values } = answer;
  let at = 0;
  answer.ids.forEach((id, i) => {
    const probes = [];
    for (let k = 0; k < answer.counts[i]; ++k, at += 4) probes.push([values[at], values[at + 1], values[at + 2], values[at + 3]]);
    taken.push({ id, name: answer.names[i], probes });
  });
  change(() => workAdd(taken), 'paste', taken.length + ' formation(s) added to the new package');
  const changes = answer.changes;
  say(taken.length + ' formation(s) added from the text' +
      (changes.length ? '; to read it, the page ' + listed(changes).replace(/, ([^,]*)$/, ' and $1') + '.' : '.'));
}

// Stops the reading of pasted text; the work and the text stay as they
// were. The reader cannot be stopped halfway: a fresh one reads again the
// files that are open, and reads of files under way are cancelled with it.
async function cancelPaste() {
  const reading = pageState.reads.paste;
  if (!reading) return;
  endRead('paste');
  reading.giveBack();
  const cancel = document.getElementById('cancel-paste');
  if (document.activeElement === cancel) document.getElementById('bench-paste').focus();
  cancel.hidden = true;
  const message = document.getElementById('bench-text-message');
  message.textContent = 'Reading the text cancelled; the work is as it was, and the text is still ' +
    (reading.large ? 'on the clipboard.' : 'in the box.');
  message.classList.remove('error');
  for (const other of Object.keys(pageState.reads)) cancelRead(other);
  await restartEngine(null);
  renderColumns();
  renderWorkOutcome();
}

// The formations the reader has just read into the paste list, added to
// the work as one edit; or { error }.
async function takeRead(answer, focusKey) {
  const taken = [];
  for (let i = 0; i < answer.formations.length; ++i) {
    const texts = await probesOf('paste', i);
    if (!Array.isArray(texts)) return { error: texts.error || 'the page’s reader was restarted; try again.' };
    taken.push({ id: answer.formations[i].id, name: answer.formations[i].name, probes: texts.map((p) => p.map(Number)) });
  }
  change(() => workAdd(taken), focusKey, taken.length + ' formation(s) added to the new package');
  return taken;
}

// Packages dropped on the workbench: their formations added to the work,
// one file after the other, with a line for each.
async function dropOnBench(files) {
  const lines = [];
  const say = () => announce(lines.join(' '));
  for (const file of files) {
    if (await isAccountFile(file)) {
      lines.push(nameText(file.name) + ': an account file, opened in the account box.');
      say();
      openFile('account', file);
      continue;
    }
    lines.push(nameText(file.name) + ': reading…');
    say();
    if (pageState.restarting) await pageState.restarting;
    const answer = await pageState.engine.call('read', { slot: slotNumber.paste, kind: 'package', file, name: file.name });
    const taken = answer.error ? answer : await takeRead(answer, undefined);
    lines[lines.length - 1] = nameText(file.name) + (taken.error ? ': not added: ' + taken.error
      : ': ' + taken.length + ' formation(s) added to the work.');
    say();
  }
}

// ---- Shapes to start from ------------------------------------------------------
const whole = (v) => Math.round(v) + 0;  // whole metres; never -0
function shapeProbes(kind, count, radius, range, height) {
  const probes = [];
  const n = Math.max(1, Math.min(1000, Math.floor(count)));
  if (kind === 'ring' || kind === 'rings') {
    const levels = kind === 'ring' ? [0] : [height / 2, -height / 2];
    for (const z of levels) {
      for (let k = 0; k < n; ++k) {
        const angle = (2 * Math.PI * k) / n;
        probes.push([whole(radius * Math.cos(angle)), whole(radius * Math.sin(angle)), whole(z), range]);
      }
    }
  } else if (kind === 'sphere') {
    // Points spread evenly over a sphere (a golden-angle spiral).
    const golden = Math.PI * (3 - Math.sqrt(5));
    for (let k = 0; k < n; ++k) {
      const z = n === 1 ? 0 : 1 - (2 * k) / (n - 1);
      const r = Math.sqrt(1 - z * z);
      probes.push([whole(radius * r * Math.cos(golden * k)), whole(radius * r * Math.sin(golden * k)), whole(radius * z), range]);
    }
  } else {
    for (let k = 0; k < n; ++k) {
      probes.push([whole(n === 1 ? 0 : -radius + (2 * radius * k) / (n - 1)), 0, 0, range]);
    }
  }
  return probes;
}

function addShape() {
  const value = (id) => {
    const entered = document.getElementById(id).value.trim();
    return DECIMAL.test(entered) ? Number(entered) : NaN;
  };
  const kind = document.getElementById('shape-kind').value;
  const count = value('shape-count');
  const radius = value('shape-radius') * 1000;
  const range = value('shape-range') * AU;
  const height = value('shape-height') * 1000;
  const message = document.getElementById('shape-message');
  if (![count, radius, range, height].every(Number.isFinite) || count < 1) {
    message.textContent = 'Give a number of probes of 1 or more and finite sizes.';
    return;
  }
  message.textContent = '';
  const names = { ring: 'Ring', rings: 'Two rings', sphere: 'Sphere', line: 'Line' };
  change(() => workAdd([{ id: nextId(), name: names[kind] + ' ' + Math.floor(count), probes: shapeProbes(kind, count, radius, Math.round(range), height) }]),
         'shape', () => quoted(bench.formations.at(-1).name) + ' added to the new package');
}

// ---- Drawing the workbench ---------------------------------------------------
function renderBenchHead() {
  const unsaved = bench.formations.length > 0 && dirty();
  document.getElementById('bench-summary').textContent = bench.formations.length + ' formation(s)' + (unsaved ? ', not saved yet' : '');
  document.getElementById('bench-save').disabled = bench.formations.length === 0;
  document.getElementById('bench-undo').disabled = bench.history.length === 0;
  document.getElementById('bench-redo').disabled = bench.future.length === 0;
}

const benchRuns = latest();
// What the fields drawn stand for: typing goes on in a field drawn again
// only while these are the same.
const benchScope = () => bench.formations.length + '/' + bench.selected + '/' +
  (bench.formations[bench.selected] ? bench.formations[bench.selected].probes.length : 0);
async function renderBench(focusKey) {
  const run = benchRuns.start();
  const active = focusKey === undefined ? document.activeElement && document.activeElement.dataset.key : focusKey;

  renderBenchHead();
  renderWorkOutcome();
  keepWork();
  const list = document.getElementById('bench-list');
  const carry = carryTyping(list.dataset.scope);
  renderBenchList(list, carry.waiting);
  list.dataset.scope = benchScope();
  // Focus goes back at once, before the editor is drawn again.
  refocus(active);
  carry(list.dataset.scope);
  const editor = document.getElementById('bench-editor');
  const selected = bench.formations[bench.selected];
  // Marked while the editor waits to be drawn again.
  editor.dataset.drawing = 'true';
  if (!selected) {
    delete editor.dataset.drawing;
    editor.replaceChildren();
    refocus(active);
    return;
  }
  const texts = await numberTexts(selected.probes);
  if (!benchRuns.current(run)) return;
  const carryOn = carryTyping(editor.dataset.scope);
  editor.replaceChildren(benchEditor(selected, texts));
  delete editor.dataset.drawing;
  editor.dataset.scope = benchScope();
  refocus(active);
  carryOn(editor.dataset.scope);
}

// Each formation whose id an earlier one has gets a fresh id.
function renumber() {
  const given = [];
  change(() => {
    for (const [i] of repeatedIds(bench.formations)) {
      workSet(i, { id: nextId() });
      given.push('formation ' + (i + 1) + ' id ' + bench.formations[i].id);
    }
  }, 'renumber', () => 'Repeated ids renumbered: ' + listed(given));
}

async function numberTexts(probes) {
  if (!probes.length) return [];
  const values = new Float64Array(probes.flat());
  const texts = await pageState.engine.call('numbers', { values });
  const out = [];
  for (let i = 0; i < probes.length; ++i) out.push(texts.slice(4 * i, 4 * i + 4));
  return out;
}

// Focus goes back to what had it before the workbench was drawn again, or
// to the nearest thing like it; never to the page's body.
function refocus(key) {
  if (!key) return;
  let target = document.querySelector('[data-key="' + CSS.escape(key) + '"]') ||
    document.querySelector('#bench-list [data-key]') || document.getElementById('bench-heading');
  // Undo with nothing left to undo: Redo beside it, or the heading.
  if (target && target.disabled) {
    const other = document.getElementById(key === 'undo' ? 'bench-redo' : 'bench-undo');
    target = other && !other.disabled && (key === 'undo' || key === 'redo') ? other : document.getElementById('bench-heading');
  }
  if (target && document.activeElement !== target) target.focus({ preventScroll: false });
}

function keyed(e, key) { e.dataset.key = key; return e; }
function button(text, key, action, label) {
  const b = keyed(element('button', 'button small', text), key);
  b.type = 'button';
  if (label) b.setAttribute('aria-label', label);
  b.addEventListener('click', action);
  return b;
}

function moveFormation(from, to) {
  if (to < 0 || to >= bench.formations.length || to === from) return;
  change(() => workMove(from, to), 'move-' + to, () => quoted(bench.formations[to].name) + ' moved to formation ' + (to + 1) + ' of ' + bench.formations.length);
}

// The list of the work has an item for each place, made once and then
// given only what changed in it: an edit with thousands of formations in
// the work lays out and draws again only the items it changed, and the
// field being typed in stays the same field.
const LONG_LIST = 200;  // more items than this: those far from the screen are not laid out
const itemParts = new WeakMap();  // item -> its controls and what they show
// The items a list gains are made a few at a time, each few in a task of
// its own: tens of thousands pasted at once are made (and laid out by the
// browser) over many frames, the first ones at once, while the page goes
// on answering. While items are still to come, the list is marked so.
const ITEMS_AT_ONCE = 300;  // made in one go, however long they take
const ITEMS_LEAST = 20;  // and then at least these in each task, or
const ITEMS_MS = 8;  // as many as are made in this many milliseconds
const ITEMS_MS_MOST = 150;  // (or, with the browser slow to draw, up to these)
const itemRuns = latest();
// `waiting`: a field whose typed text waits to be taken (it keeps it).
function renderBenchList(list, waiting) {
  const run = itemRuns.start();
  const items = list.children;
  if (items.length > bench.formations.length) {
    // Those past the end go in one step (an undone paste may leave many).
    const past = document.createRange();
    past.setStartBefore(items[bench.formations.length]);
    past.setEndAfter(list.lastElementChild);
    past.deleteContents();
  }
  for (let i = 0; i < items.length; ++i) showItem(items[i], bench.formations[i], i, waiting);
  list.classList.toggle('long', bench.formations.length > LONG_LIST);
  const more = (least, budget) => {
    if (!itemRuns.current(run)) return;
    const until = performance.now() + budget;
    const fragment = document.createDocumentFragment();
    let i = items.length;
    for (let made = 0; i < bench.formations.length && (made < least || performance.now() < until); ++made, ++i) {
      const item = benchItem(i);
      showItem(item, bench.formations[i], i, waiting);
      fragment.append(item);
    }
    list.append(fragment);
    if (i < bench.formations.length) {
      list.dataset.making = 'true';
      // The next few once the browser has drawn a frame with these (at
      // once in a hidden page, which draws no frames).
      // The browser's own work for each frame grows with the list: each
      // task makes items for about as long as the browser took since the
      // last, so that a long list is made in a few dozen frames, not
      // thousands.
      const ended = performance.now();
      const next = () => setTimeout(() => more(ITEMS_LEAST, Math.min(ITEMS_MS_MOST, Math.max(ITEMS_MS, performance.now() - ended))), 0);
      if (document.hidden) next();
      else requestAnimationFrame(next);
    } else {
      delete list.dataset.making;
    }
  };
  more(ITEMS_AT_ONCE, 0);
}

// The item of place `i`: what it does reads the work when it is done.
function benchItem(i) {
  const item = element('li', 'bench-item');
  item.dataset.index = String(i);
  const handle = button('⠿', 'move-' + i, () => {});
  handle.classList.add('handle');
  handle.addEventListener('keydown', (e) => {
    const by = { ArrowUp: -1, ArrowDown: 1 }[e.key];
    if (!by) return;
    e.preventDefault();
    moveFormation(i, i + by);
  });
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    handle.setPointerCapture(e.pointerId);
    item.classList.add('dragging');
    const finish = (ev) => {
      handle.removeEventListener('pointerup', finish);
      item.classList.remove('dragging');
      const items = [...document.querySelectorAll('#bench-list .bench-item')];
      let to = items.findIndex((other) => ev.clientY < other.getBoundingClientRect().top + other.getBoundingClientRect().height / 2);
      if (to < 0) to = items.length;
      if (to > i) to -= 1;
      moveFormation(i, to);
    };
    handle.addEventListener('pointerup', finish);
  });
  const name = keyed(element('input', 'bench-name'), 'name-' + i);
  name.dir = 'auto';
  name.setAttribute('aria-label', 'Name of formation ' + (i + 1));
  typedField(name, (focusKey) => {
    if (name.value !== bench.formations[i].name) change(() => workSet(i, { name: name.value }), focusKey,
                 'Formation ' + (i + 1) + ' renamed from ' + quoted(bench.formations[i].name) + ' to ' + quoted(name.value));
  });
  const id = keyed(element('input', 'bench-id'), 'id-' + i);
  id.inputMode = 'numeric';
  id.setAttribute('aria-label', 'Id of formation ' + (i + 1));
  typedField(id, (focusKey) => {
    const text = id.value.trim();
    const value = /^[+-]?\d{1,20}$/.test(text) ? BigInt(text) : null;
    if (value === null || value < INT64_MIN || value > INT64_MAX) {
      // Refused: the field shows again what the work holds, and says so.
      id.value = bench.formations[i].id;
      announce('Not taken: “' + text + '” is not an id. An id is a whole number from -9223372036854775808 to ' +
               '9223372036854775807; formation ' + (i + 1) + ' keeps id ' + bench.formations[i].id + '.');
      return;
    }
    if (String(value) !== bench.formations[i].id) change(() => workSet(i, { id: String(value) }), focusKey,
                                                              'Formation ' + (i + 1) + ' given id ' + value);
  });
  const count = element('span', 'count');
  const actions = element('span', 'bench-actions');
  const editing = button('Edit', 'edit-' + i, () => {
    workSelect(i);
    renderBench('edit-' + i);
  });
  const duplicate = button('Duplicate', 'duplicate-' + i, () => change(() => workDuplicate(i, nextId()), 'duplicate-' + i,
                                                                      () => quoted(bench.formations[i].name) + ' duplicated as formation ' + (i + 2)));
  const copy = button('Copy', 'copy-' + i, () => copyFormation(i));
  const remove = button('Remove', 'remove-' + i, () => change(() => workRemove(i), 'remove-' + Math.min(i, bench.formations.length - 2),
                                                              quoted(bench.formations[i].name) + ' removed'));
  actions.append(editing, duplicate, copy, remove);
  item.append(handle, element('span', 'position', (i + 1) + '.'), name, element('span', 'id-label', 'id'), id, count, actions);
  itemParts.set(item, { handle, name, id, count, editing, duplicate, copy, remove, shown: {} });
  return item;
}

// Gives the item of place `i` what formation `f` there shows, changing
// only what differs from what it shows already. A field with typed text
// waiting to be taken keeps it.
function showItem(item, f, i, waiting) {
  const parts = itemParts.get(item);
  const shown = parts.shown;
  const selected = i === bench.selected;
  const total = bench.formations.length;
  const label = f.name ? nameText(f.name) : 'unnamed formation';
  if (shown.name !== f.name || shown.total !== total) {
    parts.handle.setAttribute('aria-label', 'Move “' + label + '”, formation ' + (i + 1) + ' of ' + total + ': arrow keys up and down, or drag');
  }
  if (shown.name !== f.name || shown.selected !== selected) {
    parts.editing.textContent = selected ? 'Editing' : 'Edit';
    parts.editing.setAttribute('aria-label', (selected ? 'Editing' : 'Edit') + ' “' + label + '”');
    item.classList.toggle('selected', selected);
  }
  if (shown.name !== f.name) {
    parts.duplicate.setAttribute('aria-label', 'Duplicate “' + label + '”');
    parts.copy.setAttribute('aria-label', 'Copy “' + label + '” as package text');
    parts.remove.setAttribute('aria-label', 'Remove “' + label + '”');
  }
  // Each field shows what the work holds, as a field drawn afresh would
  // (an id typed as 007 shows as 7 once taken).
  for (const [input, value] of [[parts.name, f.name], [parts.id, f.id]]) {
    if (input.value !== value && input !== waiting && !typed.has(input)) input.value = value;
  }
  if (shown.count !== f.probes.length) parts.count.textContent = f.probes.length + ' probe(s)';
  Object.assign(shown, { name: f.name, id: f.id, count: f.probes.length, selected, total });
}

function benchScale() {
  let reach = 0;
  let cover = 0;
  for (const f of bench.formations) {
    for (const p of f.probes) {
      for (const v of p.slice(0, 3)) {
        if (!Number.isFinite(v)) continue;
        reach = Math.max(reach, Math.abs(v));
        cover = Math.max(cover, Math.abs(v) + (Number.isFinite(p[3]) ? Math.abs(p[3]) : 0));
      }
    }
  }
  return { reach, cover };
}

function benchEditor(f, texts) {
  const index = bench.selected;
  const wrap = element('div', 'bench-edit');
  const heading = element('h3', null, 'Editing “');
  heading.append(nameNode(f.name || 'unnamed formation'), '”');
  wrap.append(heading);
  const probes = f.probes.map((p) => p.slice());
  const removeProbe = (chosen) => change(() => workRemoveProbe(index, chosen), document.activeElement && document.activeElement.dataset.key, 'Probe ' + (chosen + 1) + ' of ' + quoted(f.name) + ' deleted');
  const edit = {
    common: benchScale,
    fit: bench.fit,
    turn: bench.turn,
    view: workView,
    setView: workSetView,
    step: () => bench.step,
    chosen: bench.chosen,
    choose(i) { workChoose(i); },
    move(i, xyz) {
      probes[i] = xyz.concat(probes[i][3]);
    },
    commit() {
      change(() => workSetProbes(index, probes.map((p) => p.slice())), document.activeElement && document.activeElement.dataset.key,
             'A probe of ' + quoted(f.name) + ' moved');
    },
    nudge(i, axis, by) {
      const value = bench.formations[index].probes[i][axis] + by + 0;
      if (!Number.isFinite(value)) {
        announce(LARGEST_MESSAGE);
        return;
      }
      change(() => workSetProbe(index, i, axis, value), document.activeElement.dataset.key,
             'Probe ' + (i + 1) + ' of ' + quoted(f.name) + ' moved to ' + 'xyz'[axis] + ' ' + distance(value));
    },
    remove: removeProbe,
    refuse: (text) => announce(text),
    cell(i, k, text) {
      const input = keyed(element('input', 'cell'), 'cell-' + i + '-' + k);
      input.value = text;
      input.inputMode = 'decimal';
      input.setAttribute('aria-label', 'probe ' + (i + 1) + ' ' + ['x', 'y', 'z', 'range'][k] + ', in metres');
      typedField(input, (focusKey) => {
        const entered = input.value.trim();
        const value = metres(entered);
        const what = 'probe ' + (i + 1) + ' ' + ['x', 'y', 'z', 'range'][k];
        if (value === null) {
          // Refused: the cell shows again what the work holds, and says so.
          input.value = text;
          announce('Not taken: “' + entered + '” for ' + what + (DECIMAL.test(entered)
            ? ' is beyond the largest number a package holds (about 1.8e308 m)'
            : ' is not a number of metres (write it as 5043712.5 or 3.7e10, with no commas)') + '; it stays ' + text + '.');
          return;
        }
        if (!Object.is(value, bench.formations[index].probes[i][k])) {
          change(() => {
            workSetProbe(index, i, k, value);
            workEdited(index);
          }, focusKey,
                 'Probe ' + (i + 1) + ' ' + ['x', 'y', 'z', 'range'][k] + ' of ' + quoted(f.name) + ' set to ' + entered + ' m');
        }
      });
      return input;
    },
  };
  const tools = element('p', 'bench-tools');
  tools.append(
    button('Add a probe', 'add-probe', () => change(() => workAddProbe(index), 'add-probe', () => 'Probe ' + bench.formations[index].probes.length + ' added to ' + quoted(f.name))),
    ' ',
    button('Delete the chosen probe', 'delete-probe', () => {
      const chosen = bench.chosen;
      if (!(chosen >= 0 && chosen < bench.formations[index].probes.length)) {
        announce('Choose a probe first: in a drawing (click it, or the arrow keys) or in the table.');
        return;
      }
      removeProbe(chosen);
    }));
  const fitBox = element('label', 'bench-fit');
  const fitInput = keyed(element('input'), 'fit');
  fitInput.type = 'checkbox';
  fitInput.checked = bench.fit;
  fitInput.addEventListener('change', () => {
    workSetFit(fitInput.checked);
    renderBench('fit');
  });
  fitBox.append(fitInput, ' Fit this formation to its box (instead of one scale for the whole package)');
  tools.append(' ', fitBox);
  const views = formationViews({ name: f.name, texts, probes }, edit);
  // Back to the whole formation after zooming or panning.
  tools.append(' ', button('Fit', 'fit-view', () => views.zoom.fit(), 'Fit: show the whole formation again after zooming or panning'));
  views.element.querySelectorAll('figure.projection svg, figure.turn svg').forEach((svg) => svg.classList.add('editable'));
  wrap.append(tools, element('p', 'legend', 'Click a probe in a drawing to choose it, drag it to move it (it snaps to the step chosen above; in the 3D view it moves in the plane of the screen, ' +
                                           'and dragging elsewhere turns the view), ' +
                                           'or focus the drawing: the arrow keys choose a probe, Shift with the arrow keys moves it by the step, Delete deletes it. ' +
                                           'The wheel, a pinch or the + and - keys zoom around the pointer; drag empty space (or hold Ctrl) to pan; Fit shows it all again. ' +
                                           'Or type exact numbers in metres in the table.'), views.element);
  return wrap;
}

// Every card gets a button that takes its formation into the workbench.
function gatherButton(slot, index, name) {
  const b = element('button', 'button small gather', 'Add to new package');
  b.type = 'button';
  // The label starts with the words shown, as speech input says them.
  b.setAttribute('aria-label', 'Add to new package: “' + (name ? nameText(name) : 'unnamed formation') + '”');
  b.addEventListener('click', () => gather(slot, index, b));
  return b;
}

function wireBench() {
  document.getElementById('bench-save').addEventListener('click', save);
  document.getElementById('bench-undo').addEventListener('click', () => undo(false));
  document.getElementById('bench-redo').addEventListener('click', () => undo(true));
  document.getElementById('bench-paste').addEventListener('click', () => pasteFormations());
  document.getElementById('bench-text').addEventListener('paste', (e) => {
    const text = e.clipboardData && e.clipboardData.getData('text/plain');
    if (!text || text.length < LARGE_PASTE) return;
    e.preventDefault();
    pasteFormations(text);
  });
  document.getElementById('cancel-paste').addEventListener('click', cancelPaste);
  document.getElementById('shape-add').addEventListener('click', addShape);
  document.getElementById('bench-step').addEventListener('change', (e) => workSetStep(Number(e.target.value) || 0));
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    const key = e.key.toLowerCase();
    const redo = (key === 'z' && e.shiftKey) || key === 'y';
    if (key !== 'z' && !redo) return;
    const field = e.target.matches && e.target.matches('#bench input[data-typed]') ? e.target : null;
    // Other fields (the package text, the shape's sizes, the file name)
    // keep the browser's own undo of what is typed in them.
    if (!field && e.target.matches && e.target.matches('input, textarea')) return;
    e.preventDefault();
    if (field) undoInField(field, redo);
    else undo(redo);
  });
  window.addEventListener('beforeunload', (e) => {
    commitTyped();
    if (bench.formations.length && dirty()) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
  renderBenchHead();
}
