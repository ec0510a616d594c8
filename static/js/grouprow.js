// The header row of a folder in the grouped list: its name, how many files, their states, a
// fold toggle, and the album and artist checks (the files of a folder that disagree on their
// album, or on the artist of a one-artist folder).
// Like a file row, the element is reused for other folders as the list scrolls.
import { hasValues, canEdit } from './store.js';
import { STATES } from './states.js';
import { tally, disagrees } from './bulk.js';
import { put, attr, setText } from './dom.js';

// The values a folder is checked on, in the header's order.
export const CHECKED = ['album', 'artist'];

const TOGGLE =
  '<button type="button" class="g-toggle" aria-expanded="true">' +
  '<span class="g-arrow" aria-hidden="true">▾</span> <span class="g-name"></span></button>';
const valueForm = (f) =>
  `<span class="g-form" hidden><input type="text" class="g-value g-${f}" spellcheck="false">` +
  `<button type="button" class="g-apply">Use this ${f}</button><button type="button" class="g-cancel">Cancel</button></span>`;

const HTML = `
  <div role="cell" class="g-cell">
    ${TOGGLE}
    <span class="g-count"></span>
    <span class="g-states"></span>
    ${CHECKED.map(
      (f) => `<span class="g-check" data-field="${f}" hidden><span class="g-check-text"></span>
      <button type="button" class="g-one">Use one ${f} for this folder</button>
      ${valueForm(f)}
    </span>`,
    ).join('')}
  </div>`;

let template = null;

export function makeGroupRow(reused) {
  if (!template) {
    template = document.createElement('div');
    template.className = 'group-row';
    template.setAttribute('role', 'row');
    template.innerHTML = HTML;
  }
  const el = reused ?? template.cloneNode(true);
  if (!el.ref) {
    const q = (sel) => el.querySelector(sel);
    const check = (f) => {
      const c = q(`.g-check[data-field="${f}"]`);
      return {
        field: f,
        el: c,
        text: c.querySelector('.g-check-text'),
        one: c.querySelector('.g-one'),
        form: c.querySelector('.g-form'),
        input: c.querySelector('.g-value'),
      };
    };
    el.ref = {
      toggle: q('.g-toggle'),
      arrow: q('.g-arrow'),
      name: q('.g-name'),
      count: q('.g-count'),
      states: q('.g-states'),
      checks: CHECKED.map(check),
    };
  }
  el.entry = null;
  el.paintedRev = -1;
  el.paintedAll = -1;
  return el;
}

export const groupOf = (node) => node?.closest?.('.group-row')?.entry ?? null;

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What the header says of its folder: counts by state, and for each value checked what its
// files with values name (the most common one offered for all of them).
export function groupInfo(g) {
  if (g.infoRev === g.rev) return g.info;
  const byState = {};
  const values = Object.fromEntries(CHECKED.map((f) => [f, []]));
  let editable = 0;
  for (const e of g.entries) {
    byState[e.state] = (byState[e.state] ?? 0) + 1;
    if (hasValues(e)) for (const f of CHECKED) values[f].push(e[f]);
    if (canEdit(e)) editable += 1;
  }
  const states = Object.keys(STATES)
    .filter((s) => byState[s])
    .map((s) => `${byState[s]} ${STATES[s].label.toLowerCase().replace('…', '')}`)
    .join(' · ');
  const checks = {};
  for (const f of CHECKED) {
    const t = tally(values[f]);
    checks[f] = { distinct: t.distinct, top: t.top, disagree: disagrees(f, t) };
  }
  g.info = { states, checks, editable };
  g.infoRev = g.rev;
  return g.info;
}

export function paintGroupRow(el, g, allRev) {
  const r = el.ref;
  if (el.entry !== g) {
    el.entry = g;
    el.dataset.folder = g.folder;
    const name = g.folder === '' ? 'This folder' : g.folder;
    r.name.textContent = name;
    r.toggle.setAttribute('aria-label', `${name}: fold or unfold`);
    for (const c of r.checks) c.input.setAttribute('aria-label', `${c.field[0].toUpperCase()}${c.field.slice(1)} for ${name}`);
  }
  el.paintedRev = g.rev;
  el.paintedAll = allRev;
  const info = groupInfo(g);
  attr(r.toggle, 'aria-expanded', String(!g.collapsed));
  setText(r.arrow, g.collapsed ? '▸' : '▾');
  const total = g.entries.length;
  setText(r.count, g.shownCount === total ? plural(total, 'file', 'files') : `${g.shownCount} of ${plural(total, 'file', 'files')} shown`);
  setText(r.states, info.states);
  for (const c of r.checks) {
    const { distinct, disagree } = info.checks[c.field];
    put(c.el, 'hidden', !disagree);
    if (disagree) setText(c.text, `${distinct} ${c.field}s among ${plural(total, 'file', 'files')}`);
    const open = disagree && g.form?.field === c.field;
    put(c.one, 'hidden', open);
    put(c.one, 'disabled', info.editable === 0);
    put(c.form, 'hidden', !open);
    if (open && c.input !== document.activeElement && c.input.value !== g.form.value) c.input.value = g.form.value;
  }
}
