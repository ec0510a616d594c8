// What the user does in the file list: one listener of each kind on the rows' container for
// all rows, the keyboard moves between rows, scrolling and resizing, the sort buttons.
import { entryOf, likeControl } from './row.js';
import { groupOf, groupInfo } from './grouprow.js';
import { changeOf } from './values.js';
import { accept } from './accepted.js';

// `reveal(index)` scrolls the row at that view index into sight and returns its element;
// `rendering()` is true while the list moves rows about (their focus events are not the user's);
// `schedule()` asks for one render.
export function wireListEvents({ store, rowsEl, scroller, reveal, rendering, schedule, onIdentify, onSave, onEdited, onSorted }) {
  let editing = null; // { input, before }: the value an edit started from, for Escape
  let anchor = null; // the row whose checkbox was clicked last, where a Shift+click range starts

  // The same control in the row above or below.
  function moveFocus(target, step) {
    const e = entryOf(target);
    if (!e || e.viewIndex < 0) return false;
    let index = e.viewIndex + step;
    // Folder headers are passed over: the same field of the next file.
    while (index >= 0 && index < store.view.length && store.view[index].isGroup) index += step;
    if (index < 0 || index >= store.view.length) return false;
    const el = reveal(index);
    if (!el) return false;
    likeControl(el, target).focus();
    return true;
  }

  // The album or artist check of a folder: one value for all its files, as one undoable edit.
  function useOneValue(g) {
    const { field } = g.form;
    const value = g.form.value.trim();
    if (value === '') return;
    g.form = null;
    g.rev += 1;
    const label = `${field[0].toUpperCase()}${field.slice(1)} set`;
    for (const e of store.bulkEdit(
      label,
      g.entries.map((x) => [x, { [field]: value }]),
    ))
      onEdited(e);
    schedule();
  }

  function groupClick(g, button) {
    const field = button.closest('.g-check')?.dataset.field;
    if (button.classList.contains('g-toggle')) store.toggleGroup(g);
    else if (button.classList.contains('g-one')) {
      g.form = { field, value: groupInfo(g).checks[field].top };
      g.rev += 1;
      schedule();
      // The field exists once the row is painted.
      requestAnimationFrame(() =>
        requestAnimationFrame(() => rowsEl.querySelector(`.group-row[data-folder="${CSS.escape(g.folder)}"] .g-${field}`)?.focus()),
      );
    } else if (button.classList.contains('g-apply')) useOneValue(g);
    else if (button.classList.contains('g-cancel')) closeValueForm(g);
  }

  function closeValueForm(g) {
    g.form = null;
    g.rev += 1;
    schedule();
  }

  rowsEl.addEventListener('input', (event) => {
    const g = groupOf(event.target);
    if (g?.form && event.target.classList.contains('g-value')) g.form.value = event.target.value;
  });

  rowsEl.addEventListener('keydown', (event) => {
    const g = groupOf(event.target);
    if (!g?.form || !event.target.classList.contains('g-value')) return;
    if (event.key === 'Enter') useOneValue(g);
    else if (event.key === 'Escape') closeValueForm(g);
    else return;
    event.preventDefault();
  });

  rowsEl.addEventListener('click', (event) => {
    const g = groupOf(event.target);
    if (g) {
      const b = event.target.closest('button');
      if (b) groupClick(g, b);
      return;
    }
    if (event.target.classList?.contains('select')) {
      const e = entryOf(event.target);
      // The anchor must still be a row of this view (not of an earlier scan or filter).
      if (e && event.shiftKey && anchor && anchor !== e && anchor.viewIndex >= 0 && store.view[anchor.viewIndex] === anchor)
        store.selectRange(anchor, e, event.target.checked);
      anchor = e;
      return;
    }
    const button = event.target.closest('button');
    const e = entryOf(button);
    if (!button || !e) return;
    if (button.classList.contains('identify')) onIdentify(e);
    else if (button.classList.contains('save')) onSave(e);
    else if (button.classList.contains('why')) store.update(e, { showMessage: !e.showMessage });
    else if (button.classList.contains('accept')) accept(store, e);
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
    if (e && input.classList.contains('edit')) store.update(e, { ...changeOf(e, input.dataset.field, input.value), fromFile: false });
  });

  rowsEl.addEventListener('keydown', (event) => {
    const target = event.target;
    const e = entryOf(target);
    if (!e) return;
    if (target.classList.contains('edit') && (event.key === 'Escape' || event.key === 'Enter')) {
      if (event.key === 'Escape' && editing?.input === target) {
        target.value = editing.before;
        store.update(e, changeOf(e, target.dataset.field, editing.before));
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
    store.pin(entryOf(event.target));
    if (event.target.classList?.contains('edit') && editing?.input !== event.target)
      editing = { input: event.target, before: event.target.value };
  });

  rowsEl.addEventListener('focusout', (event) => {
    if (rendering()) return;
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

  scroller.addEventListener('scroll', schedule, { passive: true });
  new ResizeObserver(schedule).observe(scroller);

  for (const button of document.querySelectorAll('[data-sort]')) {
    button.addEventListener('click', () => {
      store.setSort(button.dataset.sort);
      onSorted();
    });
  }
}
