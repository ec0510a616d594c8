// The file list as a view of the store: only the rows in and near the viewport exist, laid
// out at offsets from their measured heights; one set of listeners on the rows' container.
import { STATES, isBusy, canIdentify, canSave } from './store.js';
import { afterNextFrames } from './util.js';

const put = (el, prop, value) => el[prop] !== value && (el[prop] = value);
const attr = (el, name, value) => el.getAttribute(name) !== value && el.setAttribute(name, value);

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
  let estimated = false;
  let heights = new Float64Array(0);
  let heightsFor = -1; // store.generation the heights are of
  let irregular = 0; // measured rows whose height is not the estimate
  let offsets = null; // row offsets of the view, null while every row is as tall as the estimate
  let offsetsFor = -1; // store.viewRev the offsets were computed for
  let drawnFor = -1; // store.generation the rows beyond the viewport were drawn for
  let heightsChanged = true;
  let lastWidth = 0;
  let mutating = false;
  let editing = null; // { input, before }: the value an edit started from, for Escape
  let rowCount = -1;
  let rowsHeight = -1;
  let headerFor = '';
  const emptyEl = $('empty-list');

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
    }
    el.paintedRev = e.rev;
    el.paintedAll = store.rev;
    // Only what differs is written: a keystroke repaints its row, and every write of a text or
    // an attribute would make the browser check that row's style and layout again.
    if (el.dataset.state !== e.state) {
      el.dataset.state = e.state;
      r.badge.textContent = STATES[e.state]?.label ?? e.state;
      r.badge.className = `badge state-${e.state}`;
    }
    put(r.select, 'checked', e.selected);
    put(r.fromFile, 'hidden', !e.fromFile);
    const message = messageOf(e);
    const open = e.showMessage && message !== '';
    put(r.why, 'hidden', message === '');
    attr(r.why, 'aria-expanded', String(open));
    put(r.why, 'title', message);
    put(r.detailCell, 'hidden', !open);
    if (r.detail.textContent !== message) r.detail.textContent = message;
    if (e.coverart && !e.coverFailed) {
      if (r.img.getAttribute('src') !== e.coverart) r.img.src = e.coverart;
      put(r.img, 'alt', `Cover of ${e.title || e.rel}`);
      put(r.img, 'hidden', false);
      put(r.none, 'hidden', true);
    } else {
      put(r.img, 'hidden', true);
      if (r.img.hasAttribute('src')) r.img.removeAttribute('src');
      put(r.none, 'hidden', false);
    }
    const locked = isBusy(e) || e.state === 'saved';
    for (const input of r.edits) {
      const value = e[input.dataset.field];
      if (input !== document.activeElement && input.value !== value) input.value = value;
      put(input, 'disabled', locked);
    }
    const batch = running();
    put(r.identify, 'disabled', batch || !canIdentify(e));
    put(r.save, 'disabled', batch || !canSave(e));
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

  // Row heights by scan index, 0 while not measured. While every measured row is as tall as
  // the estimate, a row's offset is its index times the estimate and nothing walks the list;
  // otherwise offsets are summed over typed arrays once per change.
  function takeHeights() {
    if (heightsFor === store.generation) return;
    heightsFor = store.generation;
    heights = new Float64Array(store.entries.length);
    irregular = 0;
    heightsChanged = true;
  }

  function setRowHeight(k, h) {
    const was = heights[k];
    irregular += (h !== 0 && h !== estimate ? 1 : 0) - (was !== 0 && was !== estimate ? 1 : 0);
    heights[k] = h;
  }

  function setEstimate(h) {
    estimate = h;
    irregular = 0;
    for (let k = 0; k < heights.length; k += 1) if (heights[k] !== 0 && heights[k] !== h) irregular += 1;
  }

  function computeOffsets() {
    offsetsFor = store.viewRev;
    heightsChanged = false;
    const n = store.view.length;
    if (irregular === 0) {
      offsets = null;
      return;
    }
    const at = store.viewAt;
    if (!offsets || offsets.length !== n + 1) offsets = new Float64Array(n + 1);
    let y = 0;
    for (let i = 0; i < n; i += 1) {
      offsets[i] = y;
      y += heights[at[i]] || estimate;
    }
    offsets[n] = y;
  }

  const offsetAt = (i) => (offsets ? offsets[i] : i * estimate);

  // First index whose row ends below `y`.
  function indexAt(y) {
    const n = store.view.length;
    if (!offsets) return estimate > 0 ? Math.min(n, Math.max(0, Math.floor(y / estimate))) : 0;
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  function place(el, e) {
    const y = offsetAt(e.viewIndex);
    if (el.y !== y) {
      el.y = y;
      el.style.transform = `translateY(${y}px)`;
    }
  }

  function render() {
    const view = store.view;
    const n = view.length;
    table.hidden = store.entries.length === 0;
    // Attributes are written only when they change: a write costs a style check each frame.
    if (rowCount !== n + 1) {
      rowCount = n + 1;
      table.setAttribute('aria-rowcount', String(rowCount));
    }
    emptyEl.hidden = n > 0;
    if (store.entries.length > 0 && n === 0) emptyEl.textContent = 'No files match this filter.';

    takeHeights();
    const width = scroller.clientWidth;
    if (width !== lastWidth) {
      // Rows wrap differently at another width: measure them again.
      if (lastWidth !== 0) {
        heights.fill(0);
        irregular = 0;
      }
      lastWidth = width;
      heightsChanged = true;
    }
    if (estimate === 0 && n > 0) estimate = 52; // until the first row is measured
    if (heightsChanged || offsetsFor !== store.viewRev) computeOffsets();

    // Right after a scan only the rows in sight are drawn; those beyond the edges follow once
    // the first rows show.
    let overscan = OVERSCAN;
    if (drawnFor !== store.generation) {
      drawnFor = store.generation;
      overscan = 0;
      afterNextFrames(schedule);
    }
    const top = scroller.scrollTop - rowsEl.offsetTop;
    const height = scroller.clientHeight;
    const first = indexAt(Math.max(0, top));
    const start = Math.max(0, first - overscan);
    const end = Math.min(n, indexAt(top + height) + 1 + overscan);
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
      place(el, e);
      if (el.shownIndex !== e.viewIndex + 2) {
        el.shownIndex = e.viewIndex + 2;
        el.setAttribute('aria-rowindex', String(el.shownIndex));
      }
      if (cursor === el) cursor = el.nextSibling;
      else rowsEl.insertBefore(el, cursor);
    }
    setHeight(offsetAt(n));
    if (focused && document.activeElement !== focused && focused.isConnected) {
      focused.focus({ preventScroll: true });
      if (selection) focused.setSelectionRange(selection[0], selection[1]);
    }
    mutating = false;

    // Measure what was drawn; rows above the first one shown move the content, so the scroll
    // position follows them and the row under the eye stays put. A row as tall as the offsets
    // assumed changes nothing, so most new rows cost no pass over the list.
    let anchorShift = 0;
    let changed = false;
    const assumedEstimate = estimate;
    for (const e of wanted) {
      const h = rendered.get(e).offsetHeight;
      const known = heights[e.index];
      if (h === 0 || h === known) continue;
      if (!estimated && !e.showMessage) {
        estimated = true;
        setEstimate(h);
      }
      const assumed = known || assumedEstimate;
      if (e.viewIndex < first) anchorShift += h - assumed;
      if (h !== assumed) changed = true;
      setRowHeight(e.index, h);
    }
    if (changed || estimate !== assumedEstimate) {
      computeOffsets();
      for (const e of wanted) place(rendered.get(e), e);
      setHeight(offsetAt(n));
      if (anchorShift !== 0) scroller.scrollTop += anchorShift;
    }
  }

  function setHeight(h) {
    if (rowsHeight === h) return;
    rowsHeight = h;
    rowsEl.style.height = `${h}px`;
  }

  // Puts the row at `index` inside the viewport and draws it.
  function reveal(index) {
    takeHeights();
    if (offsetsFor !== store.viewRev || heightsChanged) computeOffsets();
    const rowTop = offsetAt(index) + rowsEl.offsetTop;
    const rowBottom = offsetAt(index + 1) + rowsEl.offsetTop;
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
    if (headerFor === `${store.sort.key} ${dir}`) return;
    headerFor = `${store.sort.key} ${dir}`;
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
