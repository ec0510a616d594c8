// Start-up: builds the store, the list view and the batches, wires the toolbar, and repaints
// what changed once per animation frame.
import * as api from './api.js';
import { createStore, notIdentifiedYet, awaitsSave } from './store.js';
import { createListView } from './listview.js';
import { createWork, summaryText } from './work.js';
import { wireSettings, loadSettings, loadPreferences, template } from './settings.js';
import { wireDestination, applyDestType } from './destination.js';
import { wireFolderChooser } from './chooser.js';
import { relativeTo, afterNextFrames } from './util.js';
import { $, setText, announce, pageMessage } from './dom.js';
import { wireBulkEdit, paintBulkEdit } from './bulkedit.js';
import { wirePopovers } from './popovers.js';
import { loadKnown, rememberEdit, showStatus, refreshHistory, exportHistoryWithToken } from './memory.js';
import { ENTRY } from './states.js';

const FOLDER_KEY = 'tunvera.folder';
const SUBFOLDERS_KEY = 'tunvera.includeSubfolders';
const GROUP_KEY = 'tunvera.groupByFolder';

let frame = 0;
const repaint = () => {
  if (!frame) frame = requestAnimationFrame(paint);
};
const store = createStore({ onChange: repaint, template });
const work = createWork({
  store,
  repaint,
  onFinished: (kind) => {
    if (kind === 'save' || kind === 'identify_and_save' || $('history-panel').open) refreshHistory();
    showStatus();
  },
  // A batch resumed from an earlier window works on the folder that window listed.
  beforeResume: async () => {
    if (store.entries.length === 0 && $('folder-path').value.trim() !== '') await scanFolder();
  },
});
const list = createListView({
  store,
  running: work.running,
  onIdentify: (e) => work.identify([e]),
  onSave: (e) => work.save([e]),
  onEdited: rememberEdit,
});

let wasRunning = false;
function paint() {
  frame = 0;
  const running = work.running();
  if (running !== wasRunning) {
    // Every row's buttons depend on whether a batch runs.
    wasRunning = running;
    store.repaintRows();
  }
  list.render();
  const t = store.getTotals();
  setText($('file-count'), t.files ? `(${t.files})` : '');
  setText($('summary'), summaryText(t));
  $('copy-unrecognised').disabled = t.byState[ENTRY.notRecognised] === 0;
  // Offered only while there are doubtful matches to check.
  $('check-doubtful').hidden = t.doubtful === 0;
  $('check-doubtful').disabled = running;
  $('identify-selected').disabled = running || !t.selectedCanIdentify;
  paintSelectedButton($('identify-selected'), 'Identify', t.selectedIdentify);
  paintSelectedButton($('save-selected'), 'Save', t.selectedSave);
  const hidden = t.selectedHidden;
  $('hidden-selection').hidden = hidden === 0;
  setText(
    $('hidden-selection-text'),
    hidden === 1 ? '1 selected row is hidden by the filter' : `${hidden} selected rows are hidden by the filter`,
  );
  $('identify-pending').disabled = running || !(t.anyNotIdentified || (includeTagged() && t.byState[ENTRY.tagged] > 0));
  $('save-selected').disabled = running || !t.selectedCanSave;
  $('save-identified').disabled = running || !t.anyAwaitsSave;
  $('scan').disabled = running || scanning;
  const all = $('select-all');
  all.checked = t.shown > 0 && t.selectedShown === t.shown;
  all.indeterminate = t.selectedShown > 0 && t.selectedShown < t.shown;
  all.disabled = t.shown === 0;
  paintBulkEdit(t, running);
  work.paintProgress();
}

// "Identify 15 selected": the button says how many files it takes.
function paintSelectedButton(button, verb, n) {
  setText(button, n > 0 ? `${n} selected` : 'Selected');
  const label = n > 0 ? `${verb} ${n} selected` : `${verb} selected`;
  if (button.getAttribute('aria-label') !== label) button.setAttribute('aria-label', label);
}

// Ctrl+A selects the rows shown, unless the focus is in a text field (where it selects text).
function selectAllKey(event) {
  if (event.key !== 'a' || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
  const t = event.target;
  if (t.isContentEditable || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT') return;
  if (t.tagName === 'INPUT' && !['checkbox', 'radio', 'button'].includes(t.type)) return;
  if (store.entries.length === 0) return;
  event.preventDefault();
  store.selectShown(true);
}

// ---- folder ------------------------------------------------------------------------------

let scanning = false;
let scanCount = 0;
const includeTagged = () => $('include-tagged').checked;
// Tagged files are left out unless asked for; failures and untouched files go on where a batch
// stopped. The box is read once, not once per file.
function toIdentify() {
  const tagged = includeTagged();
  return store.sorted.filter((e) => notIdentifiedYet(e) || (tagged && e.state === ENTRY.tagged));
}

function rememberFolder() {
  localStorage.setItem(FOLDER_KEY, $('folder-path').value);
  localStorage.setItem(SUBFOLDERS_KEY, String($('include-subfolders').checked));
}

async function scanFolder(event) {
  event?.preventDefault();
  if (work.running() || scanning) return;
  const folder = $('folder-path').value;
  pageMessage('');
  if (folder.trim() === '') {
    pageMessage('Type a folder path or choose a folder first.');
    $('folder-path').focus();
    return;
  }
  scanning = true;
  repaint();
  try {
    const { files, not_utf8: leftOut = [], not_utf8_files: renames = [] } = await api.scan(folder, $('include-subfolders').checked);
    const base = folder.trim();
    showLeftOut(leftOut, renames, folder, relativeTo(base));
    rememberFolder();
    store.load(files, relativeTo(base));
    store.scannedFolder = base;
    list.scrollToTop();
    $('empty-list').textContent = 'No MP3 files in this folder.';
    announce(`${files.length} MP3 ${files.length === 1 ? 'file' : 'files'} found.`);
    // What the files carry is asked for once the first rows show.
    const scanNumber = ++scanCount;
    afterNextFrames(() => scanNumber === scanCount && loadKnown(store, () => scanNumber === scanCount));
  } catch (error) {
    pageMessage(error.message);
  } finally {
    scanning = false;
    repaint();
  }
}

// Files the scan could not list: their names are not valid UTF-8 (shown with "�" for the bytes
// that are not). Nothing is left out without the page saying so. A file among them can be
// renamed to its name read as Windows-1252, shown beside it before anything is done; it then
// joins the list.
function showLeftOut(names, renames, folder, relOf) {
  $('scan-note').hidden = names.length === 0;
  const n = names.length;
  const [were, named, it] =
    n === 1 ? ['1 file or folder was', 'its name is', 'it'] : [`${n} files or folders were`, 'their names are', 'them'];
  setText(
    $('scan-note-text'),
    n === 0 ? '' : `${were} left out: ${named} not valid UTF-8 (the bytes shown as � are not). Rename ${it} to scan ${it}.`,
  );
  const offers = new Map(renames.map((r) => [r.shown, r]));
  $('scan-note-list').replaceChildren(
    ...names.map((name) => {
      const li = Object.assign(document.createElement('li'), { textContent: name });
      const offer = offers.get(name);
      if (offer) li.append(renameOffer(li, offer, folder, relOf));
      return li;
    }),
  );
}

function renameOffer(li, offer, folder, relOf) {
  const newName = offer.new_path.slice(offer.new_path.lastIndexOf('/') + 1);
  const span = document.createElement('span');
  span.className = 'rename-offer';
  const preview = Object.assign(document.createElement('span'), { textContent: ` → ${newName} ` });
  const button = Object.assign(document.createElement('button'), { type: 'button', className: 'rename-utf8', textContent: 'Rename' });
  button.setAttribute('aria-label', `Rename ${offer.shown} to ${newName}`);
  const outcome = Object.assign(document.createElement('span'), { className: 'rename-outcome' });
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const reply = await api.renameToUtf8(folder, offer.name_hex);
      if (!reply.success) throw new Error(reply.message);
      li.classList.add('renamed');
      preview.textContent = ` → ${newName}`;
      button.remove();
      setText(outcome, ' (renamed)');
      store.add(reply.new_path, relOf);
      announce(`Renamed to ${newName}; it is in the list now.`);
    } catch (error) {
      button.disabled = false;
      setText(outcome, ` ${error.message}`);
    }
  });
  span.append(preview, button, outcome);
  return span;
}

async function copyUnrecognised() {
  const text =
    store.entries
      .filter((e) => e.state === ENTRY.notRecognised)
      .map((e) => e.path)
      .join('\n') + '\n';
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Some web views refuse the clipboard API; a selected text area still copies.
    const area = document.createElement('textarea');
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand('copy');
    area.remove();
  }
  announce('List of files not recognised copied.');
}

// ---- start -------------------------------------------------------------------------------

function wire() {
  $('folder-form').addEventListener('submit', scanFolder);
  wireFolderChooser($('choose-folder'), $('folder-path'), rememberFolder);
  $('folder-path').addEventListener('change', rememberFolder);
  $('include-subfolders').addEventListener('change', rememberFolder);
  $('identify-selected').addEventListener('click', () => work.identify(store.selectedShown()));
  $('identify-pending').addEventListener('click', () => work.identify(toIdentify(), { includeTagged: includeTagged() }));
  $('check-doubtful').addEventListener('click', () => work.checkDoubtful());
  $('include-tagged').addEventListener('change', repaint);
  $('history-panel').addEventListener('toggle', () => $('history-panel').open && refreshHistory());
  $('history-csv').addEventListener('click', exportHistoryWithToken);
  $('save-selected').addEventListener('click', () => work.save(store.selectedShown()));
  $('save-identified').addEventListener('click', () => work.save(store.sorted.filter(awaitsSave)));
  $('filter').addEventListener('change', () => {
    store.setFilter($('filter').value);
    list.scrollToTop();
  });
  $('select-all').addEventListener('change', () => store.selectShown($('select-all').checked));
  $('group-folders').addEventListener('change', () => {
    store.setGrouped($('group-folders').checked);
    localStorage.setItem(GROUP_KEY, String($('group-folders').checked));
    list.scrollToTop();
  });
  $('clear-hidden').addEventListener('click', () => store.clearHiddenSelection());
  $('search').addEventListener('input', () => {
    store.setSearch($('search').value);
    list.scrollToTop();
  });
  document.addEventListener('keydown', selectAllKey);
  wireBulkEdit({ store, onEdited: rememberEdit });
  wirePopovers();
  $('copy-unrecognised').addEventListener('click', copyUnrecognised);
  wireSettings({
    onApplied: () => {
      applyDestType();
      store.touchAll();
    },
  });
  wireDestination();
}

async function start() {
  wire();
  $('folder-path').value = localStorage.getItem(FOLDER_KEY) ?? '';
  $('include-subfolders').checked = localStorage.getItem(SUBFOLDERS_KEY) !== 'false';
  $('group-folders').checked = localStorage.getItem(GROUP_KEY) === 'true';
  store.setGrouped($('group-folders').checked);
  try {
    await loadSettings();
  } catch (error) {
    pageMessage(`Settings could not be read: ${error.message}`);
  }
  // Without them the defaults are shown and written.
  await loadPreferences().catch(() => {});
  applyDestType();
  await showStatus();
  paint();
  await work.offerUnfinished();
  document.body.dataset.ready = 'true';
}

start();
