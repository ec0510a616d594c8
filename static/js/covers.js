// The pictures files carry, shown in their rows where identification gave no cover: asked of
// the service scaled down, only for rows that are painted, a few at a time, the latest first
// (the rows in sight as the list scrolls).
import * as api from './api.js';

const AT_ONCE = 2;
let store = null;
let generation = -1;
const asked = new Set(); // paths asked for in this scan's list
const made = []; // the object addresses of this scan's pictures, let go with the next scan
const waiting = [];
let running = 0;

export function watchCovers(s) {
  store = s;
}

// The address of the file's own picture to show for `e` now, or ''; asks for it the first
// time. The answer reaches the row through the store.
export function embeddedCover(e) {
  if (!e.picture || !store) return '';
  if (e.embeddedCover) return e.embeddedCover;
  if (e.generation !== store.generation) return '';
  if (generation !== store.generation) {
    generation = store.generation;
    asked.clear();
    waiting.length = 0;
    for (const url of made.splice(0)) URL.revokeObjectURL(url);
  }
  if (!asked.has(e.path)) {
    asked.add(e.path);
    waiting.push(e);
    pump();
  }
  return '';
}

function pump() {
  while (running < AT_ONCE && waiting.length > 0) {
    const e = waiting.pop();
    if (e.generation !== store.generation) continue;
    running += 1;
    api
      .filePicture(e.path)
      .then((blob) => {
        if (!blob || e.generation !== store.generation) return;
        const url = URL.createObjectURL(blob);
        made.push(url);
        store.update(e, { embeddedCover: url });
      })
      .catch(() => {})
      .finally(() => {
        running -= 1;
        pump();
      });
  }
}
