// One row of the file list: its markup and how an entry is painted into it. A row element is
// reused for other entries as the list scrolls, so painting sets everything an entry shows.
// The editable fields are the inputs with a `data-field`: an entry value of that name each.
import { CONFIDENCE, isBusy, canIdentify, canSave } from './store.js';
import { ENTRY, STATES } from './states.js';
import { put, attr } from './dom.js';
import { FURTHER_FIELDS, valueOf, inFileText } from './values.js';
import { canAccept } from './accepted.js';
import { embeddedCover } from './covers.js';

// A cell's markup: its parts side by side, no space between them.
const cell = (name, ...parts) => `<div role="cell" class="${name}">${parts.join('')}</div>`;
const edit = (field) => `<input type="text" class="edit" data-field="${field}" spellcheck="false">`;
const moreEdit = (f) =>
  `<input type="text" class="edit more" data-field="${f}" placeholder="${f[0].toUpperCase()}${f.slice(1)}" spellcheck="false">`;

const ROW_HTML = `
  ${cell('c-sel', '<input type="checkbox" class="select">')}
  ${cell('c-cover', '<span class="cover-none" role="img" aria-hidden="true"></span>', '<img alt="" width="32" height="32" hidden>')}
  ${cell(
    'c-state',
    '<span class="badge"></span>',
    '<span class="level" hidden></span>',
    '<button type="button" class="why" aria-expanded="false" hidden>?</button>',
  )}
  ${cell('c-edit', edit('title'))}
  ${cell('c-edit', edit('artist'))}
  ${cell('c-edit', edit('album'))}
  ${cell('c-actions', '<button type="button" class="identify">Identify</button>', '<button type="button" class="save">Save</button>')}
  ${cell(
    'c-names',
    '<span class="rel"></span>',
    '<span class="arrow" aria-hidden="true"> → </span>',
    '<span class="preview"></span>',
    '<span class="from-file" hidden>from the file</span>',
    '<button type="button" class="accept" hidden>Accept</button>',
    '<span class="in-file" hidden></span>',
  )}
  ${cell('c-more', ...FURTHER_FIELDS.map(moreEdit))}
  ${cell('c-detail', '<span class="detail"></span>')}`;

let template = null;

// A fresh row, or `reused` (an element of the pool) made ready for another entry.
export function makeRow(reused) {
  if (!template) {
    template = document.createElement('div');
    template.className = 'file-row';
    template.setAttribute('role', 'row');
    template.innerHTML = ROW_HTML;
  }
  const el = reused ?? template.cloneNode(true);
  if (!el.ref) {
    el.ref = {
      select: el.querySelector('.select'),
      badge: el.querySelector('.badge'),
      level: el.querySelector('.level'),
      fromFile: el.querySelector('.from-file'),
      accept: el.querySelector('.accept'),
      inFile: el.querySelector('.in-file'),
      why: el.querySelector('.why'),
      img: el.querySelector('img'),
      none: el.querySelector('.cover-none'),
      edits: [...el.querySelectorAll('.edit')],
      identify: el.querySelector('.identify'),
      save: el.querySelector('.save'),
      rel: el.querySelector('.rel'),
      preview: el.querySelector('.preview'),
      detailCell: el.querySelector('.c-detail'),
      detail: el.querySelector('.detail'),
    };
  }
  el.entry = null;
  el.paintedRev = -1;
  el.paintedAll = -1;
  return el;
}

// The entry of the row that holds `node`, or null.
export const entryOf = (node) => node?.closest?.('.file-row')?.entry ?? null;

// Whether the row shows an older state of `e` than the entry's (`allRev`: the store's
// every-row revision).
export const isStale = (el, e, allRev) => el.entry !== e || el.paintedRev !== e.rev || el.paintedAll !== allRev;

// The service's messages a user cannot act on, said in words they can; the service's own
// text follows in brackets.
const EXPLAINED = new Map([
  ['Failed to extract audio snippet even from 0s.', 'This file is not audio'],
  ['File not found', 'File not found (it was moved or deleted since the scan)'],
  ['Original file not found', 'File not found (it was moved or deleted since the scan)'],
]);

export function explain(message) {
  const plain = EXPLAINED.get(message);
  if (!plain) return message;
  return plain.startsWith(message) ? plain : `${plain} (${message})`;
}

const messageOf = (e) => explain(e.message);

const LEVEL_TITLES = {
  confident: 'A confident match: the clip plays at its own speed and pitch, where the file has it',
  probable: 'A probable match: speed and pitch agree, its place in the recording does not',
  doubtful: 'A doubtful match: the clip was heard sped up or pitched; check it',
};

// Paints `e` into `el`. `allRev` is the store's every-row revision, `running` whether a batch
// runs (every row's buttons wait for it), `newName` the entry's preview name.
export function paintRow(el, e, { allRev, running, newName }) {
  const r = el.ref;
  if (el.entry !== e) {
    el.entry = e;
    el.dataset.rel = e.rel;
    r.select.setAttribute('aria-label', `Select ${e.rel}`);
    for (const input of r.edits) {
      const f = input.dataset.field;
      input.setAttribute('aria-label', `${f[0].toUpperCase()}${f.slice(1)} of ${e.rel}`);
    }
    r.identify.setAttribute('aria-label', `Identify ${e.rel}`);
    r.save.setAttribute('aria-label', `Save ${e.rel}`);
    r.why.setAttribute('aria-label', `Why: ${e.rel}`);
    r.accept.setAttribute('aria-label', `Accept the decoded text of ${e.rel}`);
    r.rel.textContent = e.rel;
  }
  // A saved row's file is the saved one.
  if (el.dataset.path !== e.path) {
    el.dataset.path = e.path;
    r.rel.title = e.path;
  }
  el.paintedRev = e.rev;
  el.paintedAll = allRev;
  // Only what differs is written: a keystroke repaints its row, and every write of a text or
  // an attribute would make the browser check that row's style and layout again.
  if (el.dataset.state !== e.state) {
    el.dataset.state = e.state;
    r.badge.textContent = STATES[e.state]?.label ?? e.state;
    r.badge.className = `badge state-${e.state}`;
  }
  // How far the match is trusted, while its values are under review.
  const level = e.state === ENTRY.identified && CONFIDENCE[e.confidence] ? e.confidence : '';
  put(r.level, 'hidden', level === '');
  if (level !== (r.level.dataset.level ?? '')) {
    r.level.dataset.level = level;
    r.level.textContent = level ? CONFIDENCE[level] : '';
    r.level.className = `level level-${level}`;
    r.level.title = LEVEL_TITLES[level] ?? '';
  }
  put(r.select, 'checked', e.selected);
  put(r.fromFile, 'hidden', !e.fromFile);
  // Text from a legacy encoding is shown decoded, and says so; the user may accept it as it is.
  const decoded = e.fromFile && e.encoding ? `decoded from ${e.encoding}` : '';
  put(r.fromFile, 'textContent', decoded === '' ? 'from the file' : e.accepted ? `${decoded}, accepted` : decoded);
  put(r.accept, 'hidden', !canAccept(e) || isBusy(e) || e.state === ENTRY.saved);
  put(r.accept, 'disabled', running);
  const inFile = inFileText(e);
  put(r.inFile, 'hidden', inFile === '');
  put(r.inFile, 'textContent', inFile);
  const message = messageOf(e);
  const open = e.showMessage && message !== '';
  put(r.why, 'hidden', message === '');
  attr(r.why, 'aria-expanded', String(open));
  put(r.why, 'title', message);
  put(r.detailCell, 'hidden', !open);
  put(r.detail, 'textContent', message);
  // Without an identified cover, the picture the file carries, once the service gave it.
  const own = e.coverart ? '' : embeddedCover(e);
  const cover = e.coverart && !e.coverFailed ? e.coverart : own;
  if (cover) {
    if (r.img.getAttribute('src') !== cover) r.img.src = cover;
    put(r.img, 'alt', cover === own ? `Picture in ${e.rel}` : `Cover of ${e.title || e.rel}`);
    put(r.img, 'hidden', false);
    put(r.none, 'hidden', true);
  } else {
    put(r.img, 'hidden', true);
    if (r.img.hasAttribute('src')) r.img.removeAttribute('src');
    put(r.none, 'hidden', false);
  }
  // A cover that did not load says so, rather than looking like a file without one.
  const failed = Boolean(e.coverart) && e.coverFailed;
  r.none.classList.toggle('failed', failed);
  put(r.none, 'title', failed ? `No cover: ${e.coverart} did not answer with an image` : '');
  attr(r.none, 'aria-hidden', String(!failed));
  if (failed) attr(r.none, 'aria-label', 'Cover could not be loaded');
  else if (r.none.hasAttribute('aria-label')) r.none.removeAttribute('aria-label');
  const locked = isBusy(e) || e.state === ENTRY.saved;
  for (const input of r.edits) {
    const value = valueOf(e, input.dataset.field);
    if (input !== document.activeElement && input.value !== value) input.value = value;
    put(input, 'disabled', locked);
  }
  put(r.identify, 'disabled', running || !canIdentify(e));
  put(r.save, 'disabled', running || !canSave(e));
  paintName(r.preview, e, e.state === ENTRY.saved ? e.newPath : newName(e));
}

// Runs of spaces are kept in file names, so the preview marks them; a saved file shows its
// folder too.
function paintName(span, e, text) {
  const saved = e.state === ENTRY.saved;
  if (span.shownText === text) return;
  span.shownText = text;
  span.classList.toggle('saved-path', saved);
  span.replaceChildren();
  let name = text;
  if (saved) {
    const cut = text.lastIndexOf('/') + 1;
    const folder = document.createElement('span');
    folder.className = 'in-folder';
    folder.textContent = text.slice(0, cut);
    span.append(folder);
    name = text.slice(cut);
  }
  const nameEl = document.createElement('span');
  nameEl.className = 'name';
  // Names are trimmed, so only runs inside them matter.
  name.split(/( {2,})/).forEach((part, i) => {
    if (i % 2 === 0) {
      if (part !== '') nameEl.append(part);
      return;
    }
    const mark = document.createElement('span');
    mark.className = 'spaces';
    mark.title = `${part.length} spaces`;
    mark.textContent = part;
    nameEl.append(mark);
  });
  span.append(nameEl);
}

// The control of row `el` that is like `target` (of another row): the same field, the same
// button; the row's checkbox when that one cannot take the focus.
export function likeControl(el, target) {
  const r = el.ref;
  let next = r.select;
  if (target.classList.contains('edit')) next = r.edits.find((i) => i.dataset.field === target.dataset.field);
  else if (target.classList.contains('identify')) next = r.identify;
  else if (target.classList.contains('save')) next = r.save;
  else if (target.classList.contains('why')) next = r.why;
  else if (target.classList.contains('accept')) next = r.accept;
  if (!next || next.disabled || next.hidden) next = r.select;
  return next;
}
