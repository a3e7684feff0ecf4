// ---- What the page holds ---------------------------------------------------
// Everything of the page that changes is here: the files open, the reader,
// the work with its history, and how drawings are shown. The other parts
// read it and change it only through the functions below.
// The 3D views start turned so, in degrees.
const TURN_START = Object.freeze({ yaw: -35, pitch: -60 });
const pageState = {
  // Two packages and an account file: { name, formations, keys, most, source }
  // each, where source is what to read again if the reader has to restart.
  slots: { a: null, b: null, account: null },
  // The reader: { call(op, args, onProgress), stop(), inWorker }.
  engine: null,
  // While a fresh reader reads again what was open: a promise of it.
  restarting: null,
  // slot -> the read under way there.
  reads: {},
  // Each formation of the lists fitted to its own box, or all on one scale.
  fitEach: false,
  // The work: formations gathered from any open file, edited, and saved
  // with the tool's own package writer. Every edit goes through
  // `recordEdit`, which keeps the history for undo and redo.
  // `view` is the window the editor's drawings are zoomed and panned to
  // (null: fitted), for the formation edited then.
  bench: { formations: [], selected: -1, chosen: -1, history: [], future: [], saved: null, step: 0, fit: true,
           turn: { yaw: TURN_START.yaw, pitch: TURN_START.pitch }, view: null },
  // Whether the work kept by the browser has been looked for yet (nothing
  // is kept over it before).
  restored: false,
};
const slots = pageState.slots;
const bench = pageState.bench;
const slotNumber = { a: 0, b: 1, account: 2, outcome: 3, paste: 4, pasted: 6 };

// ---- The files open and the reader -------------------------------------------
function openSlot(slot, content) { pageState.slots[slot] = content; }
function closeSlot(slot) { pageState.slots[slot] = null; }
function setEngine(engine) { pageState.engine = engine; }
function setRestarting(promise) { pageState.restarting = promise; }
function beginRead(slot, reading) { pageState.reads[slot] = reading; }
function endRead(slot) { delete pageState.reads[slot]; }
function setFitEach(on) { pageState.fitEach = on; }

// ---- The work ------------------------------------------------------------------
// These change the work; those that change formations are called inside
// `change` (the workbench's), so that each is a step of the history.
function workAdd(formations) {
  bench.formations.push(...formations);
  bench.selected = bench.formations.length - 1;
  bench.chosen = -1;
}
function workMove(from, to) {
  const [moved] = bench.formations.splice(from, 1);
  bench.formations.splice(to, 0, moved);
  if (bench.selected !== from) bench.chosen = -1;
  bench.selected = to;
}
function workDuplicate(i, id) {
  bench.formations.splice(i + 1, 0, structuredClone(Object.assign({}, bench.formations[i], { id, name: bench.formations[i].name + ' copy' })));
  bench.selected = i + 1;
  bench.chosen = -1;
}
function workRemove(i) {
  // The formation being edited stays the one edited.
  if (bench.selected === i) bench.chosen = -1;
  if (i < bench.selected) bench.selected -= 1;
  bench.formations.splice(i, 1);
  bench.selected = Math.min(bench.selected, bench.formations.length - 1);
}
// Sets the name, id or update mark of formation `i`; an update of
// undefined takes the mark away.
function workSet(i, fields) {
  const f = bench.formations[i];
  if ('name' in fields) f.name = fields.name;
  if ('id' in fields) f.id = fields.id;
  if ('update' in fields) {
    if (fields.update) f.update = true;
    else delete f.update;
  }
}
function workSetProbes(index, probes) { bench.formations[index].probes = probes; }
function workSetProbe(index, i, k, value) { bench.formations[index].probes[i][k] = value; }
function workAddProbe(index) {
  const list = bench.formations[index].probes;
  list.push(list.length ? list[list.length - 1].slice() : [0, 0, 0, 37399467675]);
}
function workRemoveProbe(index, chosen) {
  bench.formations[index].probes.splice(chosen, 1);
  bench.chosen = Math.min(chosen, bench.formations[index].probes.length - 1);
}
// The whole work at once: `{ formations, selected, chosen }` (what was
// kept, or nothing when it is forgotten).
function workReplace(work) {
  bench.formations = work.formations;
  bench.selected = work.selected;
  bench.chosen = work.chosen;
}
// The formation edited: another one chosen leaves no probe chosen.
function workSelect(i) {
  if (bench.selected !== i) {
    bench.chosen = -1;
    bench.view = null;
  }
  bench.selected = i;
}
// The formation an edit was made in becomes the one edited, its chosen
// probe kept.
function workEdited(index) { bench.selected = index; }
function workChoose(i) { bench.chosen = i; }
function workSetStep(metres) { bench.step = metres; }
function workSetFit(on) {
  bench.fit = on;
  bench.view = null;
}
// The editor's window, zoomed or panned (or null: as fitted again).
function workSetView(win) { bench.view = win && { index: bench.selected, fit: bench.fit, centre: win.centre.slice(), half: win.half }; }
// The window kept for the formation edited now, or null.
function workView() {
  const view = bench.view;
  return view && view.index === bench.selected && view.fit === bench.fit ? { centre: view.centre, half: view.half, zoomed: true } : null;
}
function workSetSaved(saved) { bench.saved = saved; }
function workMarkSaved() { bench.saved = workFingerprint(); }
function workRestored() { pageState.restored = true; }

const workFingerprint = () => JSON.stringify(bench.formations.map((f) => [f.id, f.name, f.probes.map((p) => p.map(String))]));
const dirty = () => bench.saved !== workFingerprint();

// ---- Undo and redo -------------------------------------------------------------
const INT64_MIN = -(2n ** 63n);
const INT64_MAX = 2n ** 63n - 1n;
const snapshot = () => structuredClone({ formations: bench.formations, selected: bench.selected, chosen: bench.chosen });

// The history of undo and redo is held within about this much memory; the
// oldest steps are dropped first.
const HISTORY_BYTES = 64 * 1024 * 1024;
// About what a step's copy of the work takes in memory: each probe an
// array of four numbers, each formation an object with its texts.
const stepBytes = (formations) => formations.reduce((sum, f) => sum + 160 + 2 * (f.name.length + f.id.length) + 72 * f.probes.length, 0);
function pushStep(list, step) {
  step.bytes = stepBytes(step.formations);
  list.push(step);
  let total = 0;
  for (const kept of bench.history) total += kept.bytes;
  for (const kept of bench.future) total += kept.bytes;
  // The step just pushed always stays.
  while (total > HISTORY_BYTES && bench.history.length + bench.future.length > 1) {
    const oldest = bench.history.length > (list === bench.history ? 1 : 0) ? bench.history.shift() : bench.future.shift();
    total -= oldest.bytes;
  }
}

// Makes `edit` one step of the history. `said` says what it did (or is a
// function that works it out after it); it is given back, for the line
// that announces it, and kept for what Undo and Redo then say.
function recordEdit(edit, said) {
  const before = snapshot();
  bench.future = [];
  edit();
  before.said = typeof said === 'function' ? said() : said;
  pushStep(bench.history, before);
  return before.said;
}

// Goes one step back (or forward, with `redo`): what that step said, or
// null when there is none.
function stepBack(redo) {
  const from = redo ? bench.future : bench.history;
  const to = redo ? bench.history : bench.future;
  if (!from.length) return null;
  const step = from.pop();
  pushStep(to, Object.assign(snapshot(), { said: step.said }));
  workReplace(step);
  return step.said;
}

function nextId() {
  let largest = 0n;
  for (const f of bench.formations) if (BigInt(f.id) > largest) largest = BigInt(f.id);
  return String(largest < INT64_MAX ? largest + 1n : largest);
}

// ---- Calls that answer later ---------------------------------------------------
// Which call of a drawing that waits for the reader is the latest: an
// earlier one, answered after it, draws nothing.
function latest() {
  let last = 0;
  return { start: () => ++last, current: (run) => run === last };
}
// `task` run again once when asked while it runs, so that one run at a
// time works on what is there when it starts; `idle()` once the last run
// asked for is done.
function serially(task, idle = () => {}) {
  let running = null;
  let again = false;
  return () => {
    if (running) {
      again = true;
      return;
    }
    running = (async () => {
      do {
        again = false;
        await task();
      } while (again);
      running = null;
      idle();
    })();
  };
}
// `task(item)` for each item given, one after the other, each in a task of
// its own, so that the page answers in between.
function queued(task) {
  const queue = [];
  let running = false;
  return (item) => {
    queue.push(item);
    if (running) return;
    running = true;
    const pump = async () => {
      const next = queue.shift();
      if (!next) {
        running = false;
        return;
      }
      await task(next);
      setTimeout(pump, 0);
    };
    pump();
  };
}
// `make()` once, the first time it is asked for.
function once(make) {
  let made = null;
  let done = false;
  return () => {
    if (!done) {
      made = make();
      done = true;
    }
    return made;
  };
}
