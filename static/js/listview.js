// The file list as a view of the store: only the rows in and near the viewport exist, laid
// out at offsets from their measured heights; one set of listeners on the rows' container.
import { STATES, isBusy, canIdentify, canSave } from './store.js';

const OVERSCAN = 8; // rows kept beyond each edge, so Tab and the arrow keys find a neighbour
const $ = (id) => document.getElementById(id);

const ROW_HTML = `
  <div role="cell" class="c-sel"><input type="checkbox" class="select"></div>
  <div role="cell" class="c-cover"><span class="cover-none" aria-hidden="true"></span><img alt="" width="32" height="32" hidden></div>
  <div role="cell" class="c-state"><span class="badge"></span><button type="button" class="why" aria-expanded="false" hidden>?</button></div>
  <div role="cell" class="c-edit"><input type="text" class="edit" data-field="title" spellcheck="false"></div>
  <div role="cell" class="c-edit"><input type="text" class="edit" data-field="artist" spellcheck="false"></div>
  <div role="cell" class="c-edit"><input type="text" class="edit" data-field="album" spellcheck="false"></div>
  <div role="cell" class="c-actions"><button type="button" class="identify">Identify</button><button type="button" class="save">Save</button></div>
  <div role="cell" class="c-names"><span class="rel"></span><span class="arrow" aria-hidden="true"> → </span><span class="preview"></span><span class="from-file" hidden>from the file</span></div>
  <div role="cell" class="c-detail"><span class="detail"></span></div>`;

export function createListView({ store, newName, running, onIdentify, onSave, onEdited = () => {} }) {
  const scroller = $('list-scroll');
  const rowsEl = $('file-rows');
  const table = $('files');
  const rendered = new Map(); // entry -> row element
  const pool = [];
  let estimate = 0; // height of an unmeasured row, from the first one measured
  let offsets = new Float64Array(1);
  let offsetsFor = -1; // store.viewRev the offsets were computed for
  let heightsChanged = true;
  let lastWidth = 0;
  let mutating = false;
  let editing = null; // { input, before }: the value an edit started from, for Escape

  const template = document.createElement('div');
  template.className = 'file-row';
  template.setAttribute('role', 'row');
  template.innerHTML = ROW_HTML;

  function makeRow() {
    const el = pool.pop() ?? template.cloneNode(true);
    if (!el.ref) {
      el.ref = {
        select: el.querySelector('.select'),
        badge: el.querySelector('.badge'),
        fromFile: el.querySelector('.from-file'),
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

  const entryOf = (node) => node?.closest?.('.file-row')?.entry ?? null;

  // ---- painting one row ------------------------------------------------------------------

  function messageOf(e) {
    if (e.state === 'rate-limited' && e.retryAt) return `retrying in ${Math.max(0, Math.ceil((e.retryAt - Date.now()) / 1000))} s`;
    return e.message;
  }

  function paint(el, e) {
    const r = el.ref;
    if (el.entry !== e) {
      el.entry = e;
      el.dataset.rel = e.rel;
      el.dataset.path = e.path;
      r.select.setAttribute('aria-label', `Select ${e.rel}`);
      for (const input of r.edits) {
        const f = input.dataset.field;
        input.setAttribute('aria-label', `${f[0].toUpperCase()}${f.slice(1)} of ${e.rel}`);
      }
      r.identify.setAttribute('aria-label', `Identify ${e.rel}`);
      r.save.setAttribute('aria-label', `Save ${e.rel}`);
      r.why.setAttribute('aria-label', `Why: ${e.rel}`);
      r.rel.textContent = e.rel;
      r.rel.title = e.path;
      el.height = 0;
    }
    el.paintedRev = e.rev;
    el.paintedAll = store.rev;
    el.dataset.state = e.state;
    r.select.checked = e.selected;
    r.badge.textContent = STATES[e.state]?.label ?? e.state;
    r.badge.className = `badge state-${e.state}`;
    r.fromFile.hidden = !e.fromFile;
    const message = messageOf(e);
    r.why.hidden = message === '';
    r.why.setAttribute('aria-expanded', String(e.showMessage && message !== ''));
    r.why.title = message;
    r.detailCell.hidden = !(e.showMessage && message !== '');
    r.detail.textContent = message;
    if (e.coverart && !e.coverFailed) {
      if (r.img.getAttribute('src') !== e.coverart) r.img.src = e.coverart;
      r.img.alt = `Cover of ${e.title || e.rel}`;
      r.img.hidden = false;
      r.none.hidden = true;
    } else {
      r.img.hidden = true;
      r.img.removeAttribute('src');
      r.none.hidden = false;
    }
    const locked = isBusy(e) || e.state === 'saved';
    for (const input of r.edits) {
      const value = e[input.dataset.field];
      if (input !== document.activeElement && input.value !== value) input.value = value;
      input.disabled = locked;
    }
    const batch = running();
    r.identify.disabled = batch || !canIdentify(e);
    r.save.disabled = batch || !canSave(e);
    paintName(r.preview, e);
  }

  // Runs of spaces are kept in file names, so the preview marks them.
  function paintName(span, e) {
    const saved = e.state === 'saved';
    const text = saved ? e.newPath : newName(e);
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

  // ---- the window -------------------------------------------------------------------------

  function computeOffsets() {
    const view = store.view;
    if (offsets.length !== view.length + 1) offsets = new Float64Array(view.length + 1);
    let y = 0;
    for (let i = 0; i < view.length; i += 1) {
      offsets[i] = y;
      y += view[i].height || estimate;
    }
    offsets[view.length] = y;
    offsetsFor = store.viewRev;
    heightsChanged = false;
  }

  // First index whose row ends below `y`.
  function indexAt(y) {
    let lo = 0;
    let hi = store.view.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function render() {
    const view = store.view;
    const n = view.length;
    table.hidden = store.entries.length === 0;
    table.setAttribute('aria-rowcount', String(n + 1));
    $('empty-list').hidden = n > 0;
    if (store.entries.length > 0 && n === 0) $('empty-list').textContent = 'No files match this filter.';

    const width = scroller.clientWidth;
    if (width !== lastWidth) {
      // Rows wrap differently at another width: measure them again.
      if (lastWidth !== 0) for (const e of store.entries) e.height = 0;
      lastWidth = width;
      heightsChanged = true;
    }
    if (estimate === 0 && n > 0) estimate = 52;
    if (heightsChanged || offsetsFor !== store.viewRev) computeOffsets();

    const top = scroller.scrollTop - rowsEl.offsetTop;
    const height = scroller.clientHeight;
    const first = indexAt(Math.max(0, top));
    const start = Math.max(0, first - OVERSCAN);
    const end = Math.min(n, indexAt(top + height) + 1 + OVERSCAN);
    const wanted = [];
    for (let i = start; i < end; i += 1) wanted.push(view[i]);
    const pinned = store.pinned;
    if (pinned && pinned.viewIndex >= 0 && (pinned.viewIndex < start || pinned.viewIndex >= end)) {
      if (pinned.viewIndex < start) wanted.unshift(pinned);
      else wanted.push(pinned);
    }

    const focused = rowsEl.contains(document.activeElement) ? document.activeElement : null;
    const selection = focused && focused.type === 'text' ? [focused.selectionStart, focused.selectionEnd] : null;
    mutating = true;
    const keep = new Set(wanted);
    for (const [e, el] of rendered) {
      if (!keep.has(e)) {
        rendered.delete(e);
        el.remove();
        pool.push(el);
      }
    }
    let cursor = rowsEl.firstChild;
    for (const e of wanted) {
      let el = rendered.get(e);
      if (!el) {
        el = makeRow();
        rendered.set(e, el);
      }
      if (el.entry !== e || el.paintedRev !== e.rev || el.paintedAll !== store.rev) paint(el, e);
      const y = offsets[e.viewIndex];
      if (el.y !== y) {
        el.y = y;
        el.style.transform = `translateY(${y}px)`;
      }
      el.setAttribute('aria-rowindex', String(e.viewIndex + 2));
      if (cursor === el) cursor = el.nextSibling;
      else rowsEl.insertBefore(el, cursor);
    }
    rowsEl.style.height = `${offsets[n]}px`;
    if (focused && document.activeElement !== focused && focused.isConnected) {
      focused.focus({ preventScroll: true });
      if (selection) focused.setSelectionRange(selection[0], selection[1]);
    }
    mutating = false;

    // Measure what was drawn; rows above the first one shown move the content, so the scroll
    // position follows them and the row under the eye stays put.
    let anchorShift = 0;
    let changed = false;
    for (const e of wanted) {
      const el = rendered.get(e);
      const h = el.offsetHeight;
      if (h > 0 && h !== e.height) {
        if (estimate === 52 && !e.showMessage) estimate = h;
        if (e.viewIndex < first) anchorShift += h - (e.height || estimate);
        e.height = h;
        changed = true;
      }
    }
    if (changed) {
      computeOffsets();
      for (const e of wanted) {
        const el = rendered.get(e);
        const y = offsets[e.viewIndex];
        if (el.y !== y) {
          el.y = y;
          el.style.transform = `translateY(${y}px)`;
        }
      }
      rowsEl.style.height = `${offsets[n]}px`;
      if (anchorShift !== 0) scroller.scrollTop += anchorShift;
    }
  }

  // Puts the row at `index` inside the viewport and draws it.
  function reveal(index) {
    if (offsetsFor !== store.viewRev || heightsChanged) computeOffsets();
    const rowTop = offsets[index] + rowsEl.offsetTop;
    const rowBottom = offsets[index + 1] + rowsEl.offsetTop;
    const head = $('files-head').offsetHeight;
    if (rowTop - head < scroller.scrollTop) scroller.scrollTop = rowTop - head;
    else if (rowBottom > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = rowBottom - scroller.clientHeight;
    render();
    return rendered.get(store.view[index]);
  }

  // The same control in the row above or below.
  function moveFocus(target, step) {
    const e = entryOf(target);
    if (!e || e.viewIndex < 0) return false;
    const index = e.viewIndex + step;
    if (index < 0 || index >= store.view.length) return false;
    const el = reveal(index);
    if (!el) return false;
    const r = el.ref;
    let next = r.select;
    if (target.classList.contains('edit')) next = r.edits.find((i) => i.dataset.field === target.dataset.field);
    else if (target.classList.contains('identify')) next = r.identify;
    else if (target.classList.contains('save')) next = r.save;
    else if (target.classList.contains('why')) next = r.why;
    if (!next || next.disabled || next.hidden) next = r.select;
    next.focus();
    return true;
  }

  // ---- events, one listener of each kind for all rows --------------------------------------

  rowsEl.addEventListener('click', (event) => {
    const button = event.target.closest('button');
    const e = entryOf(button);
    if (!button || !e) return;
    if (button.classList.contains('identify')) onIdentify(e);
    else if (button.classList.contains('save')) onSave(e);
    else if (button.classList.contains('why')) store.update(e, { showMessage: !e.showMessage });
  });

  rowsEl.addEventListener('change', (event) => {
    const e = entryOf(event.target);
    if (e && event.target.classList.contains('select')) store.setSelected(e, event.target.checked);
    else if (e && event.target.classList.contains('edit')) onEdited(e);
  });

  // Edits apply as typed (the preview follows); Escape puts back the value the field had when
  // it was entered, Enter keeps the new one.
  rowsEl.addEventListener('input', (event) => {
    const input = event.target;
    const e = entryOf(input);
    if (e && input.classList.contains('edit')) store.update(e, { [input.dataset.field]: input.value, fromFile: false });
  });

  rowsEl.addEventListener('keydown', (event) => {
    const target = event.target;
    const e = entryOf(target);
    if (!e) return;
    if (target.classList.contains('edit') && (event.key === 'Escape' || event.key === 'Enter')) {
      if (event.key === 'Escape' && editing?.input === target) {
        target.value = editing.before;
        store.update(e, { [target.dataset.field]: editing.before });
      } else if (editing?.input === target) {
        editing.before = target.value;
      }
      event.preventDefault();
      return;
    }
    if ((event.key === 'ArrowDown' || event.key === 'ArrowUp') && !event.altKey && !event.ctrlKey && !event.metaKey && !event.shiftKey) {
      if (moveFocus(target, event.key === 'ArrowDown' ? 1 : -1)) event.preventDefault();
    }
  });

  rowsEl.addEventListener('focusin', (event) => {
    const e = entryOf(event.target);
    store.pin(e);
    if (event.target.classList?.contains('edit') && editing?.input !== event.target) editing = { input: event.target, before: event.target.value };
  });

  rowsEl.addEventListener('focusout', (event) => {
    if (mutating) return;
    if (!rowsEl.contains(event.relatedTarget)) {
      store.pin(null);
      editing = null;
      schedule();
    }
  });

  // Image errors do not bubble; they are caught on the way down.
  rowsEl.addEventListener(
    'error',
    (event) => {
      const e = entryOf(event.target);
      if (e && event.target.tagName === 'IMG' && event.target.getAttribute('src') === e.coverart) store.update(e, { coverFailed: true });
    },
    true,
  );

  let frame = 0;
  function schedule() {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      store.refreshView();
      render();
    });
  }
  scroller.addEventListener('scroll', schedule, { passive: true });
  new ResizeObserver(schedule).observe(scroller);

  // Sort buttons in the header.
  for (const button of document.querySelectorAll('[data-sort]')) {
    button.addEventListener('click', () => {
      store.setSort(button.dataset.sort);
      scroller.scrollTop = 0;
    });
  }
  function paintHeader() {
    const dir = store.sort.descending ? 'descending' : 'ascending';
    for (const header of document.querySelectorAll('#files-head [aria-sort]')) {
      const on = [...header.querySelectorAll('[data-sort]')].some((b) => b.dataset.sort === store.sort.key);
      header.setAttribute('aria-sort', on ? dir : 'none');
    }
    for (const button of document.querySelectorAll('[data-sort]')) {
      button.dataset.dir = store.sort.key === button.dataset.sort ? dir : '';
    }
  }

  return {
    schedule,
    render() {
      store.refreshView();
      render();
      paintHeader();
    },
    scrollToTop() {
      scroller.scrollTop = 0;
    },
    reveal,
  };
}
