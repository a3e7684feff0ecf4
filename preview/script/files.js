// ---- Opening files ------------------------------------------------------
// A marshal stream (an account file) starts with one of these bytes.
const MARSHAL_SIGNATURES = [0x7e, 0x7d];

async function isAccountFile(file) {
  if (/\.dat$/i.test(file.name)) return true;
  try {
    const first = new Uint8Array(await file.slice(0, 1).arrayBuffer());
    return first.length === 1 && MARSHAL_SIGNATURES.includes(first[0]);
  } catch (fault) {
    return false;
  }
}

// Opens a file where it belongs: an account file in the account slot,
// anything else as a package (in `packageSlot`).
async function route(file, packageSlot) {
  openFile(await isAccountFile(file) ? 'account' : packageSlot, file);
}

async function openFile(slot, file) {
  const status = document.getElementById('status-' + slot);
  const reading = {};
  beginRead(slot, reading);
  status.replaceChildren(nameNode(file.name, 'file-name'), ': reading…');
  status.classList.remove('error');
  status.dataset.busy = 'true';
  showCancel(slot, true);
  if (pageState.restarting) await pageState.restarting;
  const answer = await pageState.engine.call('read', {
    slot: slotNumber[slot], kind: slot === 'account' ? 'account' : 'package', file, name: file.name,
  }, (done, total, checking) => {
    if (pageState.reads[slot] !== reading) return;
    status.replaceChildren(nameNode(file.name, 'file-name'),
                           ': reading… ' + Math.floor((100 * done) / Math.max(1, total)) + '%' +
                           (checking ? '; checking it as the tool does…' : ''));
  });
  if (pageState.reads[slot] !== reading) return;  // cancelled, or another file chosen since
  endRead(slot);
  showCancel(slot, false);
  if (answer.fault) {
    // The reader is started afresh, holding again what was open.
    await restartEngine(slot);
    renderColumns();
  }
  show(slot, file.name, answer, { file });
}

function showCancel(slot, on) {
  document.getElementById('cancel-' + slot).hidden = !on;
}

// Stops the read under way in `slot`; what was open stays open.
async function cancelRead(slot) {
  if (slot === 'paste') return cancelPaste();
  const reading = pageState.reads[slot];
  if (!reading) return;
  endRead(slot);
  showCancel(slot, false);
  const status = document.getElementById('status-' + slot);
  delete status.dataset.busy;
  status.replaceChildren('Reading cancelled.');
  if (slots[slot]) status.append(' Still showing ', nameNode(slots[slot].name, 'file-name'), '.');
  document.getElementById('choose-' + slot).focus();
  // The reader cannot be stopped halfway: a fresh one reads again the files
  // that are open (other reads under way are cancelled with it).
  for (const other of Object.keys(pageState.reads)) cancelRead(other);
  await restartEngine(null);
  renderColumns();
}

function show(slot, name, answer, source) {
  const status = document.getElementById('status-' + slot);
  delete status.dataset.busy;
  status.replaceChildren();
  status.classList.toggle('error', 'error' in answer);
  const fileName = nameNode(name, 'file-name');
  if ('error' in answer) {
    // A refused file closes nothing: what was open stays.
    status.append(fileName, ': ', element('span', 'message', answer.error));
    if (slots[slot]) status.append(element('span', 'still', ' Still showing ' + nameText(slots[slot].name) + '.'));
    return;
  }
  const formations = answer.formations;
  openSlot(slot, { name, formations, keys: new Set(formations.map((f) => f.key)), most: answer.most, source });
  status.append(fileName, ': ' + formations.length + ' formation(s)');
  document.getElementById('close-b').hidden = !slots.b;
  renderColumns();
  if (slot === 'account') renderWorkOutcome();
}

function closeComparison() {
  closeSlot('b');
  pageState.engine.call('close', { slot: slotNumber.b });
  const status = document.getElementById('status-b');
  status.replaceChildren();
  status.classList.remove('error');
  document.getElementById('close-b').hidden = true;
  renderColumns();
  // The button is gone: focus goes to the chooser beside it.
  document.getElementById('choose-b').focus();
}

// Files dropped anywhere else: an account file in the account box, the
// first package where it was dropped and a second one beside it to
// compare; each file more is named, not left without a word.
async function dropFiles(files, packageSlot) {
  const note = document.getElementById('drop-status');
  note.replaceChildren();
  const accounts = await Promise.all(files.map(isAccountFile));
  const free = { account: ['account'], package: packageSlot === 'b' ? ['b', 'a'] : ['a', 'b'] };
  const left = [];
  files.forEach((file, k) => {
    const slot = free[accounts[k] ? 'account' : 'package'].shift();
    if (slot) openFile(slot, file);
    else left.push(file);
  });
  if (!left.length) return;
  note.append(left.length + ' file(s) not opened, as the page shows one account file and two packages at a time: ');
  left.forEach((file, k) => note.append(k ? ', ' : '', nameNode(file.name, 'file-name')));
  note.append('. Drop packages on “Make a package” to add their formations to the work.');
}
