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
