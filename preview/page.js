'use strict';
// The page around the tool's own package reader (compiled to WebAssembly and
// inlined above as createReader). The reader decides what is a package and
// with which message a file is refused; this script only draws what it gives.
(() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const SIZE = 220;          // each drawing's viewBox is SIZE x SIZE
  const PLOT = { left: 42, top: 8, size: 164 };  // the square the probes are drawn in
  const CENTRE = { x: PLOT.left + PLOT.size / 2, y: PLOT.top + PLOT.size / 2 };
  const FILL = 0.9;          // share of the square the widest spread takes when fitted
  const MARKER = 4;
  const LARGE = 1e18;
  const TINY = 1e-300;

  // Two packages and an account file: { name, formations, keys, source } each,
  // where source is what to read again if the reader has to restart.
  const slots = { a: null, b: null, account: null };
  const slotNumber = { a: 0, b: 1, account: 2, outcome: 3, paste: 4 };

  // ---- The reader ---------------------------------------------------------
  // The tool's code runs in a worker, made from the page's own text, so that
  // a large file is read while the page goes on answering; where no worker
  // can start, it runs here on the page as the same engine.
  let engine = null;

  function workerSource() {
    return 'const createReader = (' + readerFactory.toString() + ')();\n' +
      'const handle = (' + readerEngine.toString() + ')(createReader, (m) => postMessage(m));\n' +
      'onmessage = (e) => handle(e.data);\n';
  }

  // { call(op, args, onProgress) -> Promise of the answer, stop(), inWorker }.
  function startEngine() {
    const pending = new Map();
    let next = 1;
    const receive = (message) => {
      const waiting = pending.get(message.id);
      if (!waiting) return;
      if ('progress' in message) {
        if (waiting.onProgress) waiting.onProgress(message.progress, message.total, message.checking);
        return;
      }
      pending.delete(message.id);
      waiting.resolve(message.answer);
    };
    const local = () => {
      const handle = readerEngine(createReader, (m) => receive(m));
      return { send: (m) => handle(m), stop() {} };
    };
    let host = null;
    let inWorker = false;
    let api = null;
    try {
      const url = URL.createObjectURL(new Blob([workerSource()], { type: 'text/javascript' }));
      const worker = new Worker(url);
      URL.revokeObjectURL(url);
      worker.onmessage = (e) => receive(e.data);
      worker.onerror = (e) => {
        // The worker could not start (or died): go on here, asking again
        // for what it was asked.
        e.preventDefault();
        worker.terminate();
        host = local();
        api.inWorker = false;
        for (const [, waiting] of pending) host.send(waiting.message);
      };
      host = { send: (m) => worker.postMessage(m), stop: () => worker.terminate() };
      inWorker = true;
    } catch (fault) {
      host = local();
    }
    api = {
      inWorker,
      call(op, args, onProgress) {
        const message = Object.assign({ op, id: next++ }, args);
        return new Promise((resolve) => {
          pending.set(message.id, { resolve, onProgress, message });
          host.send(message);
        });
      },
      // Ends the engine: every call still waiting is answered as cancelled.
      stop() {
        host.stop();
        for (const [, waiting] of pending) waiting.resolve({ cancelled: true });
        pending.clear();
      },
    };
    return api;
  }

  // The engine: the reader and what the page asks of it. It names nothing
  // outside itself, so that the worker can be made from its text.
  function readerEngine(createReader, post) {
    // Files above this size get a plain sentence instead of a read that
    // would run out of the page's memory.
    const LIMIT = 512 * 1024 * 1024;
    const starting = createReader();
    let module = null;
    const decoder = new TextDecoder();
    const text = (pointer) => decoder.decode(module.HEAPU8.subarray(pointer, pointer + module._qpf_answer_size()));
    const parsed = (pointer) => JSON.parse(text(pointer));
    const megabytes = (n) => (n / 1048576).toLocaleString('en-US', { maximumFractionDigits: 1 }) + ' MB';
    const tooLarge = (size) => ({
      error: 'This file is ' + megabytes(size) + '; the page can read files of up to ' + megabytes(LIMIT) +
        '. The tool itself reads larger files.', limit: true,
    });
    // Copies the file into the module's memory as it is read, saying how far it got.
    async function bytesOf(file, id) {
      const size = file.size;
      if (size > LIMIT) return { answer: tooLarge(size) };
      const pointer = module._malloc(Math.max(1, size));
      if (!pointer) return { answer: tooLarge(size) };
      let at = 0;
      let told = 0;
      const reader = file.stream().getReader();
      for (;;) {
        let chunk;
        try {
          chunk = await reader.read();
        } catch (fault) {
          // The file went or changed after it was chosen.
          module._free(pointer);
          return { answer: { error: 'The file could not be read (' + (fault && fault.name || fault) + '); choose it again.' } };
        }
        const { done, value } = chunk;
        if (done) break;
        const room = Math.min(value.length, size - at);
        module.HEAPU8.set(room < value.length ? value.subarray(0, room) : value, pointer + at);
        at += room;
        if (at - told >= 8 * 1048576) {
          told = at;
          post({ id, progress: at, total: size });
        }
      }
      return { pointer, size: at };
    }
    function withString(value, call) {
      const size = module.lengthBytesUTF8(value) + 1;
      const pointer = module._malloc(size);
      module.stringToUTF8(value, pointer, size);
      try { return call(pointer); } finally { module._free(pointer); }
    }
    function withBytes(bytes, call) {
      const pointer = module._malloc(Math.max(1, bytes.length));
      if (!pointer) throw new Error('out of memory');
      module.HEAPU8.set(bytes, pointer);
      try { return call(pointer); } finally { module._free(pointer); }
    }
    const ops = {
      async read({ slot, kind, file, name, id }) {
        const read = await bytesOf(file, id);
        if (read.answer) return read.answer;
        post({ id, progress: read.size, total: read.size, checking: true });
        try {
          if (kind === 'account') {
            return withString(name, (n) => parsed(module._qpf_read_account(n, read.pointer, read.size)));
          }
          return parsed(module._qpf_read_package(slot, read.pointer, read.size));
        } finally {
          module._free(read.pointer);
        }
      },
      readText({ slot, value }) {
        const bytes = new TextEncoder().encode(value);
        return withBytes(bytes, (p) => parsed(module._qpf_read_package(slot, p, bytes.length)));
      },
      builtin: ({ slot }) => parsed(module._qpf_builtin_package(slot)),
      outcome: ({ replace }) => parsed(module._qpf_account_outcome(replace ? 1 : 0, 0)),
      // The workbench's work (described as for write) read by the tool, and
      // with an account open what apply and replace would do with it there.
      work({ bytes, updating, account }) {
        const summary = withBytes(bytes, (p) => withBytes(updating, (u) => parsed(module._qpf_set_work(p, bytes.length, u, updating.length))));
        if (summary.error || !account) return { summary };
        return { summary, apply: parsed(module._qpf_account_outcome(0, 5)), replace: parsed(module._qpf_account_outcome(1, 5)) };
      },
      // The account file as apply or replace of the package, or of the work
      // when it is given, would save it (the clock read now).
      editedAccount({ replace, work, updating }) {
        if (work) {
          const set = withBytes(work, (p) => withBytes(updating, (u) => parsed(module._qpf_set_work(p, work.length, u, updating.length))));
          if (set.error) return set;
        }
        const outcome = parsed(module._qpf_account_outcome(replace ? 3 : 2, work ? 5 : 0));
        if (outcome.error) return outcome;
        const pointer = module._qpf_edited_account();
        const bytes = module.HEAPU8.slice(pointer, pointer + module._qpf_answer_size());
        if (bytes[0] === 0x7b) return JSON.parse(decoder.decode(bytes));
        return { bytes };
      },
      probes: ({ slot, index }) => parsed(module._qpf_probes(slot, index)),
      close: ({ slot }) => { module._qpf_close(slot); return {}; },
      write: ({ bytes }) => withBytes(bytes, (p) => {
        const answer = text(module._qpf_write_package(p, bytes.length));
        return answer.startsWith('{"error"') ? JSON.parse(answer) : { text: answer };
      }),
      numbers: ({ values }) => withBytes(new Uint8Array(values.buffer, values.byteOffset, values.byteLength),
                                        (p) => parsed(module._qpf_number_texts(p, values.length))),
    };
    return async (message) => {
      let answer;
      try {
        module = module || await starting;
        answer = await ops[message.op](message);
      } catch (fault) {
        // A fault inside the module (most often its memory running out)
        // leaves it unusable; the page starts a fresh one.
        const size = message.file ? message.file.size : 0;
        answer = size ? tooLarge(size) : { error: 'The page could not do this: it ran out of memory.' };
        answer.fault = true;
        if (size) answer.error = 'The page ran out of memory reading this ' + megabytes(size) + ' file. ' +
          'The tool itself reads it; the page can hold less.';
      }
      post({ id: message.id, answer });
    };
  }

  let restarting = null;
  // After a fault or a cancel: a fresh engine, holding again what was open.
  async function restartEngine(except) {
    if (engine) engine.stop();
    engine = startEngine();
    const reopen = [];
    for (const slot of ['a', 'b', 'account']) {
      if (slot === except || !slots[slot]) continue;
      reopen.push(reopenSlot(slot));
    }
    restarting = Promise.all(reopen);
    await restarting;
    restarting = null;
  }

  async function reopenSlot(slot) {
    const source = slots[slot].source;
    const answer = source.builtin
      ? await engine.call('builtin', { slot: slotNumber[slot] })
      : await engine.call('read', { slot: slotNumber[slot], kind: slot === 'account' ? 'account' : 'package',
                                    file: source.file, name: source.file.name });
    if (answer.error) show(slot, slots[slot].name, answer, source);
  }

  async function probesOf(slot, index) {
    if (restarting) await restarting;
    return engine.call('probes', { slot: slotNumber[slot], index });
  }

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

  const busy = {};  // slot -> the read under way

  async function openFile(slot, file) {
    const status = document.getElementById('status-' + slot);
    const reading = {};
    busy[slot] = reading;
    status.replaceChildren(nameNode(file.name, 'file-name'), ': reading…');
    status.classList.remove('error');
    status.dataset.busy = 'true';
    showCancel(slot, true);
    if (restarting) await restarting;
    const answer = await engine.call('read', {
      slot: slotNumber[slot], kind: slot === 'account' ? 'account' : 'package', file, name: file.name,
    }, (done, total, checking) => {
      if (busy[slot] !== reading) return;
      status.replaceChildren(nameNode(file.name, 'file-name'),
                             ': reading… ' + Math.floor((100 * done) / Math.max(1, total)) + '%' +
                             (checking ? '; checking it as the tool does…' : ''));
    });
    if (busy[slot] !== reading) return;  // cancelled, or another file chosen since
    delete busy[slot];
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
    const reading = busy[slot];
    if (!reading) return;
    delete busy[slot];
    showCancel(slot, false);
    const status = document.getElementById('status-' + slot);
    delete status.dataset.busy;
    status.replaceChildren('Reading cancelled.');
    if (slots[slot]) status.append(' Still showing ', nameNode(slots[slot].name, 'file-name'), '.');
    document.getElementById('choose-' + slot).focus();
    // The reader cannot be stopped halfway: a fresh one reads again the files
    // that are open (other reads under way are cancelled with it).
    for (const other of Object.keys(busy)) cancelRead(other);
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
    slots[slot] = { name, formations, keys: new Set(formations.map((f) => f.key)), most: answer.most, source };
    status.append(fileName, ': ' + formations.length + ' formation(s)');
    document.getElementById('close-b').hidden = !slots.b;
    renderColumns();
    if (slot === 'account') renderWorkOutcome();
  }

  function closeComparison() {
    slots.b = null;
    engine.call('close', { slot: slotNumber.b });
    const status = document.getElementById('status-b');
    status.replaceChildren();
    status.classList.remove('error');
    document.getElementById('close-b').hidden = true;
    renderColumns();
    // The button is gone: focus goes to the chooser beside it.
    document.getElementById('choose-b').focus();
  }

  // ---- The formation lists --------------------------------------------------
  // Cards are made for every formation, but their drawings and tables only
  // when they come near the screen: a package may hold many thousands.
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      observer.unobserve(entry.target);
      queueFill(entry.target);
    }
  }, { rootMargin: '800px 0px' });
  const cardData = new WeakMap();
  // Cards come near the screen many at a time: they are drawn one after the
  // other, each in a task of its own, so that the page answers in between.
  const fillQueue = [];
  let filling = false;
  function queueFill(card) {
    fillQueue.push(card);
    if (filling) return;
    filling = true;
    const pump = async () => {
      const card = fillQueue.shift();
      if (!card) {
        filling = false;
        return;
      }
      await fillCard(card);
      setTimeout(pump, 0);
    };
    pump();
  }

  function renderColumns() {
    // What had the focus in a card is made again: the focus goes to the same
    // card (or its column) rather than to the page's body.
    const focused = document.activeElement && document.activeElement.closest && document.activeElement.closest('.formation');
    const wasIn = focused ? { slot: focused.dataset.slot, index: focused.dataset.index } : null;
    observer.disconnect();
    const comparing = Boolean(slots.a && slots.b);
    renderColumn('a', comparing ? slots.b : null, comparing);
    renderColumn('b', comparing ? slots.a : null, comparing);
    document.getElementById('column-b').hidden = !slots.b;
    renderSharedSummary(comparing);
    renderColumn('account', null, false);
    document.getElementById('column-account').hidden = !slots.account;
    renderOutcome();
    if (wasIn && document.activeElement === document.body) {
      const card = document.querySelector(`#column-${wasIn.slot} .formation[data-index="${wasIn.index}"]`);
      const target = card ? card.querySelector('.skip') : document.getElementById('choose-' + (wasIn.slot === 'b' ? 'b' : wasIn.slot));
      if (target) target.focus();
    }
  }

  // ---- What apply and replace would leave in the account --------------------
  let outcomeRun = 0;
  async function renderOutcome() {
    const panel = document.getElementById('outcome');
    const run = ++outcomeRun;
    if (!(slots.account && slots.a)) {
      panel.replaceChildren();
      panel.hidden = true;
      return;
    }
    const answers = [];
    for (const replace of [false, true]) answers.push(await engine.call('outcome', { replace }));
    if (run !== outcomeRun) return;
    panel.replaceChildren();
    panel.hidden = false;
    panel.append(element('h2', null, 'What ' + nameText(slots.a.name) + ' would leave in ' + nameText(slots.account.name)));
    panel.append(element('p', 'legend', 'Worked out by the tool’s own code on a copy in this page; ' +
                         'the account file is not changed. QEL keeps at most ' + slots.account.most + ' custom formations.'));
    ['apply', 'replace'].forEach((command, k) => {
      const section = element('section', 'outcome-command');
      section.dataset.command = command;
      section.append(element('h3', null, command));
      const answer = answers[k];
      if (answer.error) section.append(element('p', 'message refused', answer.error));
      else {
        section.append(outcomeList(answer, slots.a.formations));
        const save = element('button', 'button small', 'Save the account file as ' + command + ' would leave it…');
        save.type = 'button';
        save.dataset.save = command;
        save.addEventListener('click', () => saveAccount(command === 'replace', save, null));
        section.append(element('p', 'legend', 'For players who cannot run the tool: keep the original file, ' +
                               'and close the game client before you put the saved file in its place.'), save);
      }
      panel.append(section);
    });
  }

  // Downloads the account file as apply or replace would leave it, written
  // by the tool's own code; the original is not touched.
  async function saveAccount(replace, button, work) {
    if (work && restarting) await restarting;
    const answer = await engine.call('editedAccount', { replace, work, updating: work && updatingOf(bench.formations) });
    const note = button.previousElementSibling;
    if (answer.error || !answer.bytes) {
      note.textContent = 'Not saved: ' + (answer.error || 'the page’s reader was restarted; try again.');
      return;
    }
    const link = document.getElementById('account-download');
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(new Blob([answer.bytes], { type: 'application/octet-stream' }));
    link.download = slots.account.name;
    link.click();
    note.textContent = 'Saved as ' + slots.account.name + ' in your downloads. Keep the original file, ' +
      'and close the game client before you put this one in its place.';
  }

  const quoted = (name) => '“' + nameText(name) + '”';
  const REASONS = {
    'name-in-account': () => 'the account already has a formation of this name (letter case of A to Z aside)',
    'name-in-package': (by, offered) => 'formation ' + (by + 1) + ' of the package, ' + quoted(offered[by].name) +
      ', went in under this name first (letter case of A to Z aside)',
    overwritten: (by) => 'formation ' + (by + 1) + ' of the package has the same id and takes its place',
  };

  // Each formation left, as kept from the account or taken from the
  // package, and the package's formations that are not among them and why,
  // all from the tool's own answer; `mend(entry, item)` adds to each of
  // those what would put it in.
  function outcomeList(answer, offered, mend) {
    mend = mend || {};
    const wrap = element('div');
    wrap.append(element('p', 'outcome-count', answer.formations.length + ' formation(s) would be left'));
    const list = element('ol', 'outcome-formations');
    for (const formation of answer.formations) {
      const item = element('li');
      item.dataset.origin = formation.from;
      let origin = 'kept from the account';
      if (formation.from === 'package') {
        origin = 'from the package (formation ' + (formation.source + 1) + ')';
        const own = offered[formation.source] && offered[formation.source].id;
        if (formation.updates) origin += ', in the place of the account’s formation of this name';
        else if (own !== undefined && own !== formation.id) origin += ', given a fresh id as ' + own + ' was taken';
      }
      item.append(nameNode(formation.name, 'name'),
                  ' ' + formation.probes + ' probe(s), id ' + formation.id + ' — ' + origin);
      if (mend.left) mend.left(formation, item);
      list.append(item);
    }
    wrap.append(list);
    if (answer.missing.length) {
      const missing = element('div', 'outcome-skipped');
      missing.append(element('p', null, 'Not left in the account:'));
      const items = element('ul');
      for (const entry of answer.missing.slice(0, 50)) {
        const item = element('li');
        item.dataset.index = String(entry.index);
        item.dataset.reason = entry.reason;
        item.append(nameNode(offered[entry.index].name, 'name'),
                    ' (formation ' + (entry.index + 1) + ', id ' + offered[entry.index].id + '): ' +
                    REASONS[entry.reason](entry.by, offered));
        if (mend.skipped) mend.skipped(entry, item);
        items.append(item);
      }
      missing.append(items);
      if (answer.missing.length > 50) missing.append(element('p', null, 'and ' + (answer.missing.length - 50) + ' more'));
      wrap.append(missing);
    }
    return wrap;
  }

  function renderColumn(slot, other, comparing) {
    const column = document.getElementById('column-' + slot);
    column.replaceChildren();
    delete renders[slot];
    delete column.dataset.rendering;
    const pkg = slots[slot];
    if (!pkg) return;
    if (comparing || slot !== 'a') {
      const title = element('h2', 'column-title');
      title.append(nameNode(pkg.name));
      column.append(title);
    }
    column.append(element('p', 'summary', pkg.formations.length + ' formation(s)'));
    const warnings = packageWarnings(pkg.formations, slot === 'account', pkg.most);
    if (warnings.length) {
      const list = element('ul', 'warnings');
      for (const warning of warnings) list.append(element('li', null, warning));
      column.append(list);
    }
    if (pkg.formations.length) {
      column.append(element('p', 'legend', 'Distances are in km or AU (1 AU = 149,597,870,700 m); ' +
                            'the tables keep the numbers in metres exactly as the tool writes them.'));
    }
    // The cards go in a few at a time, so that the page goes on answering
    // while many thousands are made.
    const run = {};
    renders[slot] = run;
    column.dataset.rendering = 'true';
    let index = 0;
    const more = () => {
      if (renders[slot] !== run) return;
      const until = performance.now() + 25;
      const fragment = document.createDocumentFragment();
      const made = [];
      while (index < pkg.formations.length && (made.length < 50 || performance.now() < until)) {
        const formation = pkg.formations[index];
        const card = makeCard(slot, formation, index, Boolean(other && other.keys.has(formation.key)));
        made.push(card);
        fragment.append(card);
        ++index;
      }
      column.append(fragment);
      for (const card of made) observer.observe(card);
      // The first few are drawn at once, without waiting for the browser to
      // say what is on screen.
      if (made.length && made[0].dataset.index === '0' && index < pkg.formations.length) {
        const first = made.slice(0, 3);
        for (const card of first) observer.unobserve(card);
        Promise.all(first.map(fillCard)).then(() => setTimeout(more, 0));
        return;
      }
      if (index < pkg.formations.length) {
        setTimeout(more, 0);
        return;
      }
      delete column.dataset.rendering;
      // A package of a usual size is drawn whole soon after, so that printing
      // from the browser's menu shows every formation.
      if (pkg.formations.length <= 200) setTimeout(() => fillEvery(), 300);
    };
    more();
  }
  const renders = {};

  // What apply or replace would do with a package, seen without an account.
  function packageWarnings(formations, isAccount, most) {
    const warnings = [];
    if (isAccount) return warnings;
    if (formations.length > most) {
      warnings.push(formations.length + ' formations: QEL keeps at most ' + most + ' custom formations, so replace ' +
                    'refuses this package and apply takes it only into an account with room.');
    }
    const first = new Map();
    const repeated = [];
    formations.forEach((f, i) => {
      if (first.has(f.key)) repeated.push(quoted(f.name) + ' (formation ' + (i + 1) + ', as formation ' + (first.get(f.key) + 1) + ')');
      else first.set(f.key, i);
    });
    if (repeated.length) {
      warnings.push('Names equal in letter case of A to Z: apply skips the later ones: ' + listed(repeated) + '.');
    }
    const sameIds = repeatedIds(formations);
    if (sameIds.length) {
      warnings.push('Ids used more than once: replace keeps only the last formation of each id (in the place of the first), ' +
                    'apply gives the later ones fresh ids: ' +
                    listed(sameIds.map(([i, first]) => 'formation ' + (i + 1) + ' (id ' + formations[i].id + ', as formation ' + (first + 1) + ')')) + '.');
    }
    const negative = formations.map((f, i) => [f, i]).filter(([f]) => f.id.startsWith('-'));
    if (negative.length) {
      warnings.push('Negative ids: apply and replace give these a fresh id, as the game keeps negative ids for its ' +
                    'own entries: ' + listed(negative.map(([f, i]) => 'formation ' + (i + 1) + ' (id ' + f.id + ')')) + '.');
    }
    const empty = formations.map((f, i) => [f, i]).filter(([f]) => f.name === '');
    if (empty.length) warnings.push('Empty names: ' + listed(empty.map(([, i]) => 'formation ' + (i + 1))) + '.');
    return warnings;
  }

  // [index, index of the first with its id] of each formation whose id (zero
  // or more) an earlier one has.
  function repeatedIds(formations) {
    const first = new Map();
    const repeated = [];
    formations.forEach((f, i) => {
      if (f.id.startsWith('-')) return;
      if (first.has(f.id)) repeated.push([i, first.get(f.id)]);
      else first.set(f.id, i);
    });
    return repeated;
  }

  function listed(items) {
    const shown = items.slice(0, 20).join(', ');
    return items.length > 20 ? shown + ' and ' + (items.length - 20) + ' more' : shown;
  }

  // Names in both packages, and for each whether the probes are the same.
  let compareRun = 0;
  async function renderSharedSummary(comparing) {
    const summary = document.getElementById('shared-summary');
    const run = ++compareRun;
    summary.hidden = !comparing;
    if (!comparing) return;
    const pairs = [];
    const seen = new Set();
    slots.a.formations.forEach((formation, index) => {
      if (!slots.b.keys.has(formation.key) || seen.has(formation.key)) return;
      seen.add(formation.key);
      pairs.push([index, slots.b.formations.findIndex((f) => f.key === formation.key)]);
    });
    summary.replaceChildren(pairs.length === 0 ? 'No name is in both packages.'
      : pairs.length + ' name(s) in both packages (letter case of A to Z aside; apply skips a formation ' +
        'whose name the account already has).');
    if (!pairs.length) return;
    const list = element('ul', 'compared');
    for (const [ia, ib] of pairs.slice(0, 50)) {
      const [pa, pb] = await Promise.all([probesOf('a', ia), probesOf('b', ib)]);
      if (run !== compareRun) return;
      const difference = probeDifference(pa, pb);
      const item = element('li');
      item.dataset.same = String(difference === null);
      item.append(nameNode(slots.a.formations[ia].name, 'name'),
                  difference === null ? ': in both, same probes' : ': in both, different: ' + difference);
      list.append(item);
      for (const [slot, index] of [['a', ia], ['b', ib]]) {
        const card = document.querySelector(`#column-${slot} .formation[data-index="${index}"] .badge`);
        if (card) card.textContent = difference === null ? 'in both, same probes' : 'in both, different';
      }
    }
    if (pairs.length > 50) list.append(element('li', null, 'and ' + (pairs.length - 50) + ' more'));
    summary.append(list);
  }

  // null when the probes are the same number for number, or what differs.
  function probeDifference(a, b) {
    if (!Array.isArray(a) || !Array.isArray(b)) return 'not readable';
    const parts = [];
    if (a.length !== b.length) parts.push(a.length + ' probe(s) against ' + b.length);
    const names = ['x', 'y', 'z', 'range'];
    const differing = [];
    for (let i = 0; i < Math.min(a.length, b.length); ++i) {
      const k = a[i].findIndex((t, j) => t !== b[i][j]);
      if (k >= 0) differing.push([i, k]);
    }
    if (differing.length) {
      const [i, k] = differing[0];
      parts.push(differing.length + ' probe(s) differ, first probe ' + (i + 1) + ': ' + names[k] + ' ' +
                 distance(Number(a[i][k])) + ' against ' + distance(Number(b[i][k])));
    }
    return parts.length ? parts.join('; ') : null;
  }

  function makeCard(slot, formation, index, shared) {
    const card = element('article', 'formation');
    card.dataset.index = String(index);
    card.dataset.slot = slot;
    cardData.set(card, formation);
    if (shared) card.classList.add('shared');
    const head = element('h3', 'formation-head');
    head.append(nameNode(formation.name, 'name'),
                element('span', 'count', formation.probes + ' probe(s)'),
                element('span', 'id', 'id ' + formation.id));
    if (shared) head.append(element('span', 'badge', 'in both'));
    card.append(head, gatherButton(slot, index, formation.name));
    const skip = element('button', 'skip', 'Skip to the next formation');
    skip.type = 'button';
    skip.addEventListener('click', () => skipFrom(card));
    card.append(skip);
    card.setAttribute('aria-label', (formation.name ? nameText(formation.name) : 'unnamed formation') + ', ' + formation.probes + ' probe(s)');
    // Roughly the height the drawings and table will take, so that the
    // scroll bar is about right before they are made; the browser lays out
    // only the cards on screen.
    card.style.containIntrinsicSize = 'auto ' + (24 + 1.6 * Math.min(formation.probes, TABLE_PAGE)) + 'em';
    return card;
  }

  // Focus to the next card's head (or what follows the list).
  function skipFrom(card) {
    let next = card.nextElementSibling;
    while (next && !next.classList.contains('formation')) next = next.nextElementSibling;
    const target = next ? next.querySelector('.skip') : document.getElementById('print');
    target.focus();
    if (next) next.scrollIntoView({ block: 'start' });
  }

  // The scale the drawings of a column share: the farthest any probe (and
  // its range) lies from the origin among every formation shown.
  function commonScale() {
    let reach = 0;
    let cover = 0;
    for (const slot of ['a', 'b', 'account']) {
      if (!slots[slot]) continue;
      for (const f of slots[slot].formations) {
        reach = Math.max(reach, f.reach);
        cover = Math.max(cover, f.cover);
      }
    }
    return { reach, cover };
  }

  async function fillCard(card) {
    const summary = cardData.get(card);
    const texts = await probesOf(card.dataset.slot, Number(card.dataset.index));
    if (!card.isConnected || texts.cancelled || card.classList.contains('filled')) return;
    card.classList.add('filled');
    if (!Array.isArray(texts)) {
      card.append(element('p', 'notes', 'This formation cannot be drawn: ' + texts.error));
      return;
    }
    const formation = { name: summary.name, texts, probes: texts.map((p) => p.map(Number)) };
    const notes = oddities(formation, formation.probes);
    if (notes.length) {
      const list = element('ul', 'notes');
      for (const note of notes) list.append(element('li', null, note));
      card.append(list);
    }
    card.append(formationViews(formation, {}).element);
  }

  // ---- What is odd about a formation -----------------------------------------
  function oddities(formation, probes) {
    const notes = [];
    if (formation.name === '') notes.push('The name is empty.');
    if (probes.length === 0) notes.push('No probes: there is nothing to draw.');
    if (probes.length === 1) notes.push('One probe: it is drawn at the centre when each formation is fitted to its box.');
    if (probes.length > 1 && probes.every((p) => samePoint(p, probes[0]))) {
      notes.push('All probes are at one point: they are drawn on top of each other.');
    }
    const zero = probes.filter((p) => p[3] === 0).length;
    const negative = probes.filter((p) => p[3] < 0).length;
    if (zero) notes.push(zero + ' probe(s) with a zero range: drawn as a point in the coverage view.');
    if (negative) notes.push(negative + ' probe(s) with a negative range: drawn dashed, with its size, in the coverage view.');
    const texts = formation.texts.flat();
    const negativeZeros = texts.filter((t) => t === '-0.0').length;
    if (negativeZeros) notes.push(negativeZeros + ' value(s) of negative zero (-0.0).');
    const notNumbers = texts.filter((t) => t === 'null').length;
    if (notNumbers) notes.push(notNumbers + ' value(s) that are not finite numbers: those probes are not drawn.');
    let largest = null;
    let smallest = null;
    texts.forEach((text) => {
      const magnitude = Math.abs(Number(text));
      if (magnitude >= LARGE && (largest === null || magnitude > Math.abs(Number(largest)))) largest = text;
      if (magnitude > 0 && magnitude < TINY && (smallest === null || magnitude < Math.abs(Number(smallest)))) smallest = text;
    });
    if (largest !== null) notes.push('Very large values (up to ' + largest + '): smaller differences cannot be seen beside them.');
    if (smallest !== null) notes.push('Vanishingly small values (down to ' + smallest + ').');
    return notes;
  }

  function samePoint(p, q) { return p[0] === q[0] && p[1] === q[1] && p[2] === q[2]; }

  // ---- Units ------------------------------------------------------------------
  const AU = 149597870700;
  const formats = new Map();
  const group = (value, digits) => {
    if (!formats.has(digits)) formats.set(digits, new Intl.NumberFormat('en-US', { maximumFractionDigits: digits }));
    return formats.get(digits).format(value);
  };

  // The unit a player reads a length of about `size` metres in.
  function unitFor(size) {
    if (size >= 0.01 * AU) return { name: 'AU', metres: AU };
    if (size >= 1000) return { name: 'km', metres: 1000 };
    return { name: 'm', metres: 1 };
  }

  function inUnit(value, unit, digits = 3) {
    const scaled = value / unit.metres;
    if (!Number.isFinite(scaled)) return String(value);
    if (scaled !== 0 && (Math.abs(scaled) >= 1e15 || Math.abs(scaled) < 1e-6)) return scaled.toPrecision(3);
    const shown = Math.abs(scaled) >= 100 ? Math.min(digits, 1) : digits;
    return group(Object.is(scaled, -0) ? 0 : scaled, shown);
  }

  // A grid step in its unit: short even where it is vast.
  const stepText = (value) => (value >= 1e15 ? value.toPrecision(3) : group(value, 6));

  // A length as a player reads it: "0.25 AU", "5,043.7 km", "12 m".
  function distance(value) {
    if (!Number.isFinite(value)) return 'not a number';
    const unit = unitFor(Math.abs(value));
    return inUnit(value, unit) + ' ' + unit.name;
  }

  function probeText(p, i) {
    return 'probe ' + (i + 1) + ': x ' + distance(p[0]) + ', y ' + distance(p[1]) + ', z ' + distance(p[2]) +
      ', range ' + distance(p[3]);
  }

  // ---- Drawings ---------------------------------------------------------------
  // Every drawing is a square of SIZE user units with the plot inside it.
  // Values are divided by the window's half-size before any difference is
  // taken, so that spreads near the double range neither overflow nor lose
  // the drawing.
  const BIG = 500;         // more probes than this: markers on a canvas
  const DRAG_START = 4;    // CSS pixels the pointer goes before a probe moves
  const LARGEST_MESSAGE = 'A probe cannot go beyond the largest number a package holds (about 1.8e308 m): it stays where it was.';
  const TABLE_PAGE = 200;  // rows of a probe table shown at once
  let fitEach = false;     // each formation fitted to its own box, or all on one scale
  let turnView = { yaw: -35, pitch: -60 };  // degrees; the 3D views start so

  const finiteOr0 = (v) => (Number.isFinite(v) ? v : 0);

  // The window of the projections: a centre per axis and one half-size.
  function projectionWindow(probes, common, fit) {
    if (!fit) return { centre: [0, 0, 0], half: Math.min((common.reach || 1) * 1.1, Number.MAX_VALUE) };
    const extents = [0, 1, 2].map((a) => axisExtent(probes.map((p) => p[a])));
    let magnitude = 0;
    for (const [lo, hi] of extents) magnitude = Math.max(magnitude, Math.abs(lo), Math.abs(hi));
    const unit = magnitude || 1;
    let spread = 0;
    for (const [lo, hi] of extents) spread = Math.max(spread, hi / unit - lo / unit);
    const half = spread > 0 ? (spread * unit) / 2 / FILL : (magnitude || 1) / FILL;
    return { centre: extents.map(([lo, hi]) => lo / 2 + hi / 2), half: Math.min(half, Number.MAX_VALUE), fitted: true };
  }

  function coverageWindow(probes, common, fit) {
    if (!fit) return { centre: [0, 0, 0], half: Math.min((common.cover || 1) * 1.05, Number.MAX_VALUE) };
    const reach = (p) => Math.abs(p[3]);
    const extents = [0, 1].map((a) => {
      if (probes.length === 0) return [0, 0];
      const unit = axisExtent(probes.map((p) => Math.max(Math.abs(p[a]), reach(p))))[1] || 1;
      const lo = axisExtent(probes.map((p) => p[a] / unit - reach(p) / unit))[0];
      const hi = axisExtent(probes.map((p) => p[a] / unit + reach(p) / unit))[1];
      return [lo * unit, hi * unit].map((x) => (Number.isFinite(x) ? x : Math.sign(x) * Number.MAX_VALUE));
    });
    const half = Math.max(extents[0][1] / 2 - extents[0][0] / 2, extents[1][1] / 2 - extents[1][0] / 2);
    return { centre: [extents[0][0] / 2 + extents[0][1] / 2, extents[1][0] / 2 + extents[1][1] / 2, 0],
             half: Math.min((half || Math.abs(extents[0][1]) || 1) / FILL, Number.MAX_VALUE) };
  }

  function axisExtent(values) {
    let lo = Infinity;
    let hi = -Infinity;
    for (const value of values) {
      if (!Number.isFinite(value)) continue;
      if (value < lo) lo = value;
      if (value > hi) hi = value;
    }
    return lo === Infinity ? [0, 0] : [lo, hi];
  }

  // A round length (1, 2 or 5 times a power of ten) near `target`.
  function niceStep(target) {
    if (!(target > 0) || !Number.isFinite(target)) return 0;
    const [mantissa, exponent] = target.toExponential(0).split('e');
    const step = Number(mantissa) >= 5 ? 5 : Number(mantissa) >= 2 ? 2 : 1;
    const length = Number(step + 'e' + exponent);
    return length > 0 && Number.isFinite(length) ? length : target;
  }

  // The views of one formation, its read-out and its table. `edit`, for the
  // workbench, makes the markers of the projections draggable:
  // { step(): metres, move(i, [x, y, z]), commit() }.
  function formationViews(formation, edit) {
    const probes = formation.probes;
    const common = edit && edit.common ? edit.common() : commonScale();
    const state = { selected: -1, hovered: -1, listeners: [] };
    const wrap = element('div', 'formation-views');
    const views = element('div', 'views');
    const readout = element('p', 'readout', probes.length ? 'Point at a probe, or focus a drawing and use the arrow keys.' : '');
    readout.setAttribute('aria-live', 'polite');
    // The workbench's editor fits the formation to its box unless asked not to.
    const fit = edit && edit.fit !== undefined ? edit.fit : fitEach;
    const pWindow = projectionWindow(probes, common, fit);
    const plots = [
      projection(probes, 0, 1, 'x', 'y', pWindow, state, edit),
      projection(probes, 0, 2, 'x', 'z', pWindow, state, edit),
      projection(probes, 1, 2, 'y', 'z', pWindow, state, edit),
      turnable(probes, pWindow, state, edit && edit.turn),
      coverage(formation, probes, coverageWindow(probes, common, fit), state),
    ];
    for (const plot of plots) views.append(plot.figure);
    const table = probeTable(formation, state, edit);
    const show = (i) => {
      for (const plot of plots) plot.mark(i);
      table.mark(i);
      if (i >= 0 && i < probes.length) readout.textContent = probeText(probes[i], i) + ' (' + formation.texts[i].join(', ') + ' m)';
    };
    state.select = (i, fromTable) => {
      state.selected = i;
      show(i);
      if (!fromTable) table.reveal(i);
      if (edit && edit.choose) edit.choose(i);
    };
    state.hover = (i) => {
      state.hovered = i;
      show(i >= 0 ? i : state.selected);
    };
    wrap.append(views, readout, table.element);
    // The probe chosen before the workbench was drawn again stays chosen.
    if (edit && edit.chosen >= 0 && edit.chosen < probes.length) state.select(edit.chosen);
    return { element: wrap, state };
  }

  function plotFrame(kind, label) {
    const figure = element('figure', 'view ' + kind);
    const box = element('div', 'plot-box');
    const svg = svgElement('svg', { viewBox: '0 0 ' + SIZE + ' ' + SIZE, role: 'img', tabindex: '0' });
    svg.setAttribute('aria-label', label);
    svg.append(svgElement('rect', { class: 'frame', x: PLOT.left, y: PLOT.top, width: PLOT.size, height: PLOT.size }));
    box.append(svg);
    figure.append(box);
    return { figure, box, svg };
  }

  // Grid lines, tick labels and the origin of a plot whose window is
  // centred on (ch, cv) with half-size `half`; gives the unit and grid step.
  function grid(svg, ch, cv, half, hName, vName) {
    // A round step in the unit the labels are in, two or three to a side.
    const unit = unitFor(half);
    // Near the largest double a round step in the unit can overflow: no grid then.
    const rough = niceStep(half / unit.metres) * unit.metres;
    const step = Number.isFinite(rough) ? rough : 0;
    const layer = svgElement('g', { class: 'grid' });
    const left = PLOT.left;
    const top = PLOT.top;
    const size = PLOT.size;
    const toX = (h) => CENTRE.x + (h / half - ch / half) * (size / 2);
    const toY = (v) => CENTRE.y - (v / half - cv / half) * (size / 2);
    if (step > 0) {
      for (const [centre, to, horizontal] of [[ch, toX, true], [cv, toY, false]]) {
        const first = Math.ceil((centre - half) / step);
        for (let k = first; k * step <= centre + half && k - first < 12; ++k) {
          const at = to(k * step);
          if (!Number.isFinite(at)) continue;
          if (horizontal) {
            layer.append(svgElement('line', { class: 'grid-line', x1: at, y1: top, x2: at, y2: top + size }));
            layer.append(svgText(inUnit(k * step, unit), at, top + size + 10, 'tick', 'middle'));
          } else {
            layer.append(svgElement('line', { class: 'grid-line', x1: left, y1: at, x2: left + size, y2: at }));
            layer.append(svgText(inUnit(k * step, unit), left - 3, at + 3, 'tick', 'end'));
          }
        }
      }
    }
    const ox = toX(0);
    const oy = toY(0);
    if (ox >= left && ox <= left + size && oy >= top && oy <= top + size) {
      layer.append(svgElement('path', { class: 'origin', d: `M${ox - 6} ${oy}h12M${ox} ${oy - 6}v12` }));
    }
    layer.append(svgText(hName + ' →', left + size, top + size + 22, 'axis-name', 'end'));
    const up = svgText(vName + ' →', 10, top, 'axis-name', 'end');
    up.setAttribute('transform', `rotate(-90 10 ${top})`);
    layer.append(up);
    svg.append(layer);
    return { step, unit, toX, toY };
  }

  // Arrow keys move between probes of a drawing; the pointer shows the
  // probe nearest to it.
  function probeKeys(svg, count, state) {
    svg.addEventListener('keydown', (e) => {
      if (!count) return;
      const moves = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
      let next = null;
      if (e.key in moves) next = state.selected < 0 ? 0 : (state.selected + moves[e.key] + count) % count;
      if (e.key === 'Home') next = 0;
      if (e.key === 'End') next = count - 1;
      if (next === null) return;
      e.preventDefault();
      state.select(next);
    });
    svg.addEventListener('focus', () => { if (state.selected < 0 && count) state.select(0); });
  }

  function nearestProbe(svg, event, positions) {
    const point = svg.createSVGPoint();
    point.x = event.clientX;
    point.y = event.clientY;
    const at = point.matrixTransform(svg.getScreenCTM().inverse());
    let best = -1;
    let bestDistance = 64;  // within 8 user units
    positions.forEach((p, i) => {
      if (!p) return;
      const d = (p[0] - at.x) ** 2 + (p[1] - at.y) ** 2;
      if (d < bestDistance) { best = i; bestDistance = d; }
    });
    return { index: best, at };
  }

  // Markers: circles for a formation of a usual size, a canvas beneath the
  // drawing for one of many thousands of probes.
  function drawMarkers(frame, positions, className, radius, titles) {
    if (positions.length <= BIG) {
      const layer = svgElement('g', { class: 'markers' });
      positions.forEach((p, i) => {
        if (!p) return;
        const marker = svgElement('circle', { class: className, r: radius, cx: p[0], cy: p[1] });
        marker.dataset.i = String(i);
        if (titles) {
          const title = svgElement('title');
          title.textContent = titles(i);
          marker.append(title);
        }
        layer.append(marker);
      });
      frame.svg.append(layer);
      return;
    }
    const canvas = element('canvas', 'markers');
    let scale = 2;
    canvas.width = SIZE * scale;
    canvas.height = SIZE * scale;
    canvas.setAttribute('aria-hidden', 'true');
    frame.box.prepend(canvas);
    const paint = () => {
      const context = canvas.getContext('2d');
      context.scale(scale, scale);
      context.fillStyle = probeColour();
      // One path for all the markers: far quicker than a fill each.
      context.beginPath();
      for (const p of positions) {
        if (p) context.rect(p[0] - 1, p[1] - 1, 2, 2);
      }
      context.fill();
    };
    requestAnimationFrame(paint);
    // A drawing shown larger than that (on a wide screen) is painted again
    // with as many pixels as it is shown with, so that its markers stay
    // sharp. The browser tells its size after laying the page out: reading
    // it here would make the browser lay out the page once per canvas.
    if (window.ResizeObserver) {
      new ResizeObserver(([entry]) => {
        const shown = Math.ceil((entry.contentRect.width * (window.devicePixelRatio || 1)) / SIZE);
        if (shown <= scale) return;
        scale = shown;
        canvas.width = SIZE * scale;
        canvas.height = SIZE * scale;
        paint();
      }).observe(canvas);
    }
  }

  // The markers' colour, read once per colour scheme: reading styles makes
  // the browser lay out the page first.
  let colour = null;
  const scheme = window.matchMedia('(prefers-color-scheme: dark)');
  scheme.addEventListener('change', () => { colour = null; });
  function probeColour() {
    if (colour === null) colour = getComputedStyle(document.documentElement).getPropertyValue('--probe').trim() || '#0b5cad';
    return colour;
  }

  function cursor(svg) {
    const ring = svgElement('circle', { class: 'cursor', r: 7, cx: -99, cy: -99 });
    ring.setAttribute('visibility', 'hidden');
    svg.append(ring);
    return (p) => {
      ring.setAttribute('visibility', p ? 'visible' : 'hidden');
      if (p) { ring.setAttribute('cx', p[0]); ring.setAttribute('cy', p[1]); }
    };
  }

  function markHighlight(svg, i) {
    for (const lit of svg.querySelectorAll('.hl')) lit.classList.remove('hl');
    if (i >= 0) for (const item of svg.querySelectorAll('[data-i="' + i + '"]')) item.classList.add('hl');
  }

  function projection(probes, h, v, hName, vName, win, state, edit) {
    const frame = plotFrame('projection', 'probe positions seen along ' + 'xyz'[3 - h - v] + ': ' + hName + ' across, ' + vName +
                            ' up; ' + probes.length + ' probe(s); arrow keys move between probes');
    frame.figure.dataset.axes = hName + vName;
    const svg = frame.svg;
    const axes = grid(svg, win.centre[h], win.centre[v], win.half, hName, vName);
    svg.dataset.half = String(win.half);
    if (probes.length === 0) svg.append(svgText('no probes', CENTRE.x, CENTRE.y, 'empty', 'middle'));
    const at = (p) => (Number.isFinite(p[h]) && Number.isFinite(p[v]) ? [axes.toX(p[h]), axes.toY(p[v])] : null);
    let positions = probes.map(at);
    drawMarkers(frame, positions, 'probe', MARKER, (i) => probeText(probes[i], i));
    const place = cursor(svg);
    if (edit && edit.move) {
      svg.dataset.key = 'view-' + hName + vName;
      // Shift+arrows move the chosen probe by the step; Delete deletes it.
      svg.addEventListener('keydown', (e) => {
        const chosen = state.selected;
        if (chosen < 0 || e.ctrlKey || e.metaKey || e.altKey) return;
        const nudges = { ArrowRight: [h, 1], ArrowLeft: [h, -1], ArrowUp: [v, 1], ArrowDown: [v, -1] };
        if (e.shiftKey && e.key in nudges) {
          e.preventDefault();
          e.stopImmediatePropagation();
          const [axis, sign] = nudges[e.key];
          edit.nudge(chosen, axis, sign * (edit.step() || axes.step / 10));
        } else if (e.key === 'Delete' || e.key === 'Backspace') {
          e.preventDefault();
          edit.remove(chosen);
        }
      });
    }
    probeKeys(svg, probes.length, state);
    svg.addEventListener('pointermove', (e) => {
      if (dragging) return;
      state.hover(nearestProbe(svg, e, positions).index);
    });
    svg.addEventListener('pointerleave', () => { if (!dragging) state.hover(-1); });
    // A press on a probe chooses it; it moves only once the pointer has gone
    // a few pixels, and then by the pointer's movement, never to where the
    // pointer is.
    let dragging = null;
    svg.addEventListener('pointerdown', (e) => {
      const { index, at: from } = nearestProbe(svg, e, positions);
      if (index < 0) return;
      state.select(index);
      // The keys then go to this drawing.
      svg.focus({ preventScroll: true });
      if (!edit || !edit.move) return;
      e.preventDefault();
      svg.setPointerCapture(e.pointerId);
      dragging = { index, start: probes[index].slice(), from, x: e.clientX, y: e.clientY, moving: false, moved: null };
    });
    svg.addEventListener('pointermove', (e) => {
      if (!dragging) return;
      if (!dragging.moving) {
        if (Math.hypot(e.clientX - dragging.x, e.clientY - dragging.y) < DRAG_START) return;
        dragging.moving = true;
      }
      const { at: point } = nearestProbe(svg, e, []);
      const step = edit.step();
      const snap = (value) => (step > 0 ? Math.round(value / step) * step : value) + 0;  // never -0
      // An axis the pointer has not moved along keeps its value as it is.
      const value = (start, pixels, sign) => (pixels === 0 ? start : snap(start + sign * (pixels / (PLOT.size / 2)) * win.half));
      const moved = dragging.start.slice(0, 3);
      moved[h] = value(dragging.start[h], point.x - dragging.from.x, 1);
      moved[v] = value(dragging.start[v], point.y - dragging.from.y, -1);
      if (!moved.every(Number.isFinite)) {
        edit.refuse(LARGEST_MESSAGE);
        return;
      }
      dragging.moved = moved;
      edit.move(dragging.index, moved);
      probes[dragging.index] = moved.concat(dragging.start[3]);
      positions = probes.map(at);
      const marker = svg.querySelector('circle.probe[data-i="' + dragging.index + '"]');
      if (marker) { marker.setAttribute('cx', positions[dragging.index][0]); marker.setAttribute('cy', positions[dragging.index][1]); }
      place(positions[dragging.index]);
    });
    const drop = () => {
      if (!dragging) return;
      const { moved, start } = dragging;
      dragging = null;
      // A click, or a drag that came back to where it started, is no edit.
      if (moved && moved.some((value, k) => !Object.is(value, start[k]))) edit.commit();
    };
    svg.addEventListener('pointerup', drop);
    svg.addEventListener('pointercancel', drop);
    frame.figure.append(element('figcaption', null, hName + '–' + vName + ' · grid ' + stepText(axes.step / axes.unit.metres) + ' ' + axes.unit.name +
                                (win.fitted ? ' · fitted' : ' · common scale')));
    return { figure: frame.figure, mark: (i) => { markHighlight(svg, i); place(i >= 0 ? positions[i] : null); } };
  }

  // A view that can be turned: by dragging, by the arrow keys, and back with
  // the reset button.
  // `kept`, where given, holds the angles, so that the view stays as turned
  // when it is drawn again (the workbench's editor after each edit).
  function turnable(probes, win, state, kept) {
    const frame = plotFrame('turn', '3D view of the probes, turned by dragging or the arrow keys; ' + probes.length + ' probe(s)');
    const svg = frame.svg;
    const layer = svgElement('g');
    svg.append(layer);
    const half = Math.min(win.half * 1.6, Number.MAX_VALUE);
    let positions = [];
    const angles = kept || { yaw: turnView.yaw, pitch: turnView.pitch };
    // Tilted no further than straight down or straight up: never upside down.
    const tilt = (pitch) => Math.max(-90, Math.min(90, pitch));
    // Positions relative to the window's centre, in halves of the window.
    const normal = (p) => [0, 1, 2].map((k) => p[k] / half - win.centre[k] / half);
    const turn = ([x, y, z]) => {
      const a = (angles.yaw * Math.PI) / 180;
      const b = (angles.pitch * Math.PI) / 180;
      const x1 = x * Math.cos(a) - y * Math.sin(a);
      const y1 = x * Math.sin(a) + y * Math.cos(a);
      const y2 = y1 * Math.cos(b) - z * Math.sin(b);
      const z2 = y1 * Math.sin(b) + z * Math.cos(b);
      return [CENTRE.x + x1 * (PLOT.size / 2), CENTRE.y - z2 * (PLOT.size / 2), y2];
    };
    const project = (p) => turn(normal(p));
    let place = () => {};
    const draw = () => {
      layer.replaceChildren();
      // The axes start at the window's centre: the origin on the common
      // scale, the formation's middle when it is fitted.
      const origin = turn([0, 0, 0]);
      for (const [k, name] of [[0, 'x'], [1, 'y'], [2, 'z']]) {
        const end = [0, 0, 0];
        end[k] = win.half / half;
        const p = turn(end);
        layer.append(svgElement('line', { class: 'axis', x1: origin[0], y1: origin[1], x2: p[0], y2: p[1] }),
                     svgText(name, p[0], p[1] - 2, 'axis-name', 'middle'));
      }
      positions = probes.map((p) => (p.slice(0, 3).every(Number.isFinite) ? project(p) : null));
      const order = positions.map((p, i) => i).filter((i) => positions[i]).sort((i, j) => positions[j][2] - positions[i][2]);
      if (probes.length <= BIG) {
        for (const i of order) {
          const marker = svgElement('circle', { class: 'probe', r: MARKER - 1, cx: positions[i][0], cy: positions[i][1] });
          marker.dataset.i = String(i);
          layer.append(marker);
        }
      } else {
        const sparse = [];
        for (let k = 0; k < order.length; k += Math.ceil(order.length / BIG)) sparse.push(positions[order[k]]);
        for (const p of sparse) layer.append(svgElement('rect', { class: 'probe', x: p[0] - 1, y: p[1] - 1, width: 2, height: 2 }));
      }
      place = cursor(layer);
      if (state.selected >= 0) place(positions[state.selected]);
    };
    draw();
    svg.addEventListener('keydown', (e) => {
      const turns = { ArrowLeft: ['yaw', -15], ArrowRight: ['yaw', 15], ArrowUp: ['pitch', -15], ArrowDown: ['pitch', 15] };
      if (!(e.key in turns)) return;
      e.preventDefault();
      const [angle, by] = turns[e.key];
      angles[angle] = angle === 'pitch' ? tilt(angles.pitch + by) : angles.yaw + by;
      draw();
    });
    let drag = null;
    svg.addEventListener('pointerdown', (e) => {
      drag = { x: e.clientX, y: e.clientY, yaw: angles.yaw, pitch: angles.pitch };
      svg.setPointerCapture(e.pointerId);
    });
    svg.addEventListener('pointermove', (e) => {
      if (!drag) {
        state.hover(nearestProbe(svg, e, positions).index);
        return;
      }
      const box = svg.getBoundingClientRect();
      angles.yaw = drag.yaw + ((e.clientX - drag.x) / box.width) * 180;
      angles.pitch = tilt(drag.pitch + ((e.clientY - drag.y) / box.height) * 180);
      draw();
    });
    svg.addEventListener('pointerup', () => { drag = null; });
    svg.addEventListener('pointerleave', () => { if (!drag) state.hover(-1); });
    const reset = element('button', 'button small', 'Reset view');
    reset.type = 'button';
    reset.addEventListener('click', () => {
      angles.yaw = turnView.yaw;
      angles.pitch = turnView.pitch;
      draw();
    });
    const caption = element('figcaption', null, '3D, turn by dragging or with the arrow keys ');
    caption.append(reset);
    frame.figure.append(caption);
    return { figure: frame.figure, mark: (i) => { markHighlight(svg, i); place(i >= 0 ? positions[i] : null); }, angles };
  }

  function coverage(formation, probes, win, state) {
    const frame = plotFrame('coverage', 'scan ranges seen along z, x across, y up: each circle is one probe’s range, to scale');
    const svg = frame.svg;
    const axes = grid(svg, win.centre[0], win.centre[1], win.half, 'x', 'y');
    if (probes.length === 0) svg.append(svgText('no probes', CENTRE.x, CENTRE.y, 'empty', 'middle'));
    const positions = probes.map((p) => (Number.isFinite(p[0]) && Number.isFinite(p[1]) ? [axes.toX(p[0]), axes.toY(p[1])] : null));
    drawMarkers(frame, positions, 'probe', 2.5, null);
    if (probes.length <= BIG) {
      const rings = svgElement('g', { class: 'ranges' });
      probes.forEach((p, i) => {
        if (!positions[i]) return;
        const radius = Math.min((Math.abs(finiteOr0(p[3])) / win.half) * (PLOT.size / 2), 1e6);
        const circle = svgElement('circle', { class: 'range', cx: positions[i][0], cy: positions[i][1], r: radius });
        if (p[3] < 0) circle.setAttribute('stroke-dasharray', '4 3');
        circle.dataset.i = String(i);
        rings.append(circle);
      });
      svg.append(rings);
    }
    const place = cursor(svg);
    probeKeys(svg, probes.length, state);
    svg.addEventListener('pointermove', (e) => state.hover(nearestProbe(svg, e, positions).index));
    svg.addEventListener('pointerleave', () => state.hover(-1));
    svg.addEventListener('pointerdown', (e) => {
      const { index } = nearestProbe(svg, e, positions);
      if (index >= 0) state.select(index);
    });
    const caption = element('figcaption', null, 'coverage, x–y · grid ' + stepText(axes.step / axes.unit.metres) + ' ' + axes.unit.name + ' · ' + rangeText(formation));
    const legend = element('span', 'coverage-legend');
    legend.append(svgLegend(), ' a circle is one probe’s scan range, to scale; dots are the probes');
    caption.append(element('br'), legend);
    frame.figure.append(caption);
    return { figure: frame.figure, mark: (i) => { markHighlight(svg, i); place(i >= 0 ? positions[i] : null); } };
  }

  function svgLegend() {
    const svg = svgElement('svg', { viewBox: '0 0 20 20', width: 16, height: 16, 'aria-hidden': 'true', class: 'legend-key' });
    svg.append(svgElement('circle', { class: 'range', cx: 10, cy: 10, r: 8 }), svgElement('circle', { class: 'probe', cx: 10, cy: 10, r: 2.5 }));
    return svg;
  }

  function rangeText(formation) {
    const ranges = formation.probes.map((p) => p[3]).filter(Number.isFinite);
    if (ranges.length === 0) return 'no ranges';
    const lo = Math.min(...ranges);
    const hi = Math.max(...ranges);
    return lo === hi ? 'range ' + distance(lo) : 'ranges ' + distance(lo) + ' to ' + distance(hi);
  }

  // The probe table: the numbers as the tool writes them, in metres, with
  // the lengths a player reads beside them; one tab stop, the arrow keys
  // between rows, and pages of TABLE_PAGE rows for a large formation.
  function probeTable(formation, state, edit) {
    const wrap = element('div', 'table-wrap');
    const count = formation.probes.length;
    let page = 0;
    let active = 0;
    const table = element('table', 'probes');
    const caption = element('caption', null, 'Probes of ');
    caption.append(formation.name ? nameNode(formation.name) : 'the unnamed formation', ', in metres');
    const head = element('tr');
    for (const title of ['probe', 'x', 'y', 'z', 'range']) {
      const th = element('th', null, title);
      th.scope = 'col';
      head.append(th);
    }
    const thead = element('thead');
    thead.append(head);
    const tbody = element('tbody');
    table.append(caption, thead, tbody);
    const pager = element('p', 'pager');
    const previous = element('button', 'button small', 'Previous rows');
    const next = element('button', 'button small', 'Next rows');
    const where = element('span', 'rows-shown');
    previous.type = next.type = 'button';
    pager.append(previous, ' ', where, ' ', next);
    const fill = () => {
      tbody.replaceChildren();
      const from = page * TABLE_PAGE;
      const to = Math.min(count, from + TABLE_PAGE);
      for (let i = from; i < to; ++i) {
        const row = element('tr');
        row.dataset.i = String(i);
        row.tabIndex = i === active ? 0 : -1;
        const th = element('th', null, String(i + 1));
        th.scope = 'row';
        row.append(th);
        formation.texts[i].forEach((value, k) => {
          const cell = element('td');
          if (edit && edit.cell) cell.append(edit.cell(i, k, value));
          else cell.append(element('span', 'exact', value));
          cell.append(element('span', 'friendly', Number.isFinite(formation.probes[i][k]) ? distance(formation.probes[i][k]) : ''));
          row.append(cell);
        });
        tbody.append(row);
      }
      if (count > TABLE_PAGE) {
        where.textContent = 'rows ' + group(from + 1, 0) + '–' + group(to, 0) + ' of ' + group(count, 0);
        previous.disabled = page === 0;
        next.disabled = to >= count;
      }
    };
    previous.addEventListener('click', () => { page -= 1; active = page * TABLE_PAGE; fill(); });
    next.addEventListener('click', () => { page += 1; active = page * TABLE_PAGE; fill(); });
    tbody.addEventListener('keydown', (e) => {
      const row = e.target.closest('tr');
      if (!row || e.target !== row) return;
      const i = Number(row.dataset.i);
      const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10 };
      let to = null;
      if (e.key in moves) to = Math.max(0, Math.min(count - 1, i + moves[e.key]));
      if (e.key === 'Home') to = 0;
      if (e.key === 'End') to = count - 1;
      if (to === null) return;
      e.preventDefault();
      focusRow(to);
    });
    const focusRow = (i) => {
      if (Math.floor(i / TABLE_PAGE) !== page) { page = Math.floor(i / TABLE_PAGE); active = i; fill(); }
      const row = tbody.querySelector('tr[data-i="' + i + '"]');
      if (row) row.focus();
    };
    tbody.addEventListener('focusin', (e) => {
      const row = e.target.closest('tr');
      if (!row) return;
      for (const r of tbody.querySelectorAll('tr[tabindex="0"]')) if (r !== row) r.tabIndex = -1;
      row.tabIndex = 0;
      active = Number(row.dataset.i);
      state.select(active, true);
    });
    tbody.addEventListener('pointerover', (e) => {
      const row = e.target.closest('tr');
      if (row) state.hover(Number(row.dataset.i));
    });
    tbody.addEventListener('pointerleave', () => state.hover(-1));
    fill();
    wrap.append(table);
    if (count > TABLE_PAGE) wrap.append(pager);
    return {
      element: wrap,
      mark(i) {
        for (const lit of tbody.querySelectorAll('.hl')) lit.classList.remove('hl');
        const row = tbody.querySelector('tr[data-i="' + i + '"]');
        if (row) row.classList.add('hl');
      },
      reveal(i) {
        if (i < 0) return;
        if (Math.floor(i / TABLE_PAGE) !== page) { page = Math.floor(i / TABLE_PAGE); fill(); }
        active = i;
        for (const r of tbody.querySelectorAll('tr')) r.tabIndex = Number(r.dataset.i) === i ? 0 : -1;
        this.mark(i);
      },
    };
  }

  // ---- The workbench: making a package --------------------------------------
  // Formations gathered from any open file, edited here, and saved with the
  // tool's own package writer. Every change goes through `change`, which
  // keeps the history for undo and redo.
  const bench = { formations: [], selected: -1, chosen: -1, history: [], future: [], saved: null, step: 0, fit: true,
                  turn: { yaw: turnView.yaw, pitch: turnView.pitch } };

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
    return (now) => {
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
  }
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

  // `said` says what the edit did (a function: worked out after it), for
  // the line that announces it and for what Undo and Redo then say.
  function change(edit, focusKey, said) {
    commitTyped();
    const before = snapshot();
    bench.future = [];
    edit();
    before.said = typeof said === 'function' ? said() : said;
    pushStep(bench.history, before);
    renderBench(focusKey);
    announce(before.said + '.');
  }

  function undo(redo) {
    commitTyped();
    const from = redo ? bench.future : bench.history;
    const to = redo ? bench.history : bench.future;
    if (!from.length) return;
    const state = from.pop();
    pushStep(to, Object.assign(snapshot(), { said: state.said }));
    bench.formations = state.formations;
    bench.selected = state.selected;
    bench.chosen = state.chosen;
    renderBench(redo ? 'redo' : 'undo');
    announce((redo ? 'Redone: ' : 'Undone: ') + state.said + '.');
  }

  const dirty = () => bench.saved !== JSON.stringify(bench.formations.map((f) => [f.id, f.name, f.probes.map((p) => p.map(String))]));

  function nextId() {
    let largest = 0n;
    for (const f of bench.formations) if (BigInt(f.id) > largest) largest = BigInt(f.id);
    return String(largest < INT64_MAX ? largest + 1n : largest);
  }

  // Takes formation `index` of `slot` (its probes as the numbers they are).
  async function gather(slot, index, button) {
    const source = slots[slot].formations[index];
    const texts = await probesOf(slot, index);
    if (!Array.isArray(texts)) return;
    change(() => {
      bench.formations.push({ id: source.id, name: source.name, probes: texts.map((p) => p.map(Number)) });
      bench.selected = bench.formations.length - 1;
      bench.chosen = -1;
    }, null, () => quoted(source.name) + ' added to the new package (' + bench.formations.length + ' formation(s))');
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
    if (restarting) await restarting;
    const answer = await engine.call('write', { bytes: described(formations) });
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
    bench.saved = JSON.stringify(bench.formations.map((f) => [f.id, f.name, f.probes.map((p) => p.map(String))]));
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

  async function pasteFormations() {
    const area = document.getElementById('bench-text');
    const message = document.getElementById('bench-text-message');
    const refuse = (text) => {
      message.textContent = text;
      message.classList.add('error');
      area.focus();
    };
    if (restarting) await restarting;
    let answer = null;
    let changes = [];
    let firstError = null;
    for (const reading of readings(area.value)) {
      answer = await engine.call('readText', { slot: slotNumber.paste, value: reading.value });
      if (!answer.error) {
        changes = reading.changes;
        break;
      }
      if (firstError === null) firstError = answer.error;
    }
    if (answer.error) {
      refuse('Not added: no package or formation was found in the text. As it is, the tool’s reader says: ' + firstError);
      return;
    }
    message.classList.remove('error');
    const taken = await takeRead(answer, 'paste');
    if (taken.error) {
      refuse('Not added: ' + taken.error);
      return;
    }
    message.textContent = taken.length + ' formation(s) added from the text' +
      (changes.length ? '; to read it, the page ' + listed(changes).replace(/, ([^,]*)$/, ' and $1') + '.' : '.');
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
    change(() => {
      bench.formations.push(...taken);
      bench.selected = bench.formations.length - 1;
      bench.chosen = -1;
    }, focusKey, taken.length + ' formation(s) added to the new package');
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
      if (restarting) await restarting;
      const answer = await engine.call('read', { slot: slotNumber.paste, kind: 'package', file, name: file.name });
      const taken = answer.error ? answer : await takeRead(answer, undefined);
      lines[lines.length - 1] = nameText(file.name) + (taken.error ? ': not added: ' + taken.error
        : ': ' + taken.length + ' formation(s) added to the work.');
      say();
    }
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
    change(() => {
      bench.formations.push({ id: nextId(), name: names[kind] + ' ' + Math.floor(count), probes: shapeProbes(kind, count, radius, Math.round(range), height) });
      bench.selected = bench.formations.length - 1;
      bench.chosen = -1;
    }, 'shape', () => quoted(bench.formations.at(-1).name) + ' added to the new package');
  }

  // ---- Drawing the workbench ---------------------------------------------------
  function renderBenchHead() {
    const unsaved = bench.formations.length > 0 && dirty();
    document.getElementById('bench-summary').textContent = bench.formations.length + ' formation(s)' + (unsaved ? ', not saved yet' : '');
    document.getElementById('bench-save').disabled = bench.formations.length === 0;
    document.getElementById('bench-undo').disabled = bench.history.length === 0;
    document.getElementById('bench-redo').disabled = bench.future.length === 0;
  }

  let benchRun = 0;
  // What the fields drawn stand for: typing goes on in a field drawn again
  // only while these are the same.
  const benchScope = () => bench.formations.length + '/' + bench.selected + '/' +
    (bench.formations[bench.selected] ? bench.formations[bench.selected].probes.length : 0);
  async function renderBench(focusKey) {
    const run = ++benchRun;
    const active = focusKey === undefined ? document.activeElement && document.activeElement.dataset.key : focusKey;

    renderBenchHead();
    renderWorkOutcome();
    keepWork();
    const list = document.getElementById('bench-list');
    const carry = carryTyping(list.dataset.scope);
    list.replaceChildren();
    bench.formations.forEach((f, i) => list.append(benchItem(f, i)));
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
    if (run !== benchRun) return;
    const carryOn = carryTyping(editor.dataset.scope);
    editor.replaceChildren(benchEditor(selected, texts));
    delete editor.dataset.drawing;
    editor.dataset.scope = benchScope();
    refocus(active);
    carryOn(editor.dataset.scope);
  }

  // The work's warnings and, with an account open, what apply and replace
  // would do with the work there, each as the tool's own edit decides it,
  // with the mends that put a skipped formation in; drawn again at every
  // edit.
  let workRun = 0;
  async function renderWorkOutcome() {
    const run = ++workRun;
    const warnings = document.getElementById('bench-warnings');
    const panel = document.getElementById('bench-outcome');
    panel.dataset.pending = 'true';
    const clear = () => {
      warnings.replaceChildren();
      warnings.hidden = true;
      panel.replaceChildren();
      panel.hidden = true;
      delete panel.dataset.pending;
    };
    const unwritable = notFinite(bench.formations);
    if (!bench.formations.length) return clear();
    if (restarting) await restarting;
    const answer = unwritable ? { summary: { error: unwritable } }
      : await engine.call('work', { bytes: described(bench.formations), updating: updatingOf(bench.formations), account: Boolean(slots.account) });
    if (run !== workRun) return;
    const active = document.activeElement;
    const hadFocus = panel.contains(active) || warnings.contains(active);
    clear();
    if (!answer.summary || answer.summary.error) {
      if (answer.summary) warnings.append(element('li', null, 'The work cannot be read as a package: ' + answer.summary.error));
      warnings.hidden = !warnings.children.length;
      return;
    }
    for (const text of packageWarnings(answer.summary.formations, false, answer.summary.most)) warnings.append(element('li', null, text));
    if (repeatedIds(bench.formations).length) {
      const item = element('li');
      item.append(button('Renumber the repeated ids', 'renumber', renumber, 'Renumber the repeated ids: each later formation gets a fresh id'));
      warnings.append(item);
    }
    warnings.hidden = !warnings.children.length;
    if (answer.apply) {
      panel.hidden = false;
      panel.append(element('h3', null, 'What apply and replace would do with this work in ' + nameText(slots.account.name)),
                   element('p', 'legend', 'Worked out by the tool’s own code at every edit, on a copy in this page; the account file is not changed.'));
      ['apply', 'replace'].forEach((command) => {
        const section = element('section', 'outcome-command');
        section.dataset.command = command;
        section.append(element('h4', null, command));
        const result = answer[command];
        if (result.error) section.append(element('p', 'message refused', result.error));
        else {
          section.append(outcomeList(result, bench.formations, command === 'apply' ? applyMends : null));
          const save = element('button', 'button small', 'Save the account file as ' + command + ' would leave it…');
          save.type = 'button';
          save.dataset.key = 'save-account-' + command;
          save.addEventListener('click', () => { commitTyped(); saveAccount(command === 'replace', save, described(bench.formations)); });
          section.append(element('p', 'legend', 'Straight from the work. Keep the original file, and close the game client before you put the saved file in its place.'), save);
        }
        panel.append(section);
      });
    }
    if (hadFocus && !panel.contains(document.activeElement) && !warnings.contains(document.activeElement)) {
      refocus(active && active.dataset && active.dataset.key ? active.dataset.key : 'save');
    }
  }

  // Which formations of the work apply is to write in the place of the
  // account's formation of their name, a byte each.
  const updatingOf = (formations) => Uint8Array.from(formations, (f) => (f.update ? 1 : 0));

  // What puts a formation apply skips for its name into the account: a
  // name like it that nothing takes, or (for the account's own name) taking
  // the place of the account's formation; and the way back from that.
  const applyMends = {
    skipped(entry, item) {
      const i = entry.index;
      if (entry.free) {
        item.append(' ', button('Rename to ' + nameText(entry.free), 'rename-' + i, () => change(() => { bench.formations[i].name = entry.free; }, 'name-' + i,
          'Formation ' + (i + 1) + ' renamed from ' + quoted(bench.formations[i].name) + ' to ' + quoted(entry.free))));
      }
      if (entry.reason === 'name-in-account') {
        item.append(' ', button('Update my formation', 'update-' + i, () => change(() => { bench.formations[i].update = true; }, 'name-' + i,
          'Apply of formation ' + (i + 1) + ', ' + quoted(bench.formations[i].name) + ', now updates the account’s formation of this name'),
        'Update my formation: apply puts formation ' + (i + 1) + ' in the place of the account’s formation of this name'));
      }
    },
    left(formation, item) {
      if (!formation.updates) return;
      const i = formation.source;
      item.append(' ', button('Do not update', 'keep-apart-' + i, () => change(() => { delete bench.formations[i].update; }, 'name-' + i,
        'Apply of formation ' + (i + 1) + ' no longer updates the account’s formation of this name')));
    },
  };

  // Each formation whose id an earlier one has gets a fresh id.
  function renumber() {
    const given = [];
    change(() => {
      for (const [i] of repeatedIds(bench.formations)) {
        bench.formations[i].id = nextId();
        given.push('formation ' + (i + 1) + ' id ' + bench.formations[i].id);
      }
    }, 'renumber', () => 'Repeated ids renumbered: ' + listed(given));
  }

  async function numberTexts(probes) {
    if (!probes.length) return [];
    const values = new Float64Array(probes.flat());
    const texts = await engine.call('numbers', { values });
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
    change(() => {
      const [moved] = bench.formations.splice(from, 1);
      bench.formations.splice(to, 0, moved);
      if (bench.selected !== from) bench.chosen = -1;
      bench.selected = to;
    }, 'move-' + to, () => quoted(bench.formations[to].name) + ' moved to formation ' + (to + 1) + ' of ' + bench.formations.length);
  }

  function benchItem(f, i) {
    const item = element('li', 'bench-item' + (i === bench.selected ? ' selected' : ''));
    item.dataset.index = String(i);
    const label = f.name ? nameText(f.name) : 'unnamed formation';
    const handle = button('⠿', 'move-' + i, () => {}, 'Move “' + label + '”, formation ' + (i + 1) + ' of ' + bench.formations.length +
                          ': arrow keys up and down, or drag');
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
    name.value = f.name;
    name.dir = 'auto';
    name.setAttribute('aria-label', 'Name of formation ' + (i + 1));
    typedField(name, (focusKey) => {
      if (name.value !== bench.formations[i].name) change(() => { bench.formations[i].name = name.value; }, focusKey,
                   'Formation ' + (i + 1) + ' renamed from ' + quoted(bench.formations[i].name) + ' to ' + quoted(name.value));
    });
    const id = keyed(element('input', 'bench-id'), 'id-' + i);
    id.value = f.id;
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
      if (String(value) !== bench.formations[i].id) change(() => { bench.formations[i].id = String(value); }, focusKey,
                                                                'Formation ' + (i + 1) + ' given id ' + value);
    });
    const count = element('span', 'count', f.probes.length + ' probe(s)');
    const actions = element('span', 'bench-actions');
    actions.append(
      button(i === bench.selected ? 'Editing' : 'Edit', 'edit-' + i, () => {
        if (bench.selected !== i) bench.chosen = -1;
        bench.selected = i;
        renderBench('edit-' + i);
      }, (i === bench.selected ? 'Editing' : 'Edit') + ' “' + label + '”'),
      button('Duplicate', 'duplicate-' + i, () => change(() => {
        bench.formations.splice(i + 1, 0, structuredClone(Object.assign({}, bench.formations[i], { id: nextId(), name: bench.formations[i].name + ' copy' })));
        bench.selected = i + 1;
        bench.chosen = -1;
      }, 'duplicate-' + i, () => quoted(bench.formations[i].name) + ' duplicated as formation ' + (i + 2)), 'Duplicate “' + label + '”'),
      button('Copy', 'copy-' + i, () => copyFormation(i), 'Copy “' + label + '” as package text'),
      button('Remove', 'remove-' + i, () => change(() => {
        // The formation being edited stays the one edited.
        if (bench.selected === i) bench.chosen = -1;
        if (i < bench.selected) bench.selected -= 1;
        bench.formations.splice(i, 1);
        bench.selected = Math.min(bench.selected, bench.formations.length - 1);
      }, 'remove-' + Math.min(i, bench.formations.length - 2), quoted(f.name) + ' removed'), 'Remove “' + label + '”'));
    item.append(handle, element('span', 'position', (i + 1) + '.'), name, element('span', 'id-label', 'id'), id, count, actions);
    return item;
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
    const removeProbe = (chosen) => change(() => {
      bench.formations[index].probes.splice(chosen, 1);
      bench.chosen = Math.min(chosen, bench.formations[index].probes.length - 1);
    }, document.activeElement && document.activeElement.dataset.key, 'Probe ' + (chosen + 1) + ' of ' + quoted(f.name) + ' deleted');
    const edit = {
      common: benchScale,
      fit: bench.fit,
      turn: bench.turn,
      step: () => bench.step,
      chosen: bench.chosen,
      choose(i) { bench.chosen = i; },
      move(i, xyz) {
        probes[i] = xyz.concat(probes[i][3]);
      },
      commit() {
        change(() => { bench.formations[index].probes = probes.map((p) => p.slice()); }, document.activeElement && document.activeElement.dataset.key,
               'A probe of ' + quoted(f.name) + ' moved');
      },
      nudge(i, axis, by) {
        const value = bench.formations[index].probes[i][axis] + by + 0;
        if (!Number.isFinite(value)) {
          announce(LARGEST_MESSAGE);
          return;
        }
        change(() => { bench.formations[index].probes[i][axis] = value; }, document.activeElement.dataset.key,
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
            change(() => { bench.formations[index].probes[i][k] = value; bench.selected = index; }, focusKey,
                   'Probe ' + (i + 1) + ' ' + ['x', 'y', 'z', 'range'][k] + ' of ' + quoted(f.name) + ' set to ' + entered + ' m');
          }
        });
        return input;
      },
    };
    const tools = element('p', 'bench-tools');
    tools.append(
      button('Add a probe', 'add-probe', () => change(() => {
        const list = bench.formations[index].probes;
        list.push(list.length ? list[list.length - 1].slice() : [0, 0, 0, 37399467675]);
      }, 'add-probe', () => 'Probe ' + bench.formations[index].probes.length + ' added to ' + quoted(f.name))),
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
      bench.fit = fitInput.checked;
      renderBench('fit');
    });
    fitBox.append(fitInput, ' Fit this formation to its box (instead of one scale for the whole package)');
    tools.append(' ', fitBox);
    const views = formationViews({ name: f.name, texts, probes }, edit);
    views.element.querySelectorAll('figure.projection svg').forEach((svg) => svg.classList.add('editable'));
    wrap.append(tools, element('p', 'legend', 'Click a probe in the x–y, x–z or y–z drawing to choose it, drag it to move it (it snaps to the step chosen above), ' +
                                             'or focus the drawing: the arrow keys choose a probe, Shift with the arrow keys moves it by the step, Delete deletes it. ' +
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
    document.getElementById('bench-paste').addEventListener('click', pasteFormations);
    document.getElementById('shape-add').addEventListener('click', addShape);
    document.getElementById('bench-step').addEventListener('change', (e) => { bench.step = Number(e.target.value) || 0; });
    document.addEventListener('keydown', (e) => {
      if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
      if (e.target.matches && e.target.matches('input, textarea')) return;
      const key = e.key.toLowerCase();
      if (key === 'z' && !e.shiftKey) { e.preventDefault(); undo(false); }
      if ((key === 'z' && e.shiftKey) || key === 'y') { e.preventDefault(); undo(true); }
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

  // ---- The work kept across closing the page -----------------------------
  // The work, what of it was saved, and the file name are kept in the
  // browser's storage for this page (IndexedDB; a page opened from a file
  // shares it with other pages opened from files in this browser) at every
  // edit, and given back when the page is opened again. Nothing leaves the
  // computer.
  const STORE = { name: 'qel-probe-formations', store: 'work', key: 'work' };
  let storage = null;  // a promise of the database, or of null where there is none
  function database() {
    if (!storage) {
      storage = new Promise((resolve) => {
        try {
          const request = indexedDB.open(STORE.name, 1);
          request.onupgradeneeded = () => request.result.createObjectStore(STORE.store);
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => resolve(null);
        } catch (fault) {
          resolve(null);
        }
      });
    }
    return storage;
  }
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
  let restored = false;  // nothing is kept over the work found before it is restored
  let keepNote = '';
  // One write at a time, each of the work as it is when the write starts:
  // edits made meanwhile are in the next one.
  let keeping = null;
  let keepAgain = false;
  function keepWork() {
    if (!restored) return;
    if (keeping) {
      keepAgain = true;
      return;
    }
    keeping = (async () => {
      do {
        keepAgain = false;
        await keepOnce();
      } while (keepAgain);
      keeping = null;
    })();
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
    if (note !== keepNote) {
      keepNote = note;
      document.getElementById('bench-kept').textContent = note;
    }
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
      bench.formations = work.formations;
      bench.selected = Math.min(Number(work.selected) || 0, work.formations.length - 1);
      bench.saved = typeof work.saved === 'string' ? work.saved : null;
      if (typeof work.file === 'string' && work.file) document.getElementById('bench-file').value = work.file;
      const when = new Date(work.when);
      const line = document.getElementById('bench-restored');
      line.replaceChildren(element('span', null, 'Your work from ' + (Number.isFinite(when.getTime()) ? when.toLocaleString() : 'before') + ' was kept by this browser and is back: ' +
                                   work.formations.length + ' formation(s)' + (dirty() ? ', not saved as a package yet' : '') + '. '),
                           button('Forget this work', 'forget', forgetWork, 'Forget this work: empty the workbench and remove it from this browser'));
      line.hidden = false;
    }
    restored = true;
    renderBench(null);
  }
  // Empties the workbench and with it what the browser keeps; an edit, so
  // that Undo brings it back while the page is open.
  function forgetWork() {
    const count = bench.formations.length;
    change(() => {
      bench.formations = [];
      bench.selected = -1;
      bench.chosen = -1;
    }, 'undo', 'Work forgotten (' + count + ' formation(s))');
    // Removed at once, not after a write still under way, so that closing the
    // page right after leaves nothing behind; said once it is done.
    stored('readwrite', (store) => store.delete(STORE.key)).then((done) => {
      announce('Work forgotten (' + count + ' formation(s)); ' + (done ? 'this browser no longer keeps it' : 'this browser could not remove its copy') +
               '. Undo brings it back while the page is open.');
    });
    document.getElementById('bench-restored').hidden = true;
  }

  // ---- Names as the page shows them -----------------------------------------
  // A name is shown as what it holds: control characters as their visible
  // symbols (U+2400 on), the invisible marks that turn or hide text as \u
  // escapes, and the name set apart from the text around it, so that no name
  // reverses, hides or moves what follows it.
  const UNSEEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200b\u200e\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;
  const RIGHT_TO_LEFT = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;
  function visible(name) {
    return name.replace(UNSEEN, (c) => {
      const code = c.charCodeAt(0);
      if (code < 0x20) return String.fromCharCode(0x2400 + code);
      if (code === 0x7f) return '\u2421';
      return '\\u' + code.toString(16).toUpperCase().padStart(4, '0');
    });
  }
  // A name in an element of its own, its direction its own.
  function nameNode(name, className) {
    return element('bdi', className, visible(name));
  }
  // A name inside plain text (a label, a message): isolated where it holds
  // right-to-left letters.
  function nameText(name) {
    const shown = visible(name);
    return RIGHT_TO_LEFT.test(shown) ? '\u2068' + shown + '\u2069' : shown;
  }

  // ---- Small helpers -------------------------------------------------------
  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function svgElement(tag, attributes) {
    const e = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attributes || {})) e.setAttribute(name, String(value));
    return e;
  }

  function svgText(text, x, y, className, anchor) {
    const t = svgElement('text', { x, y, class: className });
    if (anchor) t.setAttribute('text-anchor', anchor);
    t.textContent = text;
    return t;
  }

  // ---- Wiring ----------------------------------------------------------------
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
    if (restarting) await restarting;
    show('a', 'built-in formations', await engine.call('builtin', { slot: slotNumber.a }), { builtin: true });
  });
  document.getElementById('close-b').addEventListener('click', closeComparison);
  document.getElementById('fit-each').addEventListener('change', (e) => {
    fitEach = e.target.checked;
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
  engine = startEngine();
  restoreWork();
  engine.call('probes', { slot: 0, index: 0 }).then(() => {
    document.body.dataset.ready = 'true';
    document.body.dataset.worker = String(engine.inWorker);
  });
})();
