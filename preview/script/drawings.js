// ---- Drawings -----------------------------------------------------------------
// The views of one formation (three projections, a view that turns, the
// coverage), the lengths in their units, and the probe table: the cards of
// the lists and the workbench's editor are drawn with these.
const SVG_NS = 'http://www.w3.org/2000/svg';
const SIZE = 220;          // each drawing's viewBox is SIZE x SIZE
const PLOT = { left: 42, top: 8, size: 164 };  // the square the probes are drawn in
const CENTRE = { x: PLOT.left + PLOT.size / 2, y: PLOT.top + PLOT.size / 2 };
const FILL = 0.9;          // share of the square the widest spread takes when fitted
const MARKER = 4;
const LARGE = 1e18;
const TINY = 1e-300;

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
  const fit = edit && edit.fit !== undefined ? edit.fit : pageState.fitEach;
  const fitted = projectionWindow(probes, common, fit);
  // The editor's drawings zoom and pan together; the window chosen is
  // kept (`edit.view`) so that it stays so when drawn again after an edit.
  let pWindow = (edit && edit.view && edit.view()) || fitted;
  const zoom = edit && edit.setView ? {
    window: () => pWindow,
    least: () => fitted.half / ZOOM_MOST,
    set(win) {
      pWindow = Object.assign({}, win, { zoomed: true });
      for (const plot of plots.slice(0, 3)) plot.draw(pWindow);
      edit.setView(pWindow);
    },
    fit() {
      pWindow = fitted;
      for (const plot of plots.slice(0, 3)) plot.draw(pWindow);
      edit.setView(null);
    },
  } : null;
  const plots = [
    projection(probes, 0, 1, 'x', 'y', pWindow, state, edit, zoom),
    projection(probes, 0, 2, 'x', 'z', pWindow, state, edit, zoom),
    projection(probes, 1, 2, 'y', 'z', pWindow, state, edit, zoom),
    turnable(probes, fitted, state, edit),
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
  return { element: wrap, state, zoom };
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
// drawing for one of many thousands of probes. Gives `move(i, p)`, which
// draws marker `i` at `p` (a drag in progress): a circle is moved at once,
// the canvas painted again at the next frame, however often it is asked.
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
    return (i, p) => {
      const marker = layer.querySelector('circle[data-i="' + i + '"]');
      if (marker && p) {
        marker.setAttribute('cx', p[0]);
        marker.setAttribute('cy', p[1]);
      }
    };
  }
  const canvas = element('canvas', 'markers');
  let scale = 2;
  canvas.width = SIZE * scale;
  canvas.height = SIZE * scale;
  canvas.setAttribute('aria-hidden', 'true');
  frame.box.prepend(canvas);
  const shown = positions.slice();
  let painting = false;
  const paint = () => {
    painting = false;
    const context = canvas.getContext('2d');
    context.setTransform(scale, 0, 0, scale, 0, 0);
    context.clearRect(0, 0, SIZE, SIZE);
    context.fillStyle = probeColour();
    // One path for all the markers: far quicker than a fill each.
    context.beginPath();
    for (const p of shown) {
      if (p) context.rect(p[0] - 1, p[1] - 1, 2, 2);
    }
    context.fill();
  };
  const later = () => {
    if (painting) return;
    painting = true;
    requestAnimationFrame(paint);
  };
  later();
  // A drawing shown larger than that (on a wide screen) is painted again
  // with as many pixels as it is shown with, so that its markers stay
  // sharp. The browser tells its size after laying the page out: reading
  // it here would make the browser lay out the page once per canvas.
  if (window.ResizeObserver) {
    new ResizeObserver(([entry]) => {
      const pixels = Math.ceil((entry.contentRect.width * (window.devicePixelRatio || 1)) / SIZE);
      if (pixels <= scale) return;
      scale = pixels;
      canvas.width = SIZE * scale;
      canvas.height = SIZE * scale;
      paint();
    }).observe(canvas);
  }
  return (i, p) => {
    shown[i] = p;
    later();
  };
}

// The markers' colour, read once per colour scheme: reading styles makes
// the browser lay out the page first.
const probeColour = (() => {
  let colour = null;
  const scheme = window.matchMedia('(prefers-color-scheme: dark)');
  scheme.addEventListener('change', () => { colour = null; });
  return () => {
    if (colour === null) colour = getComputedStyle(document.documentElement).getPropertyValue('--probe').trim() || '#0b5cad';
    return colour;
  };
})();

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

// The three projections of the editor share one window, which the wheel,
// a pinch, the + and - keys and a drag on empty space (or with Ctrl held)
// zoom and pan; `views.zoom` holds what they share:
// { window(), set(win), plots }.
const ZOOM_KEYS = { '+': 1.25, '=': 1.25, '-': 0.8, '_': 0.8 };
const ZOOM_MOST = 1e9;  // how far in from the fitted window the drawings go

function projection(probes, h, v, hName, vName, win, state, edit, zoom) {
  const frame = plotFrame('projection', 'probe positions seen along ' + 'xyz'[3 - h - v] + ': ' + hName + ' across, ' + vName +
                          ' up; ' + probes.length + ' probe(s); arrow keys move between probes' +
                          (zoom ? '; + and - zoom, or the wheel; drag empty space to pan' : ''));
  frame.figure.dataset.axes = hName + vName;
  const svg = frame.svg;
  const caption = element('figcaption');
  let axes = null;
  let positions = [];
  let place = () => {};
  const at = (p) => (Number.isFinite(p[h]) && Number.isFinite(p[v]) ? [axes.toX(p[h]), axes.toY(p[v])] : null);
  let moveMarker = () => {};
  // Everything but the frame drawn again for the window `shown`.
  const draw = (shown) => {
    win = shown;
    for (const old of [...svg.children].slice(1)) old.remove();
    for (const old of frame.box.querySelectorAll('canvas')) old.remove();
    axes = grid(svg, win.centre[h], win.centre[v], win.half, hName, vName);
    svg.dataset.half = String(win.half);
    if (probes.length === 0) svg.append(svgText('no probes', CENTRE.x, CENTRE.y, 'empty', 'middle'));
    positions = probes.map(at);
    moveMarker = drawMarkers(frame, positions, 'probe', MARKER, (i) => probeText(probes[i], i));
    place = cursor(svg);
    caption.textContent = hName + '–' + vName + ' · grid ' + stepText(axes.step / axes.unit.metres) + ' ' + axes.unit.name +
      (win.zoomed ? ' · zoomed' : win.fitted ? ' · fitted' : ' · common scale');
    markHighlight(svg, state.hovered >= 0 ? state.hovered : state.selected);
    const lit = state.hovered >= 0 ? state.hovered : state.selected;
    place(lit >= 0 ? positions[lit] : null);
  };
  draw(win);
  // The point of the window (in metres along h and v) at user units (x, y).
  const metresAt = (x, y, shown) => [shown.centre[h] + ((x - CENTRE.x) / (PLOT.size / 2)) * shown.half,
                                     shown.centre[v] - ((y - CENTRE.y) / (PLOT.size / 2)) * shown.half];
  // Zoomed by `factor` (above 1: in) keeping the point at user units (x, y) where it is.
  const zoomAround = (factor, x, y) => {
    const shown = zoom.window();
    const half = Math.min(Number.MAX_VALUE, Math.max(zoom.least(), shown.half / factor));
    if (!Number.isFinite(half) || half === shown.half) return;
    const [mh, mv] = metresAt(x, y, shown);
    const centre = shown.centre.slice();
    centre[h] = mh - ((x - CENTRE.x) / (PLOT.size / 2)) * half;
    centre[v] = mv + ((y - CENTRE.y) / (PLOT.size / 2)) * half;
    if (centre.every(Number.isFinite)) zoom.set({ centre, half, fitted: shown.fitted });
  };
  const panBy = (dx, dy, from) => {
    const centre = from.centre.slice();
    centre[h] = from.centre[h] - (dx / (PLOT.size / 2)) * from.half;
    centre[v] = from.centre[v] + (dy / (PLOT.size / 2)) * from.half;
    if (centre.every(Number.isFinite)) zoom.set({ centre, half: from.half, fitted: from.fitted });
  };
  const userAt = (event) => nearestProbe(svg, event, []).at;
  let pointer = null;  // where the pointer last was over the drawing, in user units
  if (edit && edit.move) {
    svg.dataset.key = 'view-' + hName + vName;
    // Shift+arrows move the chosen probe by the step; Delete deletes it.
    svg.addEventListener('keydown', (e) => {
      if (zoom && e.key in ZOOM_KEYS && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        const around = pointer || { x: CENTRE.x, y: CENTRE.y };
        zoomAround(ZOOM_KEYS[e.key], around.x, around.y);
        return;
      }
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
  if (zoom) {
    // The wheel (and a touchpad's pinch, which comes as the wheel with Ctrl).
    svg.addEventListener('wheel', (e) => {
      e.preventDefault();
      const { x, y } = userAt(e);
      const lines = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
      zoomAround(Math.exp(-e.deltaY * lines * (e.ctrlKey ? 0.01 : 0.002)), x, y);
    }, { passive: false });
  }
  probeKeys(svg, probes.length, state);
  svg.addEventListener('pointermove', (e) => {
    pointer = userAt(e);
    if (dragging || panning) return;
    state.hover(nearestProbe(svg, e, positions).index);
  });
  svg.addEventListener('pointerleave', () => {
    pointer = null;
    if (!dragging && !panning) state.hover(-1);
  });
  // A press on a probe chooses it; it moves only once the pointer has gone
  // a few pixels, and then by the pointer's movement, never to where the
  // pointer is. A press on empty space, or with Ctrl held, pans; two
  // fingers pinch.
  let dragging = null;
  let panning = null;
  const touches = new Map();
  svg.addEventListener('pointerdown', (e) => {
    const { index, at: from } = nearestProbe(svg, e, positions);
    if (zoom) {
      touches.set(e.pointerId, from);
      if (touches.size === 2) {
        // A second finger: the drag of a probe, if any, is a pinch now,
        // and the probe goes back to where it was.
        if (dragging && dragging.moved) {
          probes[dragging.index] = dragging.start.slice();
          edit.move(dragging.index, dragging.start.slice(0, 3));
        }
        dragging = null;
        const [p, q] = [...touches.values()];
        panning = { pinch: Math.hypot(p.x - q.x, p.y - q.y) || 1, from: zoom.window() };
        svg.setPointerCapture(e.pointerId);
        return;
      }
      if (index < 0 || e.ctrlKey || e.metaKey || e.button === 1) {
        e.preventDefault();
        svg.focus({ preventScroll: true });
        svg.setPointerCapture(e.pointerId);
        panning = { at: from, from: zoom.window() };
        return;
      }
    }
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
    if (!panning) return;
    const point = userAt(e);
    if (panning.pinch) {
      if (!touches.has(e.pointerId)) return;
      touches.set(e.pointerId, point);
      const [p, q] = [...touches.values()];
      const apart = Math.hypot(p.x - q.x, p.y - q.y) || 1;
      zoom.set(panning.from);
      zoomAround(apart / panning.pinch, (p.x + q.x) / 2, (p.y + q.y) / 2);
      return;
    }
    panBy(point.x - panning.at.x, point.y - panning.at.y, panning.from);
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
    positions[dragging.index] = at(probes[dragging.index]);
    moveMarker(dragging.index, positions[dragging.index]);
    place(positions[dragging.index]);
  });
  const drop = (e) => {
    touches.delete(e.pointerId);
    if (panning) {
      // One finger left of a pinch: no pan from where it is.
      panning = null;
      return;
    }
    if (!dragging) return;
    const { moved, start } = dragging;
    dragging = null;
    // A click, or a drag that came back to where it started, is no edit.
    if (moved && moved.some((value, k) => !Object.is(value, start[k]))) edit.commit();
  };
  svg.addEventListener('pointerup', drop);
  svg.addEventListener('pointercancel', drop);
  frame.figure.append(caption);
  return { figure: frame.figure, draw, mark: (i) => { markHighlight(svg, i); place(i >= 0 ? positions[i] : null); } };
}

// A view that can be turned: by dragging, by the arrow keys, and back with
// the reset button. In the workbench's editor (`edit` as for the
// projections) dragging a probe moves it in the view's plane through it;
// dragging anywhere else turns the view.
// `edit.turn`, where given, holds the angles, so that the view stays as
// turned when it is drawn again (the editor after each edit).
function turnable(probes, win, state, edit) {
  const editable = Boolean(edit && edit.move);
  const frame = plotFrame('turn', '3D view of the probes, ' + (editable ? 'a probe moved by dragging it, the view turned by dragging elsewhere or with' : 'turned by dragging or') +
                          ' the arrow keys; ' + probes.length + ' probe(s)');
  const svg = frame.svg;
  const layer = svgElement('g');
  svg.append(layer);
  const half = Math.min(win.half * 1.6, Number.MAX_VALUE);
  let positions = [];
  const angles = (edit && edit.turn) || { yaw: TURN_START.yaw, pitch: TURN_START.pitch };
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
  // The directions of the drawing's right and up in x, y and z: `turn`
  // undone for the unit vectors across and up the screen.
  const screenAxes = () => {
    const a = (angles.yaw * Math.PI) / 180;
    const b = (angles.pitch * Math.PI) / 180;
    return { right: [Math.cos(a), -Math.sin(a), 0], up: [Math.sin(a) * Math.sin(b), Math.cos(a) * Math.sin(b), Math.cos(b)] };
  };
  let place = () => {};
  // The probe being dragged, drawn over the others while it moves: above
  // BIG probes only some are drawn, and it may not be among them.
  let dragged = null;
  const draw = () => {
    layer.replaceChildren();
    dragged = null;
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
  // Marker `i` drawn at its probe's new place, nothing else drawn again.
  const moveMarker = (i) => {
    positions[i] = project(probes[i]);
    if (probes.length > BIG && !dragged) {
      dragged = svgElement('circle', { class: 'probe', r: MARKER - 1 });
      dragged.dataset.i = String(i);
      layer.append(dragged);
    }
    const marker = dragged || layer.querySelector('circle.probe[data-i="' + i + '"]');
    if (!marker) return;
    marker.setAttribute('cx', positions[i][0]);
    marker.setAttribute('cy', positions[i][1]);
    place(positions[i]);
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
  // A press on a probe of the editor chooses it, and a drag of a few pixels
  // from there moves it by the pointer's movement; a press elsewhere turns
  // the view.
  let drag = null;
  svg.addEventListener('pointerdown', (e) => {
    const { index, at: from } = editable ? nearestProbe(svg, e, positions) : { index: -1 };
    svg.setPointerCapture(e.pointerId);
    if (index < 0) {
      drag = { x: e.clientX, y: e.clientY, yaw: angles.yaw, pitch: angles.pitch };
      return;
    }
    e.preventDefault();
    state.select(index);
    svg.focus({ preventScroll: true });
    drag = { index, start: probes[index].slice(), from, x: e.clientX, y: e.clientY, axes: screenAxes(), moving: false, moved: null };
  });
  svg.addEventListener('pointermove', (e) => {
    if (!drag) {
      state.hover(nearestProbe(svg, e, positions).index);
      return;
    }
    if (drag.index === undefined) {
      const box = svg.getBoundingClientRect();
      angles.yaw = drag.yaw + ((e.clientX - drag.x) / box.width) * 180;
      angles.pitch = tilt(drag.pitch + ((e.clientY - drag.y) / box.height) * 180);
      draw();
      return;
    }
    if (!drag.moving) {
      if (Math.hypot(e.clientX - drag.x, e.clientY - drag.y) < DRAG_START) return;
      drag.moving = true;
    }
    const { at: point } = nearestProbe(svg, e, []);
    // The pointer's movement in halves of the view, across and up.
    const across = (point.x - drag.from.x) / (PLOT.size / 2);
    const up = -(point.y - drag.from.y) / (PLOT.size / 2);
    const step = edit.step();
    const snap = (value) => (step > 0 ? Math.round(value / step) * step : value) + 0;  // never -0
    // An axis the movement does not go along (z, when the pointer goes
    // straight across) keeps its value as it is.
    const moved = drag.start.slice(0, 3).map((start, k) => {
      const share = across * drag.axes.right[k] + up * drag.axes.up[k];
      return Math.abs(share) < 1e-9 * Math.hypot(across, up) ? start : snap(start + share * half);
    });
    if (!moved.every(Number.isFinite)) {
      edit.refuse(LARGEST_MESSAGE);
      return;
    }
    drag.moved = moved;
    edit.move(drag.index, moved);
    probes[drag.index] = moved.concat(drag.start[3]);
    moveMarker(drag.index);
  });
  const drop = () => {
    if (!drag) return;
    const { moved, start } = drag;
    drag = null;
    // A click, or a drag that came back to where it started, is no edit.
    if (moved && moved.some((value, k) => !Object.is(value, start[k]))) edit.commit();
  };
  svg.addEventListener('pointerup', drop);
  svg.addEventListener('pointercancel', drop);
  svg.addEventListener('pointerleave', () => { if (!drag) state.hover(-1); });
  const reset = element('button', 'button small', 'Reset view');
  reset.type = 'button';
  reset.addEventListener('click', () => {
    angles.yaw = TURN_START.yaw;
    angles.pitch = TURN_START.pitch;
    draw();
  });
  const caption = element('figcaption', null, editable ? '3D, drag a probe to move it, elsewhere to turn, or turn with the arrow keys ' : '3D, turn by dragging or with the arrow keys ');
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
