// A batch of per-file jobs: at most `concurrency` at once, pausable, cancellable, going on
// past failures. A job may ask to be run again later (a rate-limited identification); it is
// then counted as done only when a later run finishes. A job that ends at once (a file that
// cannot be read) says so, and the time-left estimate leaves it out.

export function startBatch({ items, concurrency, run, onChange = () => {} }) {
  // A head index rather than shift(): a batch may hold tens of thousands of files.
  let queue = items.slice();
  let head = 0;
  const queued = () => queue.length - head;
  const timers = new Map(); // item -> timeout id
  const batch = {
    total: items.length,
    done: 0,
    instant: 0, // done jobs that ended at once
    active: 0,
    running: new Set(), // items under way
    paused: false,
    cancelled: false,
    startedAt: Date.now(),
    pausedFor: 0,
    pausedAt: 0,
    leftOver: [], // items not run because of a cancel
    finished: null,
    pause,
    resume,
    cancel,
    elapsedMs,
    remainingMs,
  };
  let resolveFinished;
  batch.finished = new Promise((resolve) => (resolveFinished = resolve));
  let ended = false;

  function elapsedMs() {
    const pausedNow = batch.paused ? Date.now() - batch.pausedAt : 0;
    return Date.now() - batch.startedAt - batch.pausedFor - pausedNow;
  }

  // Wall-clock time per finished job that did its work (parallel runs included) times the
  // jobs still to do.
  function remainingMs() {
    const timed = batch.done - batch.instant;
    if (timed <= 0) return null;
    return (elapsedMs() / timed) * (batch.total - batch.done);
  }

  function pause() {
    if (batch.paused || ended) return;
    batch.paused = true;
    batch.pausedAt = Date.now();
    onChange(batch);
  }

  function resume() {
    if (!batch.paused || ended) return;
    batch.paused = false;
    batch.pausedFor += Date.now() - batch.pausedAt;
    pump();
    onChange(batch);
  }

  // Jobs under way finish (the service has no cancellation); nothing new starts.
  function cancel() {
    if (ended) return;
    batch.cancelled = true;
    const left = queue.slice(head);
    for (const [item, id] of timers) {
      clearTimeout(id);
      left.push(item);
    }
    timers.clear();
    queue = [];
    head = 0;
    batch.leftOver = left;
    if (batch.paused) resume();
    settle();
    onChange(batch);
  }

  function settle() {
    if (ended || batch.active > 0 || timers.size > 0) return;
    if (queued() > 0 && !batch.cancelled) return;
    ended = true;
    resolveFinished(batch);
  }

  function pump() {
    while (!batch.paused && !batch.cancelled && batch.active < concurrency && queued() > 0) {
      const item = queue[head];
      queue[head] = undefined;
      head += 1;
      launch(item);
    }
    settle();
  }

  async function launch(item) {
    batch.active += 1;
    batch.running.add(item);
    onChange(batch);
    let again = null;
    let instant = false;
    try {
      const result = await run(item);
      if (result && typeof result.retryInMs === 'number') again = result.retryInMs;
      instant = !!result?.instant;
    } catch (error) {
      // A job reports its own failures; this only keeps a faulty one from stopping the rest.
      console.error(error);
    }
    batch.active -= 1;
    batch.running.delete(item);
    if (again !== null && !batch.cancelled) {
      timers.set(
        item,
        setTimeout(() => {
          timers.delete(item);
          queue.push(item);
          pump();
        }, again),
      );
    } else if (again !== null) {
      batch.leftOver.push(item);
    } else {
      batch.done += 1;
      if (instant) batch.instant += 1;
    }
    onChange(batch);
    pump();
  }

  queueMicrotask(pump);
  return batch;
}
