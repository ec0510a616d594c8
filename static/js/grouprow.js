// The header row of a folder in the grouped list: its name, how many files, their states, a
// fold toggle, and the album check (the files of a folder that disagree on their album).
// Like a file row, the element is reused for other folders as the list scrolls.
import { STATES, hasValues, canEdit } from './store.js';
import { tally } from './bulk.js';
import { put, attr, setText } from './dom.js';

const HTML = `
  <div role="cell" class="g-cell">
    <button type="button" class="g-toggle" aria-expanded="true"><span class="g-arrow" aria-hidden="true">▾</span> <span class="g-name"></span></button>
    <span class="g-count"></span>
    <span class="g-states"></span>
    <span class="g-check" hidden><span class="g-check-text"></span>
      <button type="button" class="g-one">Use one album for this folder</button>
      <span class="g-form" hidden><input type="text" class="g-album" spellcheck="false"><button type="button" class="g-apply">Use this album</button><button type="button" class="g-cancel">Cancel</button></span>
    </span>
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
    el.ref = { toggle: q('.g-toggle'), arrow: q('.g-arrow'), name: q('.g-name'), count: q('.g-count'), states: q('.g-states'), check: q('.g-check'), checkText: q('.g-check-text'), one: q('.g-one'), form: q('.g-form'), album: q('.g-album') };
  }
  el.entry = null;
  el.paintedRev = -1;
  el.paintedAll = -1;
  return el;
}

export const groupOf = (node) => node?.closest?.('.group-row')?.entry ?? null;

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// What the header says of its folder: counts by state, and the albums its files with values
// name (the most common one offered for all of them).
export function groupInfo(g) {
  if (g.infoRev === g.rev) return g.info;
  const byState = {};
  const albums = [];
  let editable = 0;
  for (const e of g.entries) {
    byState[e.state] = (byState[e.state] ?? 0) + 1;
    if (hasValues(e)) albums.push(e.album);
    if (canEdit(e)) editable += 1;
  }
  const states = Object.keys(STATES)
    .filter((s) => byState[s])
    .map((s) => `${byState[s]} ${STATES[s].label.toLowerCase().replace('…', '')}`)
    .join(' · ');
  const { distinct, top } = tally(albums);
  g.info = { states, albums: distinct, top, editable };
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
    r.album.setAttribute('aria-label', `Album for ${name}`);
  }
  el.paintedRev = g.rev;
  el.paintedAll = allRev;
  const info = groupInfo(g);
  attr(r.toggle, 'aria-expanded', String(!g.collapsed));
  setText(r.arrow, g.collapsed ? '▸' : '▾');
  const total = g.entries.length;
  setText(r.count, g.shownCount === total ? plural(total, 'file', 'files') : `${g.shownCount} of ${plural(total, 'file', 'files')} shown`);
  setText(r.states, info.states);
  const disagree = info.albums > 1;
  put(r.check, 'hidden', !disagree);
  if (disagree) setText(r.checkText, `${info.albums} albums among ${plural(total, 'file', 'files')}`);
  const open = disagree && g.formOpen === true;
  put(r.one, 'hidden', open);
  put(r.one, 'disabled', info.editable === 0);
  put(r.form, 'hidden', !open);
  if (open && r.album !== document.activeElement && r.album.value !== g.formValue) r.album.value = g.formValue;
}
