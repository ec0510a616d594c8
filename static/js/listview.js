// The file list as a view of the store: only the rows in and near the viewport exist, laid out
// at the offsets the row window keeps from their measured heights. Rows are painted by row.js;
// what the user does in the list is wired by listevents.js.
import { afterNextFrames } from './util.js';
import { $ } from './dom.js';
import { makeRow, paintRow, isStale } from './row.js';
import { makeGroupRow, paintGroupRow } from './grouprow.js';
import { createRowWindow } from './rowwindow.js';
import { wireListEvents } from './listevents.js';
import { watchCovers } from './covers.js';

const OVERSCAN = 8; // rows kept beyond each edge, so Tab and the arrow keys find a neighbour

export function createListView({ store, running, onIdentify, onSave, onEdited = () => {} }) {
  const scroller = $('list-scroll');
  const rowsEl = $('file-rows');
  const table = $('files');
  const emptyEl = $('empty-list');
  const win = createRowWindow();
  watchCovers(store);
  const rendered = new Map(); // entry -> row element
  const pool = [];
  const groupPool = [];
  let heightsFor = -1; // store.generation the window's heights are of
  let drawnFor = -1; // store.generation the rows beyond the viewport were drawn for
  let lastWidth = 0;
  let mutating = false;
  let rowCount = -1;
  let rowsHeight = -1;
  let headerFor = '';

  function place(el, e) {
    const y = win.offsetAt(e.viewIndex);
    if (el.y !== y) {
      el.y = y;
      el.style.transform = `translateY(${y}px)`;
    }
  }

  function setHeight(h) {
    if (rowsHeight === h) return;
    rowsHeight = h;
    rowsEl.style.height = `${h}px`;
  }

  function layout() {
    if (heightsFor !== store.generation) {
      heightsFor = store.generation;
      win.reset(store.entries.length + store.groups.length);
    }
    win.layout(store.viewAt);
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
    if (store.entries.length > 0 && n === 0)
      emptyEl.textContent = store.search === '' ? 'No files match this filter.' : 'No files match this search and filter.';

    const width = scroller.clientWidth;
    if (width !== lastWidth) {
      if (lastWidth !== 0) win.forget();
      lastWidth = width;
    }
    layout();

    // Right after a scan only the rows in sight are drawn; those beyond the edges follow once
    // the first rows show.
    let overscan = OVERSCAN;
    if (drawnFor !== store.generation) {
      drawnFor = store.generation;
      overscan = 0;
      afterNextFrames(schedule);
    }
    const top = scroller.scrollTop - rowsEl.offsetTop;
    const { first, start, end } = win.span(top, scroller.clientHeight, overscan);
    const wanted = view.slice(start, end);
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
        (e.isGroup ? groupPool : pool).push(el);
      }
    }
    const how = { allRev: store.rev, running: running(), newName: store.newName };
    let cursor = rowsEl.firstChild;
    for (const e of wanted) {
      let el = rendered.get(e);
      if (!el) {
        el = e.isGroup ? makeGroupRow(groupPool.pop()) : makeRow(pool.pop());
        rendered.set(e, el);
      }
      if (isStale(el, e, store.rev)) {
        if (e.isGroup) paintGroupRow(el, e, store.rev);
        else paintRow(el, e, how);
      }
      place(el, e);
      if (el.shownIndex !== e.viewIndex + 2) {
        el.shownIndex = e.viewIndex + 2;
        el.setAttribute('aria-rowindex', String(el.shownIndex));
      }
      if (cursor === el) cursor = el.nextSibling;
      else rowsEl.insertBefore(el, cursor);
    }
    setHeight(win.height());
    if (focused && document.activeElement !== focused && focused.isConnected) {
      focused.focus({ preventScroll: true });
      if (selection) focused.setSelectionRange(selection[0], selection[1]);
    }
    mutating = false;

    // Measure what was drawn; the row under the eye stays put when rows above it grow.
    const rows = wanted.map((e) => ({
      index: e.index,
      at: e.viewIndex,
      height: rendered.get(e).offsetHeight,
      typical: !e.showMessage && !e.isGroup,
    }));
    const { moved, shift } = win.measure(rows, first);
    if (moved) {
      for (const e of wanted) place(rendered.get(e), e);
      setHeight(win.height());
      if (shift !== 0) scroller.scrollTop += shift;
    }
  }

  // Puts the row at `index` inside the viewport and draws it.
  function reveal(index) {
    layout();
    const rowTop = win.offsetAt(index) + rowsEl.offsetTop;
    const rowBottom = win.offsetAt(index + 1) + rowsEl.offsetTop;
    const head = $('files-head').offsetHeight;
    if (rowTop - head < scroller.scrollTop) scroller.scrollTop = rowTop - head;
    else if (rowBottom > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = rowBottom - scroller.clientHeight;
    render();
    return rendered.get(store.view[index]);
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

  let frame = 0;
  function schedule() {
    if (frame) return;
    frame = requestAnimationFrame(() => {
      frame = 0;
      store.refreshView();
      render();
    });
  }

  const scrollToTop = () => {
    scroller.scrollTop = 0;
  };

  wireListEvents({
    store,
    rowsEl,
    scroller,
    reveal,
    rendering: () => mutating,
    schedule,
    onIdentify,
    onSave,
    onEdited,
    onSorted: scrollToTop,
  });

  return {
    schedule,
    render() {
      store.refreshView();
      render();
      paintHeader();
    },
    scrollToTop,
    reveal,
  };
}
