// What a person sees of a page, read from its layout: boxes that overlap, text that sticks out of
// its box or is clipped, buttons whose label breaks or falls apart, inputs too narrow for what they
// hold. Checked for the view on top: the dialog of the last shown overlay, else the whole page.
'use strict';

// Runs in the page. `oneLine`: selectors of elements whose text must stand on one line.
// `tooltipCut`: text cut with an ellipsis is no fault where a tooltip around it holds the whole
// text (a file's or a person's name of any length in a window of fixed size). Returns one line per
// fault, empty when the view is whole.
function faultsInPage([oneLine, tooltipCut]) {
  const faults = [];
  const TOL = 1;
  const overlays = [...document.querySelectorAll('.overlay')].filter((o) => !o.hidden && o.getClientRects().length);
  const root = overlays.length ? overlays[overlays.length - 1].querySelector('.dialog') || overlays[overlays.length - 1] : document.body;
  const vw = document.documentElement.clientWidth;

  const visible = (el) =>
    el.getClientRects().length > 0 && el.checkVisibility({ opacityProperty: true, visibilityProperty: true });
  const name = (el) => {
    if (!el || el.nodeType !== 1) return String(el);
    const id = el.id ? '#' + el.id : '';
    const cls = typeof el.className === 'string' && el.className ? '.' + el.className.trim().split(/\s+/).join('.') : '';
    return el.tagName.toLowerCase() + id + cls;
  };
  const clip = (s) => (s.length > 40 ? s.slice(0, 39) + '…' : s);
  const say = (item) => (item.text !== undefined ? '«' + clip(item.text) + '» in ' + name(item.el) : name(item.el));

  // The items: replaced and control boxes whole, text by its line boxes.
  const items = [];
  const BOXES = 'button, input, select, textarea, img, svg';
  for (const el of root.querySelectorAll('*')) {
    if (el.closest('svg') && el.tagName.toLowerCase() !== 'svg') continue;
    if (el.tagName.toLowerCase() === 'svg' && el.parentElement.closest('svg')) continue;
    if (!visible(el)) continue;
    if (el.matches(BOXES) || (el.childNodes.length === 0 && el.getBoundingClientRect().width > 0)) {
      items.push({ el, box: true, rect: el.getBoundingClientRect() });
    }
    for (const node of el.childNodes) {
      if (node.nodeType !== 3 || node.textContent.trim() === '') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) {
        if (rect.width > 0.5) items.push({ el, node, text: node.textContent.trim(), rect });
      }
    }
  }

  // What of an item can be seen: its box cut by every box around it that clips (a scrolling list
  // hides what is scrolled away).
  for (const item of items) {
    let r = { left: item.rect.left, right: item.rect.right, top: item.rect.top, bottom: item.rect.bottom };
    for (let anc = item.box ? item.el.parentElement : item.el; anc && anc !== document.body; anc = anc.parentElement) {
      if (getComputedStyle(anc).overflowY === 'visible' && getComputedStyle(anc).overflowX === 'visible') continue;
      const c = anc.getBoundingClientRect();
      r = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom) };
    }
    item.seen = r;
  }

  // Cut on purpose: an ellipsis, and the whole text in a tooltip on the way up.
  const cutWithTooltip = (el, text) => {
    if (!tooltipCut || getComputedStyle(el).textOverflow !== 'ellipsis') return false;
    for (let a = el; a; a = a.parentElement) if (a.title && a.title.includes(text)) return true;
    return false;
  };

  // A box that ends its text in «…» does so for any fraction of a pixel too much.
  const inside = (a, b, vertical, tol = TOL) =>
    a.left >= b.left - tol && a.right <= b.right + tol && (!vertical || (a.top >= b.top - TOL && a.bottom <= b.bottom + TOL));

  // Overlaps: any two items, except a box and what lies within its element.
  for (let i = 0; i < items.length; i++) {
    for (let j = i + 1; j < items.length; j++) {
      const a = items[i];
      const b = items[j];
      if (a.node && a.node === b.node) continue;
      if (a.box && a.el.contains(b.el)) continue;
      if (b.box && b.el.contains(a.el)) continue;
      const w = Math.min(a.seen.right, b.seen.right) - Math.max(a.seen.left, b.seen.left);
      const h = Math.min(a.seen.bottom, b.seen.bottom) - Math.max(a.seen.top, b.seen.top);
      if (w > TOL && h > TOL) faults.push('overlap: ' + say(a) + ' and ' + say(b));
    }
  }

  // Containment: every item within each box around it, up to the view's root, across (a card, a
  // button, the window); also down, except where the box scrolls, when it must fit the box's height.
  for (const item of items) {
    if (!inside(item.rect, { left: 0, right: vw }, false)) {
      faults.push('outside the window: ' + say(item));
      continue;
    }
    let scrolled = false; // below a scrolling box, whose own height bounds what is seen
    for (let anc = item.box ? item.el.parentElement : item.el; anc; anc = anc.parentElement) {
      if (anc === document.documentElement || anc === document.body) break;
      const style = getComputedStyle(anc);
      if (style.display === 'contents') continue;
      const r = anc.getBoundingClientRect();
      const scrolls = /auto|scroll/.test(style.overflowY);
      const tol = style.textOverflow === 'ellipsis' && style.overflowX !== 'visible' ? 0.05 : TOL;
      if (item.text !== undefined && !inside(item.rect, r, false, tol) && cutWithTooltip(anc, item.text)) break;
      if (!inside(item.rect, r, !scrolls && !scrolled, tol)) {
        faults.push('sticks out: ' + say(item) + ' of ' + name(anc));
        break;
      }
      if (scrolls && item.rect.height > anc.clientHeight + TOL) {
        faults.push('taller than its scrolling box: ' + say(item) + ' in ' + name(anc));
        break;
      }
      scrolled = scrolled || scrolls;
      if (anc === root) break;
    }
  }
  for (const el of [document.documentElement, ...root.querySelectorAll('*')]) {
    if (el.scrollWidth > el.clientWidth + TOL && visible(el) && /auto|scroll|hidden|clip/.test(getComputedStyle(el).overflowX) && !cutWithTooltip(el, el.textContent.trim())) {
      faults.push('wider than its box: ' + name(el) + ' (' + el.scrollWidth + ' > ' + el.clientWidth + ')');
    }
  }

  // One line: the text of every button (and of the given elements) stands on one line, and its pieces
  // are no further apart than a blank.
  const ctx = document.createElement('canvas').getContext('2d');
  const fontOf = (el) => {
    const s = getComputedStyle(el);
    return [s.fontStyle, s.fontWeight, s.fontSize, s.fontFamily].join(' ');
  };
  const blank = (el) => {
    ctx.font = fontOf(el);
    return ctx.measureText(' ').width + (parseFloat(getComputedStyle(el).letterSpacing) || 0);
  };
  for (const el of root.querySelectorAll(oneLine.join(', ') || ':not(*)')) {
    if (!visible(el)) continue;
    const parts = items.filter((it) => it.text !== undefined && el.contains(it.el) && it.seen.right > it.seen.left).map((it) => it.seen);
    if (!parts.length) continue;
    const tops = parts.map((r) => r.top);
    if (Math.max(...tops) - Math.min(...tops) > TOL * 2) {
      faults.push('breaks into lines: ' + name(el) + ' «' + clip(el.textContent.trim().replace(/\s+/g, ' ')) + '»');
      continue;
    }
    parts.sort((x, y) => x.left - y.left);
    let reach = parts[0].right; // a text cut with an ellipsis has a box for its whole text too
    for (let k = 1; k < parts.length; k++) {
      const gap = parts[k].left - reach;
      reach = Math.max(reach, parts[k].right);
      if (gap > blank(el) + TOL) {
        faults.push('falls apart: ' + name(el) + ' «' + clip(el.textContent.trim().replace(/\s+/g, ' ')) + '»');
        break;
      }
    }
  }

  // Inputs: what they hold, or their placeholder, fits their inner width.
  for (const el of root.querySelectorAll('input[type="text"]')) {
    if (!visible(el)) continue;
    const s = getComputedStyle(el);
    const text = el.value || el.placeholder;
    ctx.font = fontOf(el);
    const need = ctx.measureText(text).width + (parseFloat(s.letterSpacing) || 0) * text.length;
    const room = el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    if (need > room + TOL) faults.push('input too narrow: ' + name(el) + ' for «' + text + '» (' + Math.ceil(need) + ' > ' + Math.floor(room) + ')');
  }
  return faults;
}

// The faults of the view on top of a page opened by the harness.
function faults(p, oneLine = [], { tooltipCut = false } = {}) {
  return p.page.evaluate(faultsInPage, [oneLine, tooltipCut]);
}

module.exports = { faults, faultsInPage };
