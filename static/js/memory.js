// The library memory on the page: what each file carries now and what was kept about it
// (asked in chunks right after a scan, so the service answers other requests between them),
// the user's edits as they are made, the history of saves and the note shown without memory.
import * as api from './api.js';
import { $ } from './dom.js';
import { wasAccepted } from './accepted.js';
import { identifiedValues } from './store.js';
import { ENTRY, KEPT } from './states.js';

const CHUNK = 250;

// A tag that can stand without identification; the service says so (placeholders, garbled
// or decoded text do not).
const hasOwnTags = (tags) => !!tags && !tags.error && (tags.usable ?? (tags.title.trim() !== '' && tags.artist.trim() !== ''));

// The file's own tags first; what the memory kept wins over them.
export function knownChanges(entry, tags, record) {
  const c = {};
  // Not audio at all (macOS metadata beside a copy, a text file under an .mp3 name): listed,
  // never taken into a batch.
  if (tags?.error && tags.audio === false) return { state: ENTRY.notAudio, message: tags.error };
  if (tags && !tags.error) {
    // Only values that are there are marked as the file's.
    const any = [tags.title, tags.artist, tags.album].some((v) => v.trim() !== '');
    Object.assign(c, {
      title: tags.title,
      artist: tags.artist,
      album: tags.album,
      track: tags.track ?? '',
      fromFile: any,
      encoding: tags.encoding ?? '',
      picture: tags.picture === true,
    });
    // The file's year, genre and label stand as the further values until identification
    // gives its own; the save sends them on, so a name built from them is what the preview says.
    const further = { year: tags.year ?? '', genre: tags.genre ?? '', label: tags.label ?? '' };
    const anyFurther = Object.values(further).some((v) => v.trim() !== '');
    if (anyFurther) c.extras = further;
    // Kept apart, so the review can show what the file holds beside what identification found.
    if (any || anyFurther) c.inFile = { title: tags.title, artist: tags.artist, album: tags.album, ...further };
    if (hasOwnTags(tags)) c.state = ENTRY.tagged;
    // Decoded text the user accepted as it reads, the same values still in the file.
    else if (c.encoding && any && wasAccepted(entry.path, tags)) Object.assign(c, { state: ENTRY.tagged, accepted: true });
  }
  if (!record) return c;
  const id = record.identification;
  const taggedByUs = record.tagged_from;
  if (taggedByUs && taggedByUs.source !== entry.path) {
    // A copy Tunvera made: it carries what was saved into it.
    c.state = ENTRY.tagged;
    return c;
  }
  if (id?.outcome === KEPT.identified) {
    // With the further values the memory kept with the identification, for the save.
    Object.assign(c, identifiedValues(id));
  } else if (id?.outcome === KEPT.notRecognized) {
    c.state = ENTRY.notRecognised;
  } else if (id?.outcome === KEPT.failed) {
    Object.assign(c, { state: ENTRY.failed, message: id.message ?? '' });
  }
  if (record.edit) {
    Object.assign(c, { title: record.edit.title, artist: record.edit.artist, album: record.edit.album, fromFile: false });
    // Year and genre set by hand (in bulk) stand over those of the identification.
    const set = Object.fromEntries(['year', 'genre'].filter((k) => typeof record.edit[k] === 'string').map((k) => [k, record.edit[k]]));
    if (Object.keys(set).length > 0) {
      c.extras = { ...(c.extras ?? entry.extras ?? {}), ...set };
      c.editedExtras = Object.fromEntries(Object.keys(set).map((k) => [k, true]));
    }
  }
  // The row's file is the saved one, as after a save in this session (store.saved).
  if (record.saved) Object.assign(c, { state: ENTRY.saved, newPath: record.saved.new_path, path: record.saved.new_path });
  else if (taggedByUs) Object.assign(c, { state: ENTRY.saved, newPath: entry.path });
  return c;
}

// Fills the entries of a fresh scan; stops when `current()` says another scan replaced it.
export async function loadKnown(store, current) {
  const entries = store.entries.slice();
  for (let i = 0; i < entries.length; i += CHUNK) {
    const chunk = entries.slice(i, i + CHUNK);
    const paths = chunk.map((e) => e.path);
    let tags;
    let records;
    try {
      [{ files: tags }, { records }] = await Promise.all([api.readTags(paths), api.libraryRecords(paths)]);
    } catch (error) {
      $('library-note').textContent = `What the files carry could not be read: ${error.message}`;
      $('library-note').hidden = false;
      return;
    }
    if (!current()) return;
    const byPath = new Map(records.map((r) => [r.path, r]));
    chunk.forEach((e, j) => {
      // A file a batch has taken up meanwhile keeps what the batch gave it.
      if (e.state !== ENTRY.pending) return;
      const changes = knownChanges(e, tags[j], byPath.get(e.path));
      if (Object.keys(changes).length) store.update(e, changes);
    });
  }
}

// The values of an entry as the user left them; the year and genre only once set by hand.
export function rememberEdit(entry) {
  const further = Object.fromEntries(['year', 'genre'].filter((k) => entry.editedExtras?.[k]).map((k) => [k, entry.extras?.[k] ?? '']));
  api.libraryEdit(entry.path, entry.title, entry.artist, entry.album, further).catch(() => {});
}

export async function showStatus() {
  const note = $('library-note');
  try {
    const status = await api.libraryStatus();
    if (!status.available) {
      note.textContent = `No library memory: ${status.message}. Results are not kept after closing.`;
    } else if (status.not_kept) {
      note.textContent = `Results are not being kept: ${status.not_kept}.`;
    } else if (status.moved_aside) {
      // The name says enough beside the database; the whole path is one hover away.
      const name = status.moved_aside.slice(status.moved_aside.lastIndexOf('/') + 1);
      note.textContent = `The library database was damaged; it was set aside as ${name} and a new one was started.`;
      note.title = status.moved_aside;
    } else {
      note.textContent = '';
    }
  } catch (error) {
    note.textContent = `No library memory: ${error.message}`;
  }
  note.hidden = note.textContent === '';
}

export async function refreshHistory() {
  const list = $('history-list');
  let saves = [];
  try {
    ({ saves } = await api.libraryHistory());
  } catch (error) {
    $('history-empty').textContent = `The history could not be read: ${error.message}`;
  }
  // One entry per batch (or single save), its saves listed inside it.
  const entries = [];
  for (const s of saves) {
    const last = entries[entries.length - 1];
    if (last && s.id && last.id === s.id) last.saves.push(s);
    else entries.push({ id: s.id, saves: [s] });
  }
  list.replaceChildren(...entries.map(historyEntry));
  $('history-empty').hidden = saves.length > 0;
}

function historyEntry(entry) {
  const li = document.createElement('li');
  li.className = 'history-entry';
  const files = document.createElement('div');
  for (const s of entry.saves) {
    const item = document.createElement('div');
    const when = new Date(s.at);
    let text = `${s.source} → ${s.new_path} · ${when.toLocaleString()} · ${s.original_deleted ? 'original deleted' : 'original kept'}`;
    if (s.undone) text += s.undone.undone ? ' · undone' : ` · left as it is: ${s.undone.reason}`;
    else if (s.cannot_undo) text += ` · cannot be undone: ${s.cannot_undo}`;
    item.textContent = text;
    files.append(item);
  }
  const undone = entry.saves.some((s) => s.undone);
  if (entry.id && !undone && entry.saves.some((s) => !s.cannot_undo)) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'undo';
    button.textContent = 'Undo';
    button.dataset.id = entry.id;
    button.addEventListener('click', () => undoEntry(entry, button, li));
    li.append(button);
  }
  li.append(files);
  return li;
}

async function undoEntry(entry, button, li) {
  button.disabled = true;
  const note = document.createElement('p');
  note.className = 'undo-result';
  try {
    const { files } = await api.undo(entry.id);
    const left = files.filter((f) => !f.undone);
    note.textContent =
      `Undone: ${files.length - left.length} of ${files.length}.` + left.map((f) => ` ${f.path} left as it is: ${f.reason}.`).join('');
  } catch (error) {
    note.textContent = `The undo failed: ${error.message}`;
    button.disabled = false;
  }
  li.append(note);
  setTimeout(refreshHistory, 0);
}

// A plain link cannot carry the page's token: where one is needed, the file is fetched and
// handed to the browser as a download.
export async function exportHistoryWithToken(event) {
  if (!api.usesPageToken()) return;
  event.preventDefault();
  const name = event.currentTarget.download;
  try {
    const blob = new Blob([await api.libraryHistoryCsv()], { type: 'text/csv' });
    const link = document.createElement('a');
    link.href = URL.createObjectURL(blob);
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60_000);
  } catch (error) {
    $('history-empty').textContent = `The history could not be exported: ${error.message}`;
    $('history-empty').hidden = false;
  }
}
