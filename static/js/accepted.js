// Text decoded from a legacy 8-bit encoding that the user accepted as it reads: such a file
// counts as tagged, also after a restart. Kept in the page's storage by path, with the decoded
// values accepted, so a file whose tag changed since needs the user's word again.
import { ENTRY } from './states.js';

const KEY = 'tunvera.acceptedDecoded';

const values = (e) => [e.encoding, e.title, e.artist, e.album].join('\u0000');

function read() {
  try {
    const kept = JSON.parse(localStorage.getItem(KEY) ?? '{}');
    return kept && typeof kept === 'object' ? kept : {};
  } catch {
    return {};
  }
}

// Whether the file at `path` was accepted with exactly these decoded values (`tags`: its
// read-tags entry).
export const wasAccepted = (path, tags) => read()[path] === values(tags);

export const canAccept = (e) => e.fromFile && e.encoding !== '' && e.encoding !== undefined && !e.accepted;

// Accepts the decoded text of `e`: the store marks it tagged, the page keeps the word.
export function accept(store, e) {
  if (!canAccept(e)) return;
  const kept = read();
  kept[e.path] = values(e);
  try {
    localStorage.setItem(KEY, JSON.stringify(kept));
  } catch {
    // Storage full or refused: accepted for this session only.
  }
  const untagged = [ENTRY.pending, ENTRY.failed, ENTRY.notRecognised].includes(e.state);
  store.update(e, { accepted: true, ...(untagged ? { state: ENTRY.tagged } : {}) });
}
