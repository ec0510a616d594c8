// The "Edit selected" panel: values set for every selected file shown, version suffixes taken
// off after a preview, and Ctrl+Z putting back the latest of these edits.
import { versionFixes } from './bulk.js';
import { canEdit } from './store.js';
import { $, setText, announce } from './dom.js';

const FIELDS = ['artist', 'album', 'year', 'genre'];
const LABELS = { artist: 'Artist', album: 'Album', year: 'Year', genre: 'Genre' };

const files = (n) => (n === 1 ? '1 file' : `${n} files`);

// `onEdited(entry)`: an entry's values were changed by hand (the library memory keeps them).
export function wireBulkEdit({ store, onEdited }) {
  let fixes = null; // the suffix changes previewed, until applied or cancelled
  const targets = () => store.selectedShown().filter(canEdit);

  function done(label, entries) {
    for (const e of entries) onEdited(e);
    const text =
      entries.length === 0
        ? 'Nothing changed: the selected files already have these values.'
        : `${label} for ${files(entries.length)}. Ctrl+Z undoes it.`;
    setText($('bulk-message'), text);
    announce(text);
  }

  function closePreview() {
    fixes = null;
    $('suffix-panel').hidden = true;
    $('suffix-list').replaceChildren();
  }

  $('bulk-apply').addEventListener('click', () => {
    const values = {};
    for (const f of FIELDS) {
      const v = $(`bulk-${f}`).value.trim();
      if (v !== '') values[f] = v;
    }
    const set = Object.keys(values);
    if (set.length === 0) return;
    const label = `${set.map((f) => LABELS[f]).join(', ')} set`;
    // Year and genre travel with a match's further values, which the save sends along.
    const { year, genre, ...own } = values;
    const further = { ...(year === undefined ? {} : { year }), ...(genre === undefined ? {} : { genre }) };
    // Marked as set by hand, so that the library memory keeps them as the user's.
    const marks = Object.fromEntries(Object.keys(further).map((k) => [k, true]));
    const changesOf = (e) =>
      Object.keys(further).length === 0
        ? own
        : { ...own, extras: { ...(e.extras ?? {}), ...further }, editedExtras: { ...(e.editedExtras ?? {}), ...marks } };
    done(
      label,
      store.bulkEdit(
        label,
        targets().map((e) => [e, changesOf(e)]),
      ),
    );
    for (const f of FIELDS) $(`bulk-${f}`).value = '';
  });

  $('suffix-preview').addEventListener('click', () => {
    fixes = versionFixes(targets());
    const list = $('suffix-list');
    list.replaceChildren();
    for (const [e, changes] of fixes) {
      for (const [field, text] of Object.entries(changes)) {
        const item = document.createElement('li');
        const was = document.createElement('del');
        was.textContent = e[field];
        const now = document.createElement('ins');
        now.textContent = text;
        item.append(was, ' → ', now);
        item.title = e.rel;
        list.append(item);
      }
    }
    $('suffix-panel').hidden = fixes.length === 0;
    setText($('suffix-apply'), `Apply to ${files(fixes.length)}`);
    setText($('bulk-message'), fixes.length === 0 ? 'No selected title or album has a version suffix.' : '');
  });

  $('suffix-apply').addEventListener('click', () => {
    if (!fixes) return;
    const label = 'Version suffixes removed';
    done(label, store.bulkEdit(label, fixes));
    closePreview();
  });
  $('suffix-cancel').addEventListener('click', closePreview);
  $('bulk-edit').addEventListener('toggle', () => !$('bulk-edit').open && closePreview());

  // Ctrl+Z in a text field undoes its typing; elsewhere it undoes the latest bulk edit.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'z' || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const t = event.target;
    if (t.isContentEditable || t.tagName === 'TEXTAREA' || (t.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(t.type)))
      return;
    const undone = store.undo();
    if (!undone) return;
    event.preventDefault();
    for (const e of undone.entries) onEdited(e);
    const text = `Undone: ${undone.label.toLowerCase()} for ${files(undone.entries.length)}.`;
    setText($('bulk-message'), text);
    announce(text);
  });
}

// The panel's buttons follow the selection (`t`: the store's totals).
export function paintBulkEdit(t, running) {
  const n = t.selectedEdit;
  const label = n > 0 ? `Edit ${n} selected` : 'Edit selected';
  setText($('bulk-toggle'), label);
  if ($('bulk-toggle').getAttribute('aria-label') !== label) $('bulk-toggle').setAttribute('aria-label', label);
  setText($('bulk-apply'), n > 0 ? `Apply to ${files(n)}` : 'Apply to selected');
  $('bulk-apply').disabled = running || n === 0;
  $('suffix-preview').disabled = running || n === 0;
  $('suffix-apply').disabled = running;
}
