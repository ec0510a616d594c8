// The names of the states, each spelled once. A state the service also names is spelled as
// the service spells it, so that an entry, a batch's file and the events say the same word.

// What an entry of the list is in (its row's `data-state`, and the filter's choices).
export const ENTRY = Object.freeze({
  pending: 'pending', // not identified yet
  tagged: 'tagged', // its own tags can stand without identification
  waiting: 'waiting', // taken up by a batch, not started
  identifying: 'identifying',
  notRecognised: 'not_recognised',
  failed: 'failed',
  identified: 'identified',
  saving: 'saving',
  saveFailed: 'save-failed',
  saved: 'saved',
  notAudio: 'not-audio', // listed, never taken into a batch
});

// Every state an entry can be in, in the order a sort by state shows them.
export const STATES = {
  [ENTRY.pending]: { label: 'Not identified' },
  [ENTRY.tagged]: { label: 'Tagged' },
  [ENTRY.waiting]: { label: 'Waiting' },
  [ENTRY.identifying]: { label: 'Identifying…' },
  [ENTRY.notRecognised]: { label: 'Not recognised' },
  [ENTRY.failed]: { label: 'Failed' },
  [ENTRY.identified]: { label: 'Identified' },
  [ENTRY.saving]: { label: 'Saving…' },
  [ENTRY.saveFailed]: { label: 'Save failed' },
  [ENTRY.saved]: { label: 'Saved' },
  [ENTRY.notAudio]: { label: 'Not audio' },
};

// A file's state in a service batch, as its events send it.
export const FILE = Object.freeze({
  queued: 'queued',
  working: 'working',
  identified: 'identified',
  saved: 'saved',
  notRecognised: 'not_recognised',
  failed: 'failed',
  skipped: 'skipped',
  cancelled: 'cancelled',
});

// The states a batch's file ends in: no step changes them any more.
export const FILE_ENDED = new Set([FILE.identified, FILE.saved, FILE.notRecognised, FILE.failed, FILE.skipped, FILE.cancelled]);

// A service batch's own state; "starting" is the page's, until the service has named the batch.
export const BATCH = Object.freeze({
  starting: 'starting',
  running: 'running',
  paused: 'paused',
  waiting: 'waiting', // running, held back by the recognition service
  done: 'done',
  cancelled: 'cancelled',
});

export const BATCH_FINISHED = new Set([BATCH.done, BATCH.cancelled]);

// What the library memory kept of a file's last identification.
export const KEPT = Object.freeze({ identified: 'identified', notRecognized: 'not_recognized', failed: 'failed' });
