// Batches are run by the service, which paces the requests and keeps what each file went
// through; the page starts one, follows its events into the store, steers it (pause, resume,
// cancel) and shows its progress, with one banner while the recognition service makes it wait.
import * as api from './api.js';
import { canIdentify, canSave, isDoubtful } from './store.js';
import { clipStart, clipLength, isAuto, template } from './settings.js';
import { confirmDestination, destination } from './destination.js';
import { chooseAmongDuplicates } from './duplicates.js';
import { formatDuration } from './util.js';
import { BATCH, BATCH_FINISHED, FILE, FILE_ENDED, ENTRY } from './states.js';
import { $, setText, announce, pageMessage } from './dom.js';

// The auto workflow shows as identifying: saving follows each confident match at once.
const LABELS = { identify: 'Identifying', identify_and_save: 'Identifying', save: 'Saving', check: 'Checking' };
const JOBS = { identify: 'identification', identify_and_save: 'identification', save: 'save', check: 'check' };
const NOUNS = { identify: 'identification', identify_and_save: 'identification and save', save: 'save', check: 'check' };
// A cancelled batch whose file under way never reports back is let go after this long.
const CANCEL_GRACE_MS = 20000;

// Time left: the time per file that was worked on while the page watched, times the files
// left. Files that ended at once (skipped) and those done before the page followed the batch
// (a resumed one) say nothing about the pace.
export function remainingMs(elapsedMs, timed, left) {
  if (timed <= 0) return null;
  return (elapsedMs / timed) * left;
}

// What a save batch sends for each file: its path and the values it is saved with.
function saveEntry(e) {
  return {
    path: e.path,
    title: e.title,
    artist: e.artist,
    album: e.album,
    cover_url: e.coverart,
    track: e.track ?? '',
    ...(e.extras ?? {}),
  };
}

// The save options of the page, for the service to apply to every file. The folders a removed
// original leaves empty go, up to the scanned folder, or, for files saved into another folder
// before, up to that folder when they all were.
function saveOptions(dest, scannedFolder, entries = []) {
  const into = new Set(entries.map((e) => e.savedInto ?? null));
  const below = into.size === 1 && [...into][0] !== null ? [...into][0] : (scannedFolder ?? null);
  return {
    format_str: template(),
    output_dir: dest.outputDir,
    delete_original: dest.removeOriginals && dest.outputDir !== null,
    layout: true,
    replace_original: dest.removeOriginals,
    remove_empty_folders_below: dest.removeOriginals ? below : null,
    // The reply tells what became of the cover.
    report_cover: true,
  };
}

const clipOptions = () => ({ start_seconds: clipStart(), duration_seconds: clipLength() });

// `beforeResume` runs before an unfinished batch is followed again (the page lists its folder).
export function createWork({ store, repaint, onFinished = () => {}, beforeResume = async () => {} }) {
  let batch = null;
  let lastFinished = null;
  let ticker = 0;

  // The entry of the batch's file `i`: the one it was started with, or, in a list scanned since
  // (a resumed batch), the entry of the same path.
  function entryAt(b, i) {
    const given = b.entries?.[i];
    if (given && given.generation === store.generation) return given;
    if (b.mapFor !== store.generation) {
      b.mapFor = store.generation;
      b.byPath = new Map(store.entries.map((e) => [e.path, e]));
    }
    return b.byPath.get(b.paths[i]) ?? null;
  }

  function newBatch(kind, entries) {
    return {
      id: '',
      kind,
      label: LABELS[kind] ?? kind,
      state: BATCH.starting,
      requests: 0,
      waiting: null,
      waitUntil: 0,
      entries,
      paths: entries ? entries.map((e) => e.path) : [],
      fileStates: entries ? entries.map(() => FILE.queued) : [],
      ended: 0, // files seen in a final state
      told: { total: null, done: null }, // the counts as the service gave them last
      timed: 0,
      forReview: 0,
      working: new Set(),
      savedInto: null, // the folder the batch saves into, null beside the originals
      startedAt: Date.now(),
      pausedFor: 0,
      pausedAt: 0,
      cancelling: false,
      resumeWhenKnown: false, // a batch offered again: resumed once the stream has told its files
      stop: () => {},
      graceTimer: 0,
    };
  }

  // The files of the batch and those ended: the service's counts, or the page's own where the
  // service gave none.
  const totalOf = (b) => b.told.total ?? b.fileStates.length;
  const doneOf = (b) => b.told.done ?? b.ended;

  const elapsedMs = (b) => Date.now() - b.startedAt - b.pausedFor - (b.state === BATCH.paused && b.pausedAt ? Date.now() - b.pausedAt : 0);

  function setState(b, state) {
    if (state === b.state) return;
    if (state === BATCH.paused) b.pausedAt = Date.now();
    else if (b.state === BATCH.paused && b.pausedAt) {
      b.pausedFor += Date.now() - b.pausedAt;
      b.pausedAt = 0;
    }
    b.state = state;
  }

  function setWaiting(b, waiting) {
    b.waiting = waiting && typeof waiting === 'object' ? waiting : null;
    b.waitUntil = b.waiting ? Date.now() + Math.max(0, Number(b.waiting.retry_in_ms) || 0) : 0;
  }

  function applyFile(b, i, state, outcome) {
    if (i < 0 || i >= b.fileStates.length) return;
    const was = b.fileStates[i];
    b.fileStates[i] = state;
    if (FILE_ENDED.has(state) && !FILE_ENDED.has(was)) {
      b.ended += 1;
      // `was` is unknown for files already done when a resumed batch was first seen.
      if (state !== FILE.skipped && state !== FILE.cancelled && was !== undefined) b.timed += 1;
      if (b.kind === 'identify_and_save' && state === FILE.identified) b.forReview += 1;
    }
    if (state === FILE.working) b.working.add(i);
    else b.working.delete(i);
    const e = entryAt(b, i);
    if (e) store.applyBatchFile(e, b.kind, state, outcome, { savedInto: b.savedInto });
  }

  // The whole state: at the start of the stream, after each reconnect and as the reply of a
  // pause, resume or cancel. Only files whose state differs from the one known are applied.
  function applyState(b, s) {
    if (!s || !Array.isArray(s.files)) return;
    if (b.fileStates.length === 0 && s.files.length > 0) {
      b.paths = s.files.map((f) => f.path);
      b.fileStates = new Array(s.files.length).fill(undefined);
      // Files still to do wait, each ready to go back to the state it had.
      const waiting = [];
      s.files.forEach((f, i) => {
        if (FILE_ENDED.has(f.state)) return;
        const e = entryAt(b, i);
        if (e) waiting.push(e);
      });
      store.queue(waiting);
    }
    s.files.forEach((f, i) => {
      if (f.state !== b.fileStates[i] || (f.outcome && FILE_ENDED.has(f.state) && b.fileStates[i] === undefined))
        applyFile(b, i, f.state, f.outcome);
    });
    applyBatch(b, s);
  }

  // The batch's own part: its state, the requests it made, the wait it is in, and how many of
  // its files there are and how many have ended (a service that does not count them leaves
  // the page to count the files it saw end). Files never leave a final state, so a steering
  // reply that crossed a later event on the stream does not take the count back.
  function applyBatch(b, s) {
    if (typeof s.requests === 'number') b.requests = s.requests;
    if (Number.isInteger(s.total)) b.told.total = s.total;
    if (Number.isInteger(s.done)) b.told.done = Math.max(b.told.done ?? 0, s.done);
    if ('waiting' in s) setWaiting(b, s.waiting);
    if (typeof s.state === 'string') setState(b, s.state);
    if (BATCH_FINISHED.has(b.state)) settle(b);
    repaint();
  }

  function onEvent(b, name, data) {
    if (batch !== b) return;
    if (name === 'state') {
      applyState(b, data);
      // A batch offered again goes on once its files are known.
      if (b.resumeWhenKnown) {
        b.resumeWhenKnown = false;
        steer('resume');
      }
    } else if (name === 'file') {
      applyFile(b, typeof data.index === 'number' ? data.index : b.paths.indexOf(data.path), data.state, data.outcome);
      if (BATCH_FINISHED.has(b.state)) settle(b);
      repaint();
    } else if (name === 'batch') applyBatch(b, data);
  }

  // The panel of a batch starting: shown at once, before the service has named it.
  function show(b) {
    batch = b;
    lastFinished = null;
    $('progress-panel').hidden = false;
    $('cancel').disabled = false;
    setText($('cancel'), 'Cancel');
  }

  function follow(b) {
    b.stop = api.followBatch(b.id, (name, data) => onEvent(b, name, data));
    clearInterval(ticker);
    // The banner's countdown and the times in the panel.
    ticker = setInterval(repaint, 500);
    repaint();
  }

  // The batch has ended once the service says so and nothing is under way any more.
  function settle(b) {
    if (b.working.size > 0) {
      if (!b.graceTimer) b.graceTimer = setTimeout(() => finish(b), CANCEL_GRACE_MS);
      return;
    }
    finish(b);
  }

  function finish(b) {
    if (batch !== b) return;
    clearTimeout(b.graceTimer);
    clearInterval(ticker);
    b.stop();
    // What the service did not report back on goes back to where it was.
    for (let i = 0; i < b.fileStates.length; i += 1) {
      if (FILE_ENDED.has(b.fileStates[i])) continue;
      const e = entryAt(b, i);
      if (e) store.applyBatchFile(e, b.kind, FILE.cancelled, null);
    }
    batch = null;
    lastFinished = b;
    store.touchAll();
    repaint();
    const review = reviewText(b);
    const ended = b.state === BATCH.cancelled ? 'cancelled' : 'finished';
    announce(`${b.label} ${ended}: ${doneOf(b)} of ${totalOf(b)} done.${review ? ` ${review}.` : ''} ${summaryText(store.getTotals())}`);
    onFinished(b.kind);
  }

  const reviewText = (b) =>
    b.kind === 'identify_and_save' && b.forReview > 0
      ? `${b.forReview} ${b.forReview === 1 ? 'match was' : 'matches were'} not confident enough to save: left for review`
      : '';

  async function begin(kind, entries, options, files = entries.map((e) => e.path)) {
    if (batch) return;
    const b = newBatch(kind, entries);
    b.savedInto = options.save?.output_dir ?? null;
    show(b);
    // Shown as waiting at once; the service's reply only names the batch.
    store.queue(entries);
    pageMessage('');
    repaint();
    try {
      ({ id: b.id } = await api.startBatch(kind, files, options));
    } catch (error) {
      batch = null;
      $('progress-panel').hidden = lastFinished === null;
      for (const e of entries) store.applyBatchFile(e, kind, FILE.cancelled, null);
      pageMessage(`The ${NOUNS[kind]} could not start: ${error.message}`);
      repaint();
      return;
    }
    follow(b);
    // A cancel clicked before the service named the batch.
    if (b.cancelling) steer('cancel');
  }

  function identify(entries, { includeTagged = true } = {}) {
    if (batch) return;
    const todo = entries.filter(canIdentify);
    if (todo.length === 0) return;
    // In the automatic workflow each confident match is saved at once, so the destination is
    // settled before the batch starts.
    const dest = isAuto() ? confirmDestination(todo.length) : null;
    if (isAuto() && !dest) return;
    const options = { ...clipOptions(), include_tagged: includeTagged };
    if (dest) options.save = saveOptions(dest, store.scannedFolder, todo);
    begin(dest ? 'identify_and_save' : 'identify', todo, options);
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
    const options = { save: saveOptions(dest, store.scannedFolder, todo) };
    begin('save', todo, options, todo.map(saveEntry));
  }

  // Asks once more, at another place in each song, about the matches that look wrong.
  function checkDoubtful() {
    if (batch) return;
    const todo = store.sorted.filter(isDoubtful);
    if (todo.length > 0) begin('check', todo, clipOptions());
  }

  async function steer(action) {
    const b = batch;
    if (!b || !b.id) return;
    try {
      applyBatch(b, await api.steerBatch(b.id, action));
    } catch (error) {
      pageMessage(
        `The batch could not be ${action === 'cancel' ? 'cancelled' : action === 'pause' ? 'paused' : 'resumed'}: ${error.message}`,
      );
      if (action === 'cancel') b.cancelling = false;
      repaint();
    }
  }

  function cancel() {
    const b = batch;
    if (!b || b.cancelling) return;
    b.cancelling = true;
    setText($('cancel'), 'Cancelling…');
    $('cancel').disabled = true;
    announce(`Cancelling: ${waitingFor(b) || 'nothing under way'}.`);
    repaint();
    if (b.id) steer('cancel');
  }

  function togglePause() {
    const b = batch;
    if (!b || !b.id || b.cancelling) return;
    const resuming = b.state === BATCH.paused;
    announce(resuming ? `${b.label} resumed.` : `${b.label} paused.`);
    steer(resuming ? 'resume' : 'pause');
  }

  function waitingFor(b) {
    const names = [...b.working].map((i) => entryAt(b, i)?.rel ?? b.paths[i]);
    if (names.length === 0) return '';
    const job = JOBS[b.kind] ?? 'job';
    return `waiting for ${names.length} ${names.length === 1 ? job : `${job}s`} under way (${names.join(', ')})`;
  }

  // "The recognition service is limiting requests; next try in 40 s", counting down.
  function bannerText(b) {
    const w = b.waiting;
    const secs = Math.max(0, Math.ceil((b.waitUntil - Date.now()) / 1000));
    const what =
      (typeof w?.message === 'string' ? w.message : '').replace(/; next try in \d+ s$/, '') || 'Waiting for the recognition service';
    return w ? `${what}; next try in ${secs} s` : what;
  }

  function paintProgress() {
    const b = batch ?? lastFinished;
    if (!b) return;
    const finished = b === lastFinished;
    const bar = $('progress-bar');
    const total = totalOf(b);
    const done = doneOf(b);
    bar.max = Math.max(total, 1);
    bar.value = done;
    let status = '';
    if (finished) status = b.state === BATCH.cancelled ? 'cancelled' : 'finished';
    else if (b.cancelling) status = 'cancelling';
    else if (b.state === BATCH.paused || b.state === BATCH.waiting) status = b.state;
    setText($('progress-title'), `${b.label} ${done} / ${total}${status ? ` (${status})` : ''}`);
    const left = remainingMs(elapsedMs(b), b.timed, total - done);
    let times = `elapsed ${formatDuration(elapsedMs(b))}`;
    if (!finished && b.cancelling) times = waitingFor(b);
    else if (!finished && left !== null && b.state !== BATCH.paused) times += ` · about ${formatDuration(left)} left`;
    if (finished && reviewText(b)) times += ` · ${reviewText(b)}`;
    setText($('progress-times'), times);
    const banner = $('batch-banner');
    const shown = !finished && b.state === BATCH.waiting;
    if (banner.hidden !== !shown) banner.hidden = !shown;
    setText(banner, shown ? bannerText(b) : '');
    setText($('pause'), b.state === BATCH.paused ? 'Resume' : 'Pause');
    $('pause').hidden = finished || b.cancelling;
    $('pause').disabled = !b.id;
    $('cancel').hidden = finished;
  }

  // A batch left unfinished when the window closed (or the service stopped) is offered again.
  async function offerUnfinished() {
    let listed = [];
    try {
      ({ batches: listed = [] } = await api.batches());
    } catch {
      return; // a service without batches, or none kept
    }
    const left = listed.find((x) => !BATCH_FINISHED.has(x.state));
    if (!left || batch) return;
    const files = left.total === 1 ? '1 file' : `${left.total} files`;
    setText(
      $('resume-text'),
      `An unfinished ${NOUNS[left.kind] ?? 'batch'} of ${files} (${left.done} done) was left when the window closed.`,
    );
    $('resume-offer').hidden = false;
    $('resume-batch').onclick = async () => {
      $('resume-offer').hidden = true;
      if (batch) return;
      await beforeResume();
      if (batch) return;
      const b = newBatch(left.kind, null);
      b.id = left.id;
      b.resumeWhenKnown = true;
      show(b);
      follow(b);
    };
    $('dismiss-batch').onclick = async () => {
      $('resume-offer').hidden = true;
      await api.steerBatch(left.id, 'cancel').catch((error) => pageMessage(`The batch could not be cancelled: ${error.message}`));
    };
  }

  $('pause').addEventListener('click', togglePause);
  $('cancel').addEventListener('click', cancel);

  return {
    identify,
    save,
    checkDoubtful,
    offerUnfinished,
    running: () => batch !== null,
    paintProgress,
  };
}

export function summaryText(t) {
  if (!t.files) return '';
  const noCover = t.savedWithoutCover ? ` (${t.savedWithoutCover} without ${t.savedWithoutCover === 1 ? 'its' : 'their'} cover)` : '';
  const doubtful = t.doubtful > 0 ? ` · Doubtful ${t.doubtful}` : '';
  const s = t.byState;
  const failed = s[ENTRY.failed] + s[ENTRY.saveFailed];
  const saved = `${s[ENTRY.saved]}${noCover}`;
  return `Identified ${t.everIdentified} · Not recognised ${s[ENTRY.notRecognised]} · Failed ${failed} · Saved ${saved}${doubtful}`;
}
