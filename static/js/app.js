// The page: folder scan, identification and save batches, review and settings.
import * as api from './api.js';
import { startBatch } from './batch.js';
import { newFileName, BUILT_IN_TEMPLATE } from './naming.js';
import { formatDuration, relativePath } from './util.js';

// The service's own texts for these two outcomes.
const NOT_RECOGNIZED = 'Not recognized';
const RATE_LIMITED = 'The recognition service is rate-limiting requests; try again later';

const IDENTIFY_CONCURRENCY = 2;
const LATER_CLIP_OFFSET_SEC = 45; // second try of an unrecognised file, further into the song
const RETRY_BASE_MS = 2000; // first wait after a rate-limited answer; doubles each time
const RETRY_MAX_MS = 60000;
const RATE_LIMIT_TRIES = 6;
const OUTPUT_DIR_KEY = 'tunvera.outputDir';
const DEFAULTS = { workflow_mode: 'manual', rename_format: '', save_dest_type: 'inplace', snippet_start: 15, snippet_duration: 10 };

const STATE_LABELS = {
  pending: 'Not identified',
  waiting: 'Waiting',
  identifying: 'Identifying…',
  identified: 'Identified',
  'not-recognised': 'Not recognised',
  'rate-limited': 'Rate-limited',
  failed: 'Failed',
  saving: 'Saving…',
  saved: 'Saved',
  'save-failed': 'Save failed',
};

const $ = (id) => document.getElementById(id);

const state = {
  settings: { ...DEFAULTS },
  folder: '',
  files: [], // { path, rel, state, title, artist, album, coverart, message, newPath, everIdentified, rateTries, row }
  batch: null,
  batchKind: '',
};

// ---- settings -------------------------------------------------------------------------

// The settings file is not checked by the service, so any value may come back.
const template = () => (typeof state.settings.rename_format === 'string' ? state.settings.rename_format : '');
const isAuto = () => state.settings.workflow_mode === 'auto';
const destType = () => (state.settings.save_dest_type === 'folder' ? 'folder' : 'inplace');
const wholeOr = (value, fallback) => (Number.isInteger(value) ? value : fallback);
const clipStart = () => wholeOr(state.settings.snippet_start, DEFAULTS.snippet_start);
const clipLength = () => wholeOr(state.settings.snippet_duration, DEFAULTS.snippet_duration);

function settingsPayload(changes = {}) {
  return {
    workflow_mode: isAuto() ? 'auto' : 'manual',
    rename_format: template(),
    save_dest_type: destType(),
    snippet_start: clipStart(),
    snippet_duration: clipLength(),
    ...changes,
  };
}

async function storeSettings(changes) {
  const next = settingsPayload(changes);
  await api.saveSettings(next);
  state.settings = next;
  applySettings();
}

function applySettings() {
  const dest = destType();
  $('dest-inplace').checked = dest === 'inplace';
  $('dest-folder').checked = dest === 'folder';
  updateDestControls();
  for (const file of state.files) renderPreview(file);
}

function updateDestControls() {
  const toFolder = $('dest-folder').checked;
  $('output-dir').disabled = !toFolder;
  $('choose-output').disabled = !toFolder;
  $('delete-originals').disabled = !toFolder;
}

function openSettings() {
  $('rename-format').value = template();
  $('snippet-start').value = String(clipStart());
  $('snippet-duration').value = String(clipLength());
  for (const radio of document.querySelectorAll('input[name="workflow"]')) radio.checked = radio.value === (isAuto() ? 'auto' : 'manual');
  for (const radio of document.querySelectorAll('input[name="settings-dest"]')) radio.checked = radio.value === destType();
  $('settings-message').textContent = '';
  updateExample();
  $('settings').showModal();
  $('rename-format').focus();
}

function updateExample() {
  const example = newFileName($('rename-format').value, { title: 'Blue Monday', artist: 'New Order', album: 'Power, Corruption & Lies' });
  $('format-example').textContent = example;
}

// Whole seconds only; the recognition service wants a short clip.
function readSeconds(input, name, min) {
  const text = input.value.trim();
  if (!/^-?\d+$/.test(text)) return { error: `${name} must be a whole number of seconds.` };
  const value = Number(text);
  if (value < min) return { error: `${name} must be at least ${min} s.` };
  return { value };
}

async function submitSettings(event) {
  event.preventDefault();
  const start = readSeconds($('snippet-start'), 'Clip start', 0);
  const length = readSeconds($('snippet-duration'), 'Clip length', 1);
  const problem = start.error || length.error;
  if (problem) {
    $('settings-message').textContent = problem;
    (start.error ? $('snippet-start') : $('snippet-duration')).focus();
    return;
  }
  const checked = (name) => document.querySelector(`input[name="${name}"]:checked`)?.value;
  try {
    await storeSettings({
      rename_format: $('rename-format').value,
      snippet_start: start.value,
      snippet_duration: length.value,
      workflow_mode: checked('workflow') === 'auto' ? 'auto' : 'manual',
      save_dest_type: checked('settings-dest') === 'folder' ? 'folder' : 'inplace',
    });
    $('settings').close();
    announce('Settings saved.');
  } catch (error) {
    $('settings-message').textContent = `Settings not saved: ${error.message}`;
  }
}

function insertPlaceholder(text) {
  const input = $('rename-format');
  const from = input.selectionStart ?? input.value.length;
  const to = input.selectionEnd ?? from;
  input.setRangeText(text, from, to, 'end');
  input.focus();
  updateExample();
}

// ---- folder and list ------------------------------------------------------------------

async function chooseFolder(input) {
  try {
    const { folder_path: chosen } = await api.selectFolder();
    if (chosen) {
      input.value = chosen;
      input.dispatchEvent(new Event('change'));
    }
  } catch (error) {
    $('folder-message').textContent = `The folder dialog failed: ${error.message}`;
  }
}

async function scanFolder(event) {
  event.preventDefault();
  if (state.batch) return;
  const folder = $('folder-path').value;
  $('folder-message').textContent = '';
  if (folder.trim() === '') {
    $('folder-message').textContent = 'Type a folder path or choose a folder first.';
    $('folder-path').focus();
    return;
  }
  $('scan').disabled = true;
  try {
    const { files } = await api.scan(folder, $('include-subfolders').checked);
    state.folder = folder.trim();
    state.files = files.map((path) => newFileEntry(path, relativePath(path, state.folder)));
    renderList();
    announce(`${files.length} MP3 ${files.length === 1 ? 'file' : 'files'} found.`);
  } catch (error) {
    $('folder-message').textContent = error.message;
  } finally {
    $('scan').disabled = false;
  }
}

function newFileEntry(path, rel) {
  return { path, rel, state: 'pending', title: '', artist: '', album: '', coverart: '', message: '', newPath: '', everIdentified: false, rateTries: 0, row: null };
}

function renderList() {
  const body = $('file-rows');
  body.replaceChildren(...state.files.map(buildRow));
  $('files').hidden = state.files.length === 0;
  $('empty-list').hidden = state.files.length > 0;
  if (state.files.length === 0) $('empty-list').textContent = 'No MP3 files in this folder.';
  $('select-all').checked = false;
  refreshOverview();
}

function buildRow(file) {
  const row = document.createElement('tr');
  row.dataset.path = file.path;
  row.dataset.rel = file.rel;
  row.innerHTML = `
    <td><input type="checkbox" class="select"></td>
    <td class="file"><span class="rel"></span></td>
    <td class="state"><span class="badge"></span><span class="detail"></span></td>
    <td class="cover"><img alt="" hidden width="32" height="32"></td>
    <td><input type="text" class="edit" data-field="title" spellcheck="false"></td>
    <td><input type="text" class="edit" data-field="artist" spellcheck="false"></td>
    <td><input type="text" class="edit" data-field="album" spellcheck="false"></td>
    <td class="preview"></td>
    <td class="row-actions"><button type="button" class="identify">Identify</button><button type="button" class="save">Save</button></td>`;
  file.row = row;
  row.querySelector('.rel').textContent = file.rel;
  row.querySelector('.rel').title = file.path;
  row.querySelector('.select').setAttribute('aria-label', `Select ${file.rel}`);
  for (const input of row.querySelectorAll('.edit')) {
    const field = input.dataset.field;
    input.setAttribute('aria-label', `${field[0].toUpperCase()}${field.slice(1)} of ${file.rel}`);
    wireEdit(input, file, field);
  }
  row.querySelector('.identify').setAttribute('aria-label', `Identify ${file.rel}`);
  row.querySelector('.save').setAttribute('aria-label', `Save ${file.rel}`);
  row.querySelector('.identify').addEventListener('click', () => runIdentify([file]));
  row.querySelector('.save').addEventListener('click', () => runSave([file]));
  row.querySelector('.select').addEventListener('change', refreshButtons);
  renderRow(file);
  return row;
}

// Edits apply as typed (the preview follows); Escape puts back the value the field had when
// it was entered, Enter keeps the new one.
function wireEdit(input, file, field) {
  let before = '';
  input.addEventListener('focus', () => (before = input.value));
  input.addEventListener('input', () => {
    file[field] = input.value;
    renderPreview(file);
    refreshButtons();
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      input.value = before;
      file[field] = before;
      renderPreview(file);
      refreshButtons();
      event.preventDefault();
    } else if (event.key === 'Enter') {
      before = input.value;
      event.preventDefault();
    }
  });
}

function setFields(file) {
  for (const input of file.row.querySelectorAll('.edit')) input.value = file[input.dataset.field];
}

function renderRow(file) {
  const row = file.row;
  if (!row) return;
  row.dataset.state = file.state;
  const badge = row.querySelector('.badge');
  badge.textContent = STATE_LABELS[file.state];
  badge.className = `badge state-${file.state}`;
  row.querySelector('.detail').textContent = file.message;
  const img = row.querySelector('.cover img');
  if (file.coverart) {
    if (img.getAttribute('src') !== file.coverart) img.src = file.coverart;
    img.alt = `Cover of ${file.title || file.rel}`;
    img.hidden = false;
  } else {
    img.hidden = true;
    img.removeAttribute('src');
  }
  const busy = file.state === 'identifying' || file.state === 'saving' || file.state === 'waiting';
  for (const input of row.querySelectorAll('.edit')) input.disabled = busy || file.state === 'saved';
  renderPreview(file);
  applyFilter(file);
}

function renderPreview(file) {
  const cell = file.row?.querySelector('.preview');
  if (!cell) return;
  if (file.state === 'saved') {
    cell.textContent = file.newPath;
    cell.title = file.newPath;
    cell.classList.add('saved-path');
  } else {
    const name = newFileName(template(), file);
    cell.textContent = name;
    cell.title = name;
    cell.classList.remove('saved-path');
  }
}

function setState(file, next, message = '') {
  file.state = next;
  file.message = message;
  renderRow(file);
  refreshOverview();
}

// ---- filter, summary, buttons ----------------------------------------------------------

const FILTER_GROUPS = { failed: ['failed'], pending: ['pending', 'waiting', 'identifying'] };

function applyFilter(file) {
  const filter = $('filter').value;
  const shown = filter === 'all' || (FILTER_GROUPS[filter] ?? [filter]).includes(file.state);
  file.row.hidden = !shown;
}

const selectedFiles = () => state.files.filter((f) => !f.row.hidden && f.row.querySelector('.select').checked);
const canSave = (f) => ['identified', 'save-failed', 'not-recognised', 'failed', 'pending'].includes(f.state) && (f.everIdentified || f.title.trim() !== '' || f.artist.trim() !== '');
// Failures are worth another try; a file already tried twice and not recognised is not.
const notIdentifiedYet = (f) => f.state === 'pending' || f.state === 'failed';
const canIdentify = (f) => !['waiting', 'identifying', 'saving', 'saved'].includes(f.state);

function refreshOverview() {
  const count = (pred) => state.files.filter(pred).length;
  const n = state.files.length;
  $('file-count').textContent = n ? `(${n})` : '';
  const unrecognised = count((f) => f.state === 'not-recognised');
  $('summary').textContent = n
    ? `Identified ${count((f) => f.everIdentified)} · Not recognised ${unrecognised} · Failed ${count((f) => f.state === 'failed' || f.state === 'save-failed')} · Saved ${count((f) => f.state === 'saved')}`
    : '';
  $('copy-unrecognised').disabled = unrecognised === 0;
  refreshButtons();
}

function refreshButtons() {
  const running = state.batch !== null;
  const selected = selectedFiles();
  $('identify-selected').disabled = running || !selected.some(canIdentify);
  $('identify-pending').disabled = running || !state.files.some(notIdentifiedYet);
  $('save-selected').disabled = running || !selected.some(canSave);
  $('save-identified').disabled = running || !state.files.some((f) => f.state === 'identified');
  $('scan').disabled = running;
  for (const file of state.files) {
    file.row.querySelector('.identify').disabled = running || !canIdentify(file);
    file.row.querySelector('.save').disabled = running || !canSave(file);
  }
}

async function copyUnrecognised() {
  const text = state.files.filter((f) => f.state === 'not-recognised').map((f) => f.path).join('\n') + '\n';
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

// ---- batches ---------------------------------------------------------------------------

function announce(text) {
  $('announcer').textContent = text;
}

function destination() {
  if (!$('dest-folder').checked) return { outputDir: null, deleteOriginal: false };
  return { outputDir: $('output-dir').value.trim(), deleteOriginal: $('delete-originals').checked };
}

// Checks the destination and asks once per batch before originals get deleted.
function confirmDestination(count) {
  const dest = destination();
  if (dest.outputDir === '') {
    $('output-dir').focus();
    announce('Type or choose the folder to save into first.');
    $('folder-message').textContent = 'Type or choose the folder to save into first.';
    return null;
  }
  if (dest.deleteOriginal && !window.confirm(`Delete the original of each of the ${count} files once it has been saved into ${dest.outputDir}?`)) return null;
  $('folder-message').textContent = '';
  return dest;
}

async function identifyOnce(file, startSec) {
  try {
    return await api.identify(file.path, startSec, clipLength());
  } catch (error) {
    return { success: false, message: error.message };
  }
}

async function identifyFile(file, dest) {
  setState(file, 'identifying');
  let result = await identifyOnce(file, clipStart());
  if (!result.success && result.message === NOT_RECOGNIZED) result = await identifyOnce(file, clipStart() + LATER_CLIP_OFFSET_SEC);
  if (result.success) {
    file.rateTries = 0;
    file.title = result.title ?? '';
    file.artist = result.artist ?? '';
    file.album = result.album ?? '';
    file.coverart = result.coverart ?? '';
    file.everIdentified = true;
    setFields(file);
    setState(file, 'identified');
    if (dest) await saveFile(file, dest);
    return undefined;
  }
  if (result.message === RATE_LIMITED && file.rateTries + 1 < RATE_LIMIT_TRIES) {
    const wait = Math.min(RETRY_BASE_MS * 2 ** file.rateTries, RETRY_MAX_MS);
    file.rateTries += 1;
    setState(file, 'rate-limited', `retrying in ${Math.round(wait / 1000)} s`);
    return { retryInMs: wait };
  }
  file.rateTries = 0;
  if (result.message === NOT_RECOGNIZED) setState(file, 'not-recognised');
  else setState(file, 'failed', result.message || 'The identification failed without a message.');
  return undefined;
}

async function saveFile(file, dest) {
  setState(file, 'saving');
  let result;
  try {
    result = await api.save({
      file_path: file.path,
      title: file.title,
      artist: file.artist,
      album: file.album,
      coverart_url: file.coverart,
      format_str: template(),
      output_dir: dest.outputDir,
      delete_original: dest.deleteOriginal,
    });
  } catch (error) {
    result = { success: false, message: error.message };
  }
  if (result.success) {
    file.newPath = result.new_path;
    setState(file, 'saved');
  } else {
    setState(file, 'save-failed', result.message || 'The save failed without a message.');
  }
}

function runIdentify(files) {
  const todo = files.filter(canIdentify);
  if (todo.length === 0 || state.batch) return;
  // In the automatic workflow every identified file is saved at once, so the destination
  // is settled before the batch starts.
  const dest = isAuto() ? confirmDestination(todo.length) : null;
  if (isAuto() && !dest) return;
  const previous = new Map(todo.map((f) => [f, f.state]));
  for (const file of todo) setState(file, 'waiting');
  runBatch('Identifying', todo, IDENTIFY_CONCURRENCY, (file) => identifyFile(file, dest), (file) => setState(file, previous.get(file)));
}

function runSave(files) {
  const todo = files.filter(canSave);
  if (todo.length === 0 || state.batch) return;
  const dest = confirmDestination(todo.length);
  if (!dest) return;
  const previous = new Map(todo.map((f) => [f, f.state]));
  for (const file of todo) setState(file, 'waiting');
  // One at a time: each save may take the next free name that the one before left.
  runBatch('Saving', todo, 1, (file) => saveFile(file, dest), (file) => setState(file, previous.get(file)));
}

function runBatch(kind, files, concurrency, run, putBack) {
  let lastDone = -1;
  const batch = startBatch({
    items: files,
    concurrency,
    run,
    onChange: () => {
      renderProgress();
      if (batch && batch.done !== lastDone) {
        lastDone = batch.done;
        announce(`${kind}: ${batch.done} of ${batch.total} done.`);
      }
    },
  });
  state.batch = batch;
  state.batchKind = kind;
  $('progress-panel').hidden = false;
  $('pause').textContent = 'Pause';
  refreshButtons();
  renderProgress();
  const ticker = setInterval(renderProgress, 1000);
  batch.finished.then(() => {
    clearInterval(ticker);
    for (const file of batch.leftOver) if (file.state === 'waiting' || file.state === 'rate-limited') putBack(file);
    state.batch = null;
    refreshOverview();
    renderProgress(batch);
    const summary = $('summary').textContent;
    announce(`${kind} ${batch.cancelled ? 'cancelled' : 'finished'}: ${batch.done} of ${batch.total} done. ${summary}`);
  });
}

function renderProgress(finished) {
  const batch = state.batch ?? finished;
  if (!batch) return;
  const bar = $('progress-bar');
  bar.max = Math.max(batch.total, 1);
  bar.value = batch.done;
  const status = finished ? (batch.cancelled ? 'cancelled' : 'finished') : batch.paused ? 'paused' : '';
  $('progress-title').textContent = `${state.batchKind} ${batch.done} / ${batch.total}${status ? ` (${status})` : ''}`;
  const left = batch.remainingMs();
  $('progress-times').textContent = `elapsed ${formatDuration(batch.elapsedMs())}` + (!finished && left !== null ? ` · about ${formatDuration(left)} left` : '');
  $('pause').hidden = !!finished;
  $('cancel').hidden = !!finished;
}

function togglePause() {
  const batch = state.batch;
  if (!batch) return;
  if (batch.paused) batch.resume();
  else batch.pause();
  $('pause').textContent = batch.paused ? 'Resume' : 'Pause';
  announce(batch.paused ? `${state.batchKind} paused.` : `${state.batchKind} resumed.`);
  renderProgress();
}

// ---- start -----------------------------------------------------------------------------

function wire() {
  $('folder-form').addEventListener('submit', scanFolder);
  $('choose-folder').addEventListener('click', () => chooseFolder($('folder-path')));
  $('choose-output').addEventListener('click', () => chooseFolder($('output-dir')));
  $('output-dir').addEventListener('change', () => localStorage.setItem(OUTPUT_DIR_KEY, $('output-dir').value));
  $('output-dir').addEventListener('input', () => localStorage.setItem(OUTPUT_DIR_KEY, $('output-dir').value));
  for (const radio of document.querySelectorAll('input[name="dest"]')) {
    radio.addEventListener('change', async () => {
      updateDestControls();
      try {
        await storeSettings({ save_dest_type: radio.value });
      } catch (error) {
        $('folder-message').textContent = `Settings not saved: ${error.message}`;
      }
    });
  }
  $('identify-selected').addEventListener('click', () => runIdentify(selectedFiles()));
  $('identify-pending').addEventListener('click', () => runIdentify(state.files.filter(notIdentifiedYet)));
  $('save-selected').addEventListener('click', () => runSave(selectedFiles()));
  $('save-identified').addEventListener('click', () => runSave(state.files.filter((f) => f.state === 'identified')));
  $('pause').addEventListener('click', togglePause);
  $('cancel').addEventListener('click', () => state.batch?.cancel());
  $('filter').addEventListener('change', () => {
    for (const file of state.files) applyFilter(file);
    refreshButtons();
  });
  $('select-all').addEventListener('change', () => {
    for (const file of state.files) if (!file.row.hidden) file.row.querySelector('.select').checked = $('select-all').checked;
    refreshButtons();
  });
  $('copy-unrecognised').addEventListener('click', copyUnrecognised);
  $('open-settings').addEventListener('click', openSettings);
  $('settings-form').addEventListener('submit', submitSettings);
  $('settings-form').addEventListener('input', () => ($('settings-message').textContent = ''));
  $('settings-cancel').addEventListener('click', () => $('settings').close());
  $('rename-format').addEventListener('input', updateExample);
  for (const button of document.querySelectorAll('[data-insert]')) button.addEventListener('click', () => insertPlaceholder(button.dataset.insert));
  $('rename-format').placeholder = BUILT_IN_TEMPLATE;
}

async function start() {
  wire();
  $('output-dir').value = localStorage.getItem(OUTPUT_DIR_KEY) ?? '';
  try {
    state.settings = { ...DEFAULTS, ...(await api.getConfig()) };
  } catch (error) {
    $('folder-message').textContent = `Settings could not be read: ${error.message}`;
  }
  applySettings();
  refreshOverview();
  document.body.dataset.ready = 'true';
}

start();
