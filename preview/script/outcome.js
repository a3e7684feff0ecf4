// ---- What apply and replace would leave in the account --------------------
const outcomeRuns = latest();
async function renderOutcome() {
  const panel = document.getElementById('outcome');
  const run = outcomeRuns.start();
  if (!(slots.account && slots.a)) {
    panel.replaceChildren();
    panel.hidden = true;
    return;
  }
  const answers = [];
  for (const replace of [false, true]) answers.push(await pageState.engine.call('outcome', { replace }));
  if (!outcomeRuns.current(run)) return;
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
  if (work && pageState.restarting) await pageState.restarting;
  const answer = await pageState.engine.call('editedAccount', { replace, work, updating: work && updatingOf(bench.formations) });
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

// The work's warnings and, with an account open, what apply and replace
// would do with the work there, each as the tool's own edit decides it,
// with the mends that put a skipped formation in; drawn again at every
// edit.
const workRuns = latest();
async function renderWorkOutcome() {
  const run = workRuns.start();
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
  if (pageState.restarting) await pageState.restarting;
  const answer = unwritable ? { summary: { error: unwritable } }
    : await pageState.engine.call('work', { bytes: described(bench.formations), updating: updatingOf(bench.formations), account: Boolean(slots.account) });
  if (!workRuns.current(run)) return;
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
      item.append(' ', button('Rename to ' + nameText(entry.free), 'rename-' + i, () => change(() => workSet(i, { name: entry.free }), 'name-' + i,
        'Formation ' + (i + 1) + ' renamed from ' + quoted(bench.formations[i].name) + ' to ' + quoted(entry.free))));
    }
    if (entry.reason === 'name-in-account') {
      item.append(' ', button('Update my formation', 'update-' + i, () => change(() => workSet(i, { update: true }), 'name-' + i,
        'Apply of formation ' + (i + 1) + ', ' + quoted(bench.formations[i].name) + ', now updates the account’s formation of this name'),
      'Update my formation: apply puts formation ' + (i + 1) + ' in the place of the account’s formation of this name'));
    }
  },
  left(formation, item) {
    if (!formation.updates) return;
    const i = formation.source;
    item.append(' ', button('Do not update', 'keep-apart-' + i, () => change(() => workSet(i, { update: undefined }), 'name-' + i,
      'Apply of formation ' + (i + 1) + ' no longer updates the account’s formation of this name')));
  },
};
