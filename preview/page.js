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

  let reader = createReader();
  let module = null;  // the reader, once it has started
  // Two packages and an account file: { name, formations, keys } each.
  const slots = { a: null, b: null, account: null };
  const slotNumber = { a: 0, b: 1, account: 2, outcome: 3 };

  // ---- The reader ---------------------------------------------------------
  function answerOf(module, pointer) {
    const size = module._qpf_answer_size();
    return JSON.parse(new TextDecoder().decode(module.HEAPU8.subarray(pointer, pointer + size)));
  }

  // Calls into the module with the file's bytes (and name) in its memory.
  async function withBytes(slot, bytes, name, call) {
    module = await reader;
    const pointers = [];
    const allocate = (size) => {
      const pointer = module._malloc(Math.max(1, size));
      if (pointer) pointers.push(pointer);
      return pointer;
    };
    try {
      const data = allocate(bytes.length);
      const nameSize = module.lengthBytesUTF8(name) + 1;
      const text = allocate(nameSize);
      if (!data || !text) return { error: 'out of memory' };
      module.HEAPU8.set(bytes, data);
      module.stringToUTF8(name, text, nameSize);
      return answerOf(module, call(data, text));
    } catch (fault) {
      // A fault inside the module leaves it unusable: start a fresh one,
      // which holds none of the files.
      module = null;
      pointers.length = 0;
      reader = createReader();
      for (const other of Object.keys(slots)) {
        if (other !== slot && slots[other]) {
          show(other, slots[other].name, { error: 'closed, as the page had to restart its reader' });
        }
      }
      return { error: 'the page could not read this file: ' + fault };
    } finally {
      if (module) for (const pointer of pointers) module._free(pointer);
    }
  }

  function readPackage(slot, bytes) {
    return withBytes(slot, bytes, '', (data) =>
      module._qpf_read_package(slotNumber[slot], data, bytes.length));
  }

  function readAccount(name, bytes) {
    return withBytes('account', bytes, name, (data, text) =>
      module._qpf_read_account(text, data, bytes.length));
  }

  // What apply or replace of package A would leave in the account: the
  // tool's own edit on a copy in the page's memory.
  function accountOutcome(replace) {
    try {
      const answer = answerOf(module, module._qpf_account_outcome(replace ? 1 : 0));
      if (answer.error) return answer;
      answer.formations.forEach((formation, index) => {
        formation.texts = probesOf('outcome', index);
      });
      return answer;
    } catch (fault) {
      return { error: 'the page could not work this out: ' + fault };
    }
  }

  async function builtinPackage(slot) {
    module = await reader;
    return answerOf(module, module._qpf_builtin_package(slotNumber[slot]));
  }

  // The probes of a formation as texts: [[x, y, z, range], ...].
  function probesOf(slot, index) {
    try {
      return answerOf(module, module._qpf_probes(slotNumber[slot], index));
    } catch (fault) {
      return { error: String(fault) };
    }
  }

  // ---- Opening files ------------------------------------------------------
  async function openFile(slot, file) {
    // A large file takes a moment to read: say so before the page is busy.
    const status = document.getElementById('status-' + slot);
    status.replaceChildren(element('span', 'file-name', file.name), ': reading…');
    status.classList.remove('error');
    status.dataset.busy = 'true';
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (fault) {
      show(slot, file.name, { error: String(fault && fault.message || fault) });
      return;
    }
    const answer = slot === 'account' ? await readAccount(file.name, bytes) : await readPackage(slot, bytes);
    show(slot, file.name, answer);
  }

  function show(slot, name, answer) {
    const status = document.getElementById('status-' + slot);
    delete status.dataset.busy;
    status.replaceChildren();
    status.classList.toggle('error', 'error' in answer);
    const fileName = element('span', 'file-name', name);
    if ('error' in answer) {
      slots[slot] = null;
      status.append(fileName, ': ', element('span', 'message', answer.error));
    } else {
      const formations = answer.formations;
      slots[slot] = { name, formations, keys: new Set(formations.map((f) => f.key)) };
      status.append(fileName, ': ' + formations.length + ' formation(s)');
    }
    document.getElementById('close-b').hidden = !slots.b;
    renderColumns();
  }

  function closeComparison() {
    slots.b = null;
    const status = document.getElementById('status-b');
    status.replaceChildren();
    status.classList.remove('error');
    document.getElementById('file-b').value = '';
    document.getElementById('close-b').hidden = true;
    renderColumns();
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
  function renderOutcome() {
    const panel = document.getElementById('outcome');
    panel.replaceChildren();
    panel.hidden = !(slots.account && slots.a);
    if (panel.hidden) return;
    panel.append(element('h2', null, 'What ' + slots.a.name + ' would leave in ' + slots.account.name));
    panel.append(element('p', 'legend', 'Worked out by the tool’s own code on a copy in this page; ' +
                         'the account file is not changed. QEL keeps at most 10 custom formations.'));
    const account = fullFormations('account');
    const offered = fullFormations('a');
    for (const [command, replace] of [['apply', false], ['replace', true]]) {
      const section = element('section', 'outcome-command');
      section.dataset.command = command;
      section.append(element('h3', null, command));
      const answer = accountOutcome(replace);
      if (answer.error) {
        section.append(element('p', 'message refused', answer.error));
      } else {
        section.append(outcomeList(answer.formations, account, offered, replace));
      }
      panel.append(section);
    }
  }

  function fullFormations(slot) {
    return slots[slot].formations.map((formation, index) => ({
      name: formation.name, texts: null, index, slot,
    }));
  }

  function texts(entry) {
    if (entry.texts === null) entry.texts = probesOf(entry.slot, entry.index);
    return JSON.stringify(entry.texts);
  }

  // Names each formation left as kept from the account or taken from the
  // package, and lists the package's formations that did not go in.
  function outcomeList(result, account, offered, replace) {
    const wrap = element('div');
    wrap.append(element('p', 'outcome-count', result.length + ' formation(s) would be left'));
    const list = element('ol', 'outcome-formations');
    const usedAccount = new Set();
    const usedOffered = new Set();
    for (const formation of result) {
      const same = (entry) => entry.name === formation.name && texts(entry) === JSON.stringify(formation.texts);
      const kept = replace ? undefined : account.find((e) => !usedAccount.has(e) && same(e));
      let origin = 'kept from the account';
      if (kept) {
        usedAccount.add(kept);
      } else {
        const taken = offered.find((e) => !usedOffered.has(e) && same(e));
        if (taken) usedOffered.add(taken);
        origin = 'from the package';
      }
      const item = element('li');
      item.dataset.origin = origin === 'from the package' ? 'package' : 'account';
      item.append(element('span', 'name', formation.name),
                  ' ' + formation.probes + ' probe(s), id ' + formation.id + ' — ' + origin);
      list.append(item);
    }
    wrap.append(list);
    const skipped = offered.filter((e) => !usedOffered.has(e));
    if (skipped.length) {
      const shown = skipped.slice(0, 50).map((e) => '“' + e.name + '”').join(', ');
      const more = skipped.length > 50 ? ' and ' + (skipped.length - 50) + ' more' : '';
      const note = element('p', 'outcome-skipped', 'Skipped, as the name was already taken (by the account or earlier in the package): ' + shown + more);
      wrap.append(note);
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

  function fillCard(card) {
    const summary = cardData.get(card);
    const texts = probesOf(card.dataset.slot, Number(card.dataset.index));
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
      if (input.files.length) openFile(input.dataset.slot, input.files[0]);
    });
  }
  document.getElementById('builtin').addEventListener('click', async () => {
    show('a', 'built-in formations', await builtinPackage('a'));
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
      if (e.dataTransfer.files.length) openFile(zone.dataset.slot, e.dataTransfer.files[0]);
    });
  }
  // A file dropped anywhere else opens as the package rather than making the
  // browser leave the page for it.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    if (e.dataTransfer.files.length) openFile('a', e.dataTransfer.files[0]);
  });
  reader.then((started) => {
    module = started;
    document.body.dataset.ready = 'true';
  });
})();
