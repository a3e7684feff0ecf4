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
const queueFill = queued(fillCard);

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

function renderColumn(slot, other, comparing) {
  const column = document.getElementById('column-' + slot);
  column.replaceChildren();
  columnRuns[slot].start();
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
  const run = columnRuns[slot].start();
  column.dataset.rendering = 'true';
  let index = 0;
  const more = () => {
    if (!columnRuns[slot].current(run)) return;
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
const columnRuns = { a: latest(), b: latest(), account: latest() };

// Names in both packages, and for each whether the probes are the same.
const compareRuns = latest();
async function renderSharedSummary(comparing) {
  const summary = document.getElementById('shared-summary');
  const run = compareRuns.start();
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
    if (!compareRuns.current(run)) return;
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
