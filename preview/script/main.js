// ---- Wiring ----------------------------------------------------------------
// The page's controls, the drops and printing, then the reader started and
// the work kept by the browser given back.
for (const input of document.querySelectorAll('input.file')) {
  input.addEventListener('change', () => {
    const file = input.files[0];
    // Emptied, so that choosing the same file again reads it again.
    input.value = '';
    if (file) route(file, input.dataset.slot === 'b' ? 'b' : 'a');
  });
}
for (const slot of ['a', 'b', 'account']) {
  document.getElementById('choose-' + slot).addEventListener('click', () => {
    document.getElementById('file-' + slot).click();
  });
  document.getElementById('cancel-' + slot).addEventListener('click', () => cancelRead(slot));
}
document.getElementById('builtin').addEventListener('click', async () => {
  if (pageState.restarting) await pageState.restarting;
  show('a', 'built-in formations', await pageState.engine.call('builtin', { slot: slotNumber.a }), { builtin: true });
});
document.getElementById('close-b').addEventListener('click', closeComparison);
document.getElementById('fit-each').addEventListener('change', (e) => {
  setFitEach(e.target.checked);
  renderColumns();
});
document.getElementById('drawings-only').addEventListener('change', (e) => {
  document.body.classList.toggle('drawings-only', e.target.checked);
});
for (const zone of document.querySelectorAll('.drop')) {
  zone.addEventListener('dragenter', () => zone.classList.add('over'));
  zone.addEventListener('dragleave', (e) => {
    if (!zone.contains(e.relatedTarget)) zone.classList.remove('over');
  });
  zone.addEventListener('drop', (e) => {
    zone.classList.remove('over');
    e.preventDefault();
    e.stopPropagation();
    dropFiles([...e.dataTransfer.files], zone.dataset.slot === 'b' ? 'b' : 'a');
  });
}
const benchZone = document.getElementById('bench');
benchZone.addEventListener('dragenter', () => benchZone.classList.add('over'));
benchZone.addEventListener('dragleave', (e) => {
  if (!benchZone.contains(e.relatedTarget)) benchZone.classList.remove('over');
});
benchZone.addEventListener('drop', (e) => {
  benchZone.classList.remove('over');
  e.preventDefault();
  e.stopPropagation();
  dropOnBench([...e.dataTransfer.files]);
});
// A file dropped anywhere else opens where it belongs rather than making
// the browser leave the page for it.
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  dropFiles([...e.dataTransfer.files], 'a');
});
// Every card drawn, for printing (cards are otherwise drawn as they come
// near the screen).
async function fillEvery() {
  const waiting = [];
  for (const card of document.querySelectorAll('.formation:not(.filled)')) {
    observer.unobserve(card);
    waiting.push(fillCard(card));
  }
  await Promise.all(waiting);
}
// Printing shows every formation, not only those drawn so far.
const printAll = () => { fillEvery(); };
window.addEventListener('beforeprint', printAll);
document.getElementById('print').addEventListener('click', async () => {
  await fillEvery();
  window.print();
});
window.matchMedia('print').addEventListener('change', (e) => { if (e.matches) printAll(); });

wireBench();
setEngine(startEngine());
restoreWork();
pageState.engine.call('probes', { slot: 0, index: 0 }).then(() => {
  document.body.dataset.ready = 'true';
  document.body.dataset.worker = String(pageState.engine.inWorker);
});
