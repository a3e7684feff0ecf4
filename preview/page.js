'use strict';
// The page around the tool's own package reader (compiled to WebAssembly and
// inlined above as createReader). The reader decides what is a package and
// with which message a file is refused; this script only draws what it gives.
(() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const SIZE = 200;          // each drawing's viewBox is SIZE x SIZE
  const PLOT = { left: 14, top: 14, size: 150 };  // the square the probes are fitted into
  const FILL = 0.9;          // share of the square the widest spread takes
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
  let outcomes = { apply: null, replace: null };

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
        if (waiting.onProgress) waiting.onProgress(message.progress, message.total);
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
        inWorker = false;
        self.inWorker = false;
        for (const [, waiting] of pending) host.send(waiting.message);
      };
      host = { send: (m) => worker.postMessage(m), stop: () => worker.terminate() };
      inWorker = true;
    } catch (fault) {
      host = local();
    }
    const self = {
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
    return self;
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
        const { done, value } = await reader.read();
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
      outcome: ({ replace }) => parsed(module._qpf_account_outcome(replace ? 1 : 0)),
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

  const probesOf = (slot, index) => engine.call('probes', { slot: slotNumber[slot], index });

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
    status.replaceChildren(element('span', 'file-name', file.name), ': reading…');
    status.classList.remove('error');
    status.dataset.busy = 'true';
    showCancel(slot, true);
    if (restarting) await restarting;
    const answer = await engine.call('read', {
      slot: slotNumber[slot], kind: slot === 'account' ? 'account' : 'package', file, name: file.name,
    }, (done, total) => {
      if (busy[slot] !== reading) return;
      status.replaceChildren(element('span', 'file-name', file.name),
                             ': reading… ' + Math.floor((100 * done) / total) + '%');
    });
    if (busy[slot] !== reading) return;  // cancelled, or another file chosen since
    delete busy[slot];
    showCancel(slot, false);
    if (answer.fault) restartEngine(slot);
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
    if (slots[slot]) status.append(' Still showing ', element('span', 'file-name', slots[slot].name), '.');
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
    const fileName = element('span', 'file-name', name);
    if ('error' in answer) {
      // A refused file closes nothing: what was open stays.
      status.append(fileName, ': ', element('span', 'message', answer.error));
      if (slots[slot]) status.append(element('span', 'still', ' Still showing ' + slots[slot].name + '.'));
      return;
    }
    const formations = answer.formations;
    slots[slot] = { name, formations, keys: new Set(formations.map((f) => f.key)), source };
    status.append(fileName, ': ' + formations.length + ' formation(s)');
    document.getElementById('close-b').hidden = !slots.b;
    renderColumns();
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
      fillCard(entry.target);
    }
  }, { rootMargin: '800px 0px' });
  const cardData = new WeakMap();

  function renderColumns() {
    observer.disconnect();
    const comparing = Boolean(slots.a && slots.b);
    renderColumn('a', comparing ? slots.b : null, comparing);
    renderColumn('b', comparing ? slots.a : null, comparing);
    document.getElementById('column-b').hidden = !slots.b;
    renderSharedSummary(comparing);
    renderColumn('account', null, false);
    document.getElementById('column-account').hidden = !slots.account;
    renderOutcome();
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
    panel.append(element('h2', null, 'What ' + slots.a.name + ' would leave in ' + slots.account.name));
    panel.append(element('p', 'legend', 'Worked out by the tool’s own code on a copy in this page; ' +
                         'the account file is not changed. QEL keeps at most 10 custom formations.'));
    ['apply', 'replace'].forEach((command, k) => {
      const section = element('section', 'outcome-command');
      section.dataset.command = command;
      section.append(element('h3', null, command));
      const answer = answers[k];
      if (answer.error) section.append(element('p', 'message refused', answer.error));
      else section.append(outcomeList(answer, slots.a.formations));
      panel.append(section);
    });
  }

  const quoted = (name) => '“' + name + '”';
  const REASONS = {
    'name-in-account': () => 'the account already has a formation of this name (letter case of A to Z aside)',
    'name-in-package': (by, offered) => 'formation ' + (by + 1) + ' of the package, ' + quoted(offered[by].name) +
      ', went in under this name first (letter case of A to Z aside)',
    'name-taken': () => 'its name is already taken in the account',
    overwritten: (by) => 'formation ' + (by + 1) + ' of the package has the same id and takes its place',
    'negative-id': () => 'it is written under its negative id, which the game does not list as a custom formation',
  };

  // Each formation left, as kept from the account or taken from the
  // package, and the package's formations that are not among them and why,
  // all from the tool's own answer.
  function outcomeList(answer, offered) {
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
        if (own !== undefined && own !== formation.id) origin += ', given a fresh id as ' + own + ' was taken';
      }
      item.append(element('span', 'name', formation.name),
                  ' ' + formation.probes + ' probe(s), id ' + formation.id + ' — ' + origin);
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
        item.append(element('span', 'name', offered[entry.index].name),
                    ' (formation ' + (entry.index + 1) + ', id ' + offered[entry.index].id + '): ' +
                    REASONS[entry.reason](entry.by, offered));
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
    const pkg = slots[slot];
    if (!pkg) return;
    if (comparing || slot !== 'a') column.append(element('h2', 'column-title', pkg.name));
    column.append(element('p', 'summary', pkg.formations.length + ' formation(s)'));
    if (pkg.formations.length) {
      column.append(element('p', 'legend', 'Scale bars are lengths in the package’s own units; ' +
                            'the numbers in the tables are the values as the tool writes them.'));
    }
    const fragment = document.createDocumentFragment();
    pkg.formations.forEach((formation, index) => {
      const shared = Boolean(other && other.keys.has(formation.key));
      fragment.append(makeCard(slot, formation, index, shared));
    });
    column.append(fragment);
    for (const card of column.querySelectorAll('.formation')) observer.observe(card);
    // A package of a usual size is drawn whole soon after, so that printing
    // from the browser's menu shows every formation.
    if (pkg.formations.length <= 200) setTimeout(() => fillEvery(), 300);
  }

  function renderSharedSummary(comparing) {
    const summary = document.getElementById('shared-summary');
    summary.hidden = !comparing;
    if (!comparing) return;
    const names = [];
    const seen = new Set();
    for (const formation of slots.a.formations) {
      if (slots.b.keys.has(formation.key) && !seen.has(formation.key)) {
        seen.add(formation.key);
        names.push(formation.name);
      }
    }
    const shown = names.slice(0, 50).map((n) => '“' + n + '”').join(', ');
    const more = names.length > 50 ? ' and ' + (names.length - 50) + ' more' : '';
    summary.textContent = names.length === 0
      ? 'No name is in both packages.'
      : names.length + ' name(s) in both packages, marked “in both” (letter case of A to Z ' +
        'aside; apply skips a formation whose name the account already has): ' + shown + more;
  }

  function makeCard(slot, formation, index, shared) {
    const card = element('article', 'formation');
    card.dataset.index = String(index);
    card.dataset.slot = slot;
    cardData.set(card, formation);
    if (shared) card.classList.add('shared');
    const head = element('h3', 'formation-head');
    head.append(element('span', 'name', formation.name),
                element('span', 'count', formation.probes + ' probe(s)'),
                element('span', 'id', 'id ' + formation.id));
    if (shared) head.append(element('span', 'badge', 'in both'));
    card.append(head);
    // Roughly the height the drawings and table will take, so that the
    // scroll bar is about right before they are made; the browser lays out
    // only the cards on screen.
    card.style.containIntrinsicSize = 'auto ' + (16 + 1.6 * formation.probes) + 'em';
    return card;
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
    const formation = { name: summary.name, probes: texts };
    const probes = texts.map((p) => p.map(Number));
    const notes = oddities(formation, probes);
    if (notes.length) {
      const list = element('ul', 'notes');
      for (const note of notes) list.append(element('li', null, note));
      card.append(list);
    }
    const views = element('div', 'views');
    views.append(projection(probes, 0, 1, 'x', 'y'),
                 projection(probes, 0, 2, 'x', 'z'),
                 projection(probes, 1, 2, 'y', 'z'),
                 coverage(formation, probes));
    card.append(views, probeTable(formation));
    card.addEventListener('pointerover', (e) => hover(card, e, true));
    card.addEventListener('pointerout', (e) => hover(card, e, false));
    card.addEventListener('focusin', (e) => hover(card, e, true));
    card.addEventListener('focusout', (e) => hover(card, e, false));
  }

  function hover(card, event, on) {
    const target = event.target.closest && event.target.closest('[data-i]');
    if (!target) return;
    for (const item of card.querySelectorAll('[data-i="' + target.dataset.i + '"]')) {
      item.classList.toggle('hl', on);
    }
  }

  // ---- What is odd about a formation -----------------------------------------
  function oddities(formation, probes) {
    const notes = [];
    if (formation.name === '') notes.push('The name is empty.');
    if (probes.length === 0) notes.push('No probes: there is nothing to draw.');
    if (probes.length === 1) notes.push('One probe: it is drawn at the centre, with no spread to scale.');
    if (probes.length > 1 && probes.every((p) => samePoint(p, probes[0]))) {
      notes.push('All probes are at one point: they are drawn at the centre, on top of each other.');
    }
    const zero = probes.filter((p) => p[3] === 0).length;
    const negative = probes.filter((p) => p[3] < 0).length;
    if (zero) notes.push(zero + ' probe(s) with a zero range: drawn as a point in the coverage view.');
    if (negative) notes.push(negative + ' probe(s) with a negative range: drawn dashed, with its size, in the coverage view.');
    const texts = formation.probes.flat();
    const negativeZeros = texts.filter((t) => t === '-0.0').length;
    if (negativeZeros) notes.push(negativeZeros + ' value(s) of negative zero (-0.0).');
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

  // ---- Drawings ---------------------------------------------------------------
  // Values are divided by the largest magnitude before any difference is
  // taken, so that spreads near the double range neither overflow nor lose
  // the drawing.
  function fit(extents) {
    let magnitude = 0;
    for (const [lo, hi] of extents) magnitude = Math.max(magnitude, Math.abs(lo), Math.abs(hi));
    const unit = magnitude > 0 ? magnitude : 1;
    let spread = 0;
    for (const [lo, hi] of extents) spread = Math.max(spread, hi / unit - lo / unit);
    const scale = spread > 0 ? (PLOT.size * FILL) / spread : 0;
    return { unit, spread, scale };
  }

  function axisExtent(values) {
    if (values.length === 0) return [0, 0];
    let lo = values[0];
    let hi = values[0];
    for (const value of values) {
      if (value < lo) lo = value;
      if (value > hi) hi = value;
    }
    return [lo, hi];
  }

  function drawingFrame(label) {
    const svg = svgElement('svg', { viewBox: '0 0 ' + SIZE + ' ' + SIZE, role: 'img' });
    svg.setAttribute('aria-label', label);
    svg.append(svgElement('rect', { class: 'frame', x: PLOT.left, y: PLOT.top, width: PLOT.size, height: PLOT.size }));
    return svg;
  }

  function axisNames(svg, horizontal, vertical) {
    const right = PLOT.left + PLOT.size;
    const bottom = PLOT.top + PLOT.size;
    svg.append(svgElement('line', { class: 'axis', x1: PLOT.left, y1: bottom + 6, x2: PLOT.left + 24, y2: bottom + 6 }),
               svgText(horizontal + ' →', PLOT.left + 28, bottom + 10, 'axis-name'),
               svgElement('line', { class: 'axis', x1: right + 6, y1: bottom, x2: right + 6, y2: bottom - 24 }));
    const up = svgText(vertical + ' →', right + 10, bottom - 28, 'axis-name');
    up.setAttribute('transform', 'rotate(-90 ' + (right + 10) + ' ' + (bottom - 28) + ')');
    svg.append(up);
  }

  // A bar of a round length (1, 2 or 5 times a power of ten) in the file's
  // own units, about a quarter of the widest spread.
  function scaleBar(svg, geometry) {
    if (geometry.scale === 0) return;
    const target = (geometry.spread / 4) * geometry.unit;
    const [mantissa, exponent] = target.toExponential(0).split('e');
    const step = Number(mantissa) >= 5 ? 5 : Number(mantissa) >= 2 ? 2 : 1;
    let length = Number(step + 'e' + exponent);
    if (!(length > 0) || !Number.isFinite(length)) length = target;
    const pixels = (length / geometry.unit) * geometry.scale;
    const y = SIZE - 10;
    const x = PLOT.left;
    const bar = svgElement('g', { class: 'scale-bar' });
    bar.dataset.length = String(length);
    bar.dataset.pixels = String(pixels);
    bar.append(svgElement('line', { class: 'bar', x1: x, y1: y, x2: x + pixels, y2: y }),
               svgElement('line', { class: 'bar', x1: x, y1: y - 4, x2: x, y2: y + 4 }),
               svgElement('line', { class: 'bar', x1: x + pixels, y1: y - 4, x2: x + pixels, y2: y + 4 }),
               svgText(String(length), x + pixels + 5, y + 4, 'bar-label'));
    svg.append(bar);
  }

  function place(value, lo, hi, geometry) {
    const middle = lo / geometry.unit / 2 + hi / geometry.unit / 2;
    return (value / geometry.unit - middle) * geometry.scale;
  }

  function projection(probes, h, v, hName, vName) {
    const figure = element('figure', 'view projection');
    figure.dataset.axes = hName + vName;
    const svg = drawingFrame('probe positions, ' + hName + ' across, ' + vName + ' up');
    const hExtent = axisExtent(probes.map((p) => p[h]));
    const vExtent = axisExtent(probes.map((p) => p[v]));
    // One scale for the three projections of a formation: its widest spread.
    const geometry = fit([0, 1, 2].map((a) => axisExtent(probes.map((p) => p[a]))));
    svg.dataset.unit = String(geometry.unit);
    svg.dataset.scale = String(geometry.scale);
    const cx = PLOT.left + PLOT.size / 2;
    const cy = PLOT.top + PLOT.size / 2;
    if (probes.length === 0) svg.append(svgText('no probes', cx, cy, 'empty', 'middle'));
    probes.forEach((p, i) => {
      const marker = svgElement('circle', {
        class: 'probe', r: MARKER,
        cx: cx + place(p[h], hExtent[0], hExtent[1], geometry),
        cy: cy - place(p[v], vExtent[0], vExtent[1], geometry),
      });
      marker.dataset.i = String(i);
      marker.setAttribute('tabindex', h === 0 && v === 1 ? '0' : '-1');
      marker.setAttribute('aria-label', 'probe ' + (i + 1));
      svg.append(marker);
    });
    axisNames(svg, hName, vName);
    scaleBar(svg, geometry);
    figure.append(svg, element('figcaption', null, hName + '–' + vName));
    return figure;
  }

  function coverage(formation, probes) {
    const figure = element('figure', 'view coverage');
    const svg = drawingFrame('scan ranges seen along z, x across, y up');
    const reach = (p) => Math.abs(p[3]);
    const extents = [0, 1].map((a) => {
      if (probes.length === 0) return [0, 0];
      // Divided first so that a value and its range cannot overflow together.
      const unit = axisExtent(probes.map((p) => Math.max(Math.abs(p[a]), reach(p))))[1] || 1;
      const lo = axisExtent(probes.map((p) => p[a] / unit - reach(p) / unit))[0];
      const hi = axisExtent(probes.map((p) => p[a] / unit + reach(p) / unit))[1];
      return [lo * unit, hi * unit].map((x) => (Number.isFinite(x) ? x : Math.sign(x) * Number.MAX_VALUE));
    });
    const geometry = fit(extents);
    const cx = PLOT.left + PLOT.size / 2;
    const cy = PLOT.top + PLOT.size / 2;
    if (probes.length === 0) svg.append(svgText('no probes', cx, cy, 'empty', 'middle'));
    probes.forEach((p, i) => {
      const x = cx + place(p[0], extents[0][0], extents[0][1], geometry);
      const y = cy - place(p[1], extents[1][0], extents[1][1], geometry);
      const radius = (reach(p) / geometry.unit) * geometry.scale;
      const circle = svgElement('circle', { class: 'range', cx: x, cy: y, r: radius });
      if (p[3] < 0) circle.setAttribute('stroke-dasharray', '4 3');
      circle.dataset.i = String(i);
      const dot = svgElement('circle', { class: 'probe', cx: x, cy: y, r: 2.5 });
      dot.dataset.i = String(i);
      svg.append(circle, dot);
    });
    axisNames(svg, 'x', 'y');
    scaleBar(svg, geometry);
    figure.append(svg, element('figcaption', null, 'coverage, x–y: ' + rangeText(formation)));
    return figure;
  }

  function rangeText(formation) {
    if (formation.probes.length === 0) return 'no ranges';
    let lo = formation.probes[0][3];
    let hi = lo;
    for (const p of formation.probes) {
      if (Number(p[3]) < Number(lo)) lo = p[3];
      if (Number(p[3]) > Number(hi)) hi = p[3];
    }
    return lo === hi ? 'range ' + lo : 'ranges ' + lo + ' to ' + hi;
  }

  function probeTable(formation) {
    const wrap = element('div', 'table-wrap');
    const table = element('table', 'probes');
    const head = element('tr');
    for (const title of ['probe', 'x', 'y', 'z', 'range']) head.append(element('th', null, title));
    const thead = element('thead');
    thead.append(head);
    const tbody = element('tbody');
    formation.probes.forEach((p, i) => {
      const row = element('tr');
      row.dataset.i = String(i);
      row.tabIndex = 0;
      row.append(element('td', null, String(i + 1)));
      for (const value of p) row.append(element('td', null, value));
      tbody.append(row);
    });
    table.append(thead, tbody);
    wrap.append(table);
    return wrap;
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
      for (const file of [...e.dataTransfer.files].slice(0, 3)) route(file, zone.dataset.slot === 'b' ? 'b' : 'a');
    });
  }
  // A file dropped anywhere else opens where it belongs rather than making
  // the browser leave the page for it.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    for (const file of [...e.dataTransfer.files].slice(0, 3)) route(file, 'a');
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

  engine = startEngine();
  engine.call('probes', { slot: 0, index: 0 }).then(() => {
    document.body.dataset.ready = 'true';
    document.body.dataset.worker = String(engine.inWorker);
  });
})();
