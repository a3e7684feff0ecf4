// ---- The work kept across closing the page -----------------------------
// The work, what of it was saved, and the file name are kept in the
// browser's storage for this page (IndexedDB; a page opened from a file
// shares it with other pages opened from files in this browser) at every
// edit, and given back when the page is opened again. Nothing leaves the
// computer.
const STORE = { name: 'qel-probe-formations', store: 'work', key: 'work' };
// A promise of the database, or of null where there is none.
const database = once(() => new Promise((resolve) => {
  try {
    const request = indexedDB.open(STORE.name, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(STORE.store);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => resolve(null);
  } catch (fault) {
    resolve(null);
  }
}));
function stored(mode, act) {
  return database().then((db) => db && new Promise((resolve) => {
    try {
      const transaction = db.transaction(STORE.store, mode);
      const request = act(transaction.objectStore(STORE.store));
      transaction.oncomplete = () => resolve({ value: request.result });
      transaction.onerror = transaction.onabort = () => resolve(null);
    } catch (fault) {
      resolve(null);
    }
  }));
}
// One write at a time, each of the work as it is when the write starts:
// edits made meanwhile are in the next one. Nothing is kept over the work
// found before it is restored.
// The line under the workbench is marked data-keeping while an edit is not
// yet stored (and, from the page's start, until the work found is back).
const keepSerially = serially(keepOnce, () => delete document.getElementById('bench-kept').dataset.keeping);
function keepWork() {
  if (!pageState.restored) return;
  document.getElementById('bench-kept').dataset.keeping = 'true';
  keepSerially();
}
async function keepOnce() {
  // Each formation's probes as one array of doubles, which the browser
  // copies into its storage far faster than many small arrays.
  const formations = bench.formations.map((f) => ({ id: f.id, name: f.name, update: Boolean(f.update), probes: Float64Array.from(f.probes.flat()) }));
  const kept = formations.length
    ? await stored('readwrite', (s) => s.put({ formations, selected: bench.selected, saved: bench.saved,
                                               file: document.getElementById('bench-file').value, when: Date.now() }, STORE.key))
    : await stored('readwrite', (s) => s.delete(STORE.key));
  const note = kept ? '' : 'This browser does not keep the work for this page: save it as a package before you close the page.';
  const line = document.getElementById('bench-kept');
  if (line.textContent !== note) line.textContent = note;
}
// The work found in storage, when it holds what the page keeps.
function keptWork(value) {
  const id = /^-?\d{1,19}$/;
  if (!value || !Array.isArray(value.formations) || !value.formations.length) return null;
  const formations = [];
  for (const f of value.formations) {
    if (!f || typeof f.name !== 'string' || typeof f.id !== 'string' || !id.test(f.id) || !(f.probes instanceof Float64Array) ||
        f.probes.length % 4 !== 0 || !f.probes.every(Number.isFinite)) return null;
    const probes = [];
    for (let i = 0; i < f.probes.length; i += 4) probes.push(Array.from(f.probes.subarray(i, i + 4)));
    formations.push(f.update === true ? { id: f.id, name: f.name, probes, update: true } : { id: f.id, name: f.name, probes });
  }
  return Object.assign({}, value, { formations });
}
async function restoreWork() {
  const found = await stored('readonly', (s) => s.get(STORE.key));
  const work = keptWork(found && found.value);
  // Work made before the storage answered stays, and is what is kept.
  if (work && !bench.formations.length) {
    workReplace({ formations: work.formations, selected: Math.min(Number(work.selected) || 0, work.formations.length - 1), chosen: bench.chosen });
    workSetSaved(typeof work.saved === 'string' ? work.saved : null);
    if (typeof work.file === 'string' && work.file) document.getElementById('bench-file').value = work.file;
    const when = new Date(work.when);
    const line = document.getElementById('bench-restored');
    line.replaceChildren(element('span', 'restored-note', 'Your work from ' + (Number.isFinite(when.getTime()) ? when.toLocaleString() : 'before') + ' was kept by this browser and is back: ' +
                                 work.formations.length + ' formation(s)' + (dirty() ? ', not saved as a package yet' : '') + '. '),
                         button('Forget this work', 'forget', forgetWork, 'Forget this work: empty the workbench and remove it from this browser'));
    line.hidden = false;
  }
  workRestored();
  renderBench(null);
}
// Empties the workbench and with it what the browser keeps; an edit, so
// that Undo brings it back while the page is open.
function forgetWork() {
  const count = bench.formations.length;
  change(() => workReplace({ formations: [], selected: -1, chosen: -1 }), 'undo', 'Work forgotten (' + count + ' formation(s))');
  // Removed at once, not after a write still under way, so that closing the
  // page right after leaves nothing behind; said once it is done.
  stored('readwrite', (store) => store.delete(STORE.key)).then((done) => {
    announce('Work forgotten (' + count + ' formation(s)); ' + (done ? 'this browser no longer keeps it' : 'this browser could not remove its copy') +
             '. Undo brings it back while the page is open.');
  });
  document.getElementById('bench-restored').hidden = true;
}
