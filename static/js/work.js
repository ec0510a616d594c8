// Identification and save batches: what each file goes through, the retry policy, and the
// progress panel with its pause and cancel.
import * as api from './api.js';
import { startBatch } from './batch.js';
import { canIdentify, canSave } from './store.js';
import { clipStart, clipLength, isAuto, template } from './settings.js';
import { confirmDestination, destination } from './destination.js';
import { chooseAmongDuplicates } from './duplicates.js';
import { formatDuration } from './util.js';
import { $, setText, announce } from './dom.js';

// A batch's id: the time it started and a random part, unique enough for one library.
function newBatchId() {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

const IDENTIFY_CONCURRENCY = 2;
const LATER_CLIP_OFFSET_SEC = 45; // second try of an unrecognised file, further into the song
const RETRY_BASE_MS = 2000; // first wait after a rate-limited answer; doubles each time
const RETRY_MAX_MS = 60000;
const RATE_LIMIT_TRIES = 6;
// Failures that come back without the file having been worked on.
const AT_ONCE = new Set(['file_error', 'refused']);
// The identification's further values that a save takes (the service writes those the
// preferences choose).
const FURTHER = ['year', 'genre', 'label', 'isrc', 'lyrics', 'coverart_hq'];

export function createWork({ store, repaint, onFinished = () => {} }) {
  let batch = null;
  let kind = '';
  let lastFinished = null;
  const retrying = new Set(); // rate-limited entries waiting for their next try

  const set = (entry, changes) => store.update(entry, changes);

  async function call(request) {
    try {
      return await request();
    } catch (error) {
      // A refusal (400/422) is about this request's file; without a status the service is gone.
      const reason = error.status >= 400 && error.status < 500 ? 'refused' : error.status ? 'service_error' : 'network_error';
      return { success: false, message: error.message, reason };
    }
  }

  const identifyOnce = (entry, startSec) => call(() => api.identify(entry.path, startSec, clipLength()));

  async function identifyFile(entry, dest) {
    retrying.delete(entry);
    set(entry, { state: 'identifying', message: '', retryAt: 0, showMessage: false });
    let result = await identifyOnce(entry, clipStart());
    if (!result.success && result.reason === 'not_recognized') result = await identifyOnce(entry, clipStart() + LATER_CLIP_OFFSET_SEC);
    if (result.success) {
      set(entry, {
        rateTries: 0,
        title: result.title ?? '',
        artist: result.artist ?? '',
        album: result.album ?? '',
        coverart: result.coverart ?? '',
        // What else the answer gave, for the tag the save writes.
        extras: Object.fromEntries(FURTHER.map((k) => [k, typeof result[k] === 'string' ? result[k] : ''])),
        coverFailed: false,
        everIdentified: true,
        state: 'identified',
      });
      if (dest) return saveFile(entry, dest);
      return undefined;
    }
    if (result.reason === 'rate_limited' && entry.rateTries + 1 < RATE_LIMIT_TRIES) {
      const wait = Math.min(RETRY_BASE_MS * 2 ** entry.rateTries, RETRY_MAX_MS);
      set(entry, { rateTries: entry.rateTries + 1, state: 'rate-limited', message: result.message ?? '', retryAt: Date.now() + wait });
      retrying.add(entry);
      return { retryInMs: wait };
    }
    if (result.reason === 'not_recognized') {
      set(entry, { rateTries: 0, state: 'not-recognised', message: '' });
      return undefined;
    }
    set(entry, { rateTries: 0, state: 'failed', message: result.message || 'The identification failed without a message.' });
    return { instant: AT_ONCE.has(result.reason) };
  }

  async function saveFile(entry, dest) {
    set(entry, { state: 'saving', message: '', showMessage: false });
    const result = await call(() =>
      api.save({
        file_path: entry.path,
        title: entry.title,
        artist: entry.artist,
        album: entry.album,
        coverart_url: entry.coverart,
        format_str: template(),
        output_dir: dest.outputDir,
        delete_original: dest.removeOriginals && dest.outputDir !== null,
        track: entry.track ?? '',
        layout: true,
        replace_original: dest.removeOriginals,
        // The folders a removed original leaves empty go, up to the scanned folder (for a
        // file saved into another folder before, up to that folder).
        remove_empty_folders_below: dest.removeOriginals ? entry.savedInto ?? store.scannedFolder ?? null : null,
        ...(entry.extras ?? {}),
        // The saves of one run are one entry of the history, undone together.
        batch: dest.batch,
        report_cover: true,
      }),
    );
    if (result.success) {
      // A cover that could not be written does not stop a save, but the row says so.
      const cover = result.cover ?? '';
      const message = cover === 'failed' ? `Saved without its cover: ${result.cover_reason || 'the cover could not be written'}` : '';
      store.saved(entry, result.new_path, dest.outputDir ?? entry.savedInto ?? null, { cover, message });
      return undefined;
    }
    set(entry, { state: 'save-failed', message: result.message || 'The save failed without a message.' });
    return { instant: AT_ONCE.has(result.reason) };
  }

  function identify(entries) {
    if (batch) return;
    const todo = entries.filter(canIdentify);
    if (todo.length === 0) return;
    // In the automatic workflow every identified file is saved at once, so the destination
    // is settled before the batch starts.
    const dest = isAuto() ? confirmDestination(todo.length) : null;
    if (isAuto() && !dest) return;
    if (dest) dest.batch = newBatchId();
    run('Identifying', todo, IDENTIFY_CONCURRENCY, (e) => identifyFile(e, dest), 'identifications');
  }

  let choosing = false; // the duplicates dialog is open
  async function save(entries) {
    if (batch || choosing) return;
    let todo = entries.filter(canSave);
    if (todo.length === 0) return;
    // Files bound for one path are shown first; the user keeps them all or one of each.
    const { outputDir } = destination();
    if (outputDir !== '') {
      choosing = true;
      try {
        todo = await chooseAmongDuplicates(todo, { outputDir, nameOf: store.newName });
      } finally {
        choosing = false;
      }
      if (!todo || todo.length === 0 || batch) return;
    }
    const dest = confirmDestination(todo.length);
    if (!dest) return;
    dest.batch = newBatchId();
    // One at a time: each save may take the next free name that the one before left.
    run('Saving', todo, 1, (e) => saveFile(e, dest), 'saves');
  }

  function run(label, todo, concurrency, job, jobsName) {
    store.queue(todo);
    kind = label;
    lastFinished = null;
    let lastDone = -1;
    const b = startBatch({
      items: todo,
      concurrency,
      run: job,
      onChange: () => {
        if (b && b.done !== lastDone && !b.cancelled) {
          lastDone = b.done;
          announce(`${kind}: ${b.done} of ${b.total} done.`);
        }
        repaint();
      },
    });
    b.jobsName = jobsName;
    batch = b;
    $('progress-panel').hidden = false;
    $('pause').textContent = 'Pause';
    $('cancel').textContent = 'Cancel';
    $('cancel').disabled = false;
    const ticker = setInterval(() => {
      // The countdowns of rate-limited files and the times in the panel.
      for (const e of retrying) store.update(e, {});
      repaint();
    }, 500);
    b.finished.then(() => {
      clearInterval(ticker);
      putBack(b.leftOver);
      retrying.clear();
      batch = null;
      lastFinished = b;
      store.touchAll();
      repaint();
      const t = store.getTotals();
      announce(`${kind} ${b.cancelled ? 'cancelled' : 'finished'}: ${b.done} of ${b.total} done. ${summaryText(t)}`);
      onFinished(kind);
    });
    repaint();
  }

  // Files a cancel kept from starting go back to the state they had before the batch.
  function putBack(entries) {
    for (const e of entries) {
      if (e.state === 'waiting' || e.state === 'rate-limited') set(e, { state: e.before ?? 'pending', message: '', retryAt: 0 });
      retrying.delete(e);
    }
  }

  function cancel() {
    if (!batch || batch.cancelled) return;
    batch.cancel();
    putBack(batch.leftOver);
    batch.leftOver = [];
    $('cancel').disabled = true;
    $('cancel').textContent = 'Cancelling…';
    announce(`Cancelling: ${waitingFor(batch) || 'nothing under way'}.`);
    repaint();
  }

  function waitingFor(b) {
    const names = [...b.running].map((e) => e.rel);
    if (names.length === 0) return '';
    return `waiting for ${names.length} ${names.length === 1 ? b.jobsName.replace(/s$/, '') : b.jobsName} under way (${names.join(', ')})`;
  }

  function togglePause() {
    if (!batch || batch.cancelled) return;
    if (batch.paused) batch.resume();
    else batch.pause();
    $('pause').textContent = batch.paused ? 'Resume' : 'Pause';
    announce(batch.paused ? `${kind} paused.` : `${kind} resumed.`);
    repaint();
  }

  function paintProgress() {
    const b = batch ?? lastFinished;
    if (!b) return;
    const finished = b === lastFinished;
    const bar = $('progress-bar');
    bar.max = Math.max(b.total, 1);
    bar.value = b.done;
    let status = '';
    if (finished) status = b.cancelled ? 'cancelled' : 'finished';
    else if (b.cancelled) status = 'cancelling';
    else if (b.paused) status = 'paused';
    setText($('progress-title'), `${kind} ${b.done} / ${b.total}${status ? ` (${status})` : ''}`);
    const left = b.remainingMs();
    let times = `elapsed ${formatDuration(b.elapsedMs())}`;
    if (!finished && b.cancelled) times = waitingFor(b);
    else if (!finished && left !== null) times += ` · about ${formatDuration(left)} left`;
    setText($('progress-times'), times);
    $('pause').hidden = finished || b.cancelled;
    $('cancel').hidden = finished;
  }

  $('pause').addEventListener('click', togglePause);
  $('cancel').addEventListener('click', cancel);

  return {
    identify,
    save,
    running: () => batch !== null,
    paintProgress,
  };
}

export function summaryText(t) {
  if (!t.files) return '';
  const noCover = t.savedWithoutCover ? ` (${t.savedWithoutCover} without ${t.savedWithoutCover === 1 ? 'its' : 'their'} cover)` : '';
  return `Identified ${t.everIdentified} · Not recognised ${t.byState['not-recognised']} · Failed ${t.byState.failed + t.byState['save-failed']} · Saved ${t.byState.saved}${noCover}`;
}
