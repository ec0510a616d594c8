// The file entries: the one truth about the list (values, state, selection, what the filter
// and the sort show). The table is drawn from here; nothing is read back from the page.
// No DOM here: changes only mark what is stale and ask `onChange` for one repaint. The store is
// the only writer of its entries: other modules read them and call the functions below.
import { pathOrder, splitRel, sortKey, compareKeyed } from './order.js';
import { relativePath } from './naming.js';
import { ENTRY, FILE, STATES } from './states.js';

const UNDO_STEPS = 50;
const STATE_RANK = Object.fromEntries(Object.keys(STATES).map((s, i) => [s, i]));

// How far an identification's match is trusted, as the service judged it.
export const CONFIDENCE = { confident: 'Confident', probable: 'Probable', doubtful: 'Doubtful' };
export const isDoubtful = (e) => e.state === ENTRY.identified && e.confidence === 'doubtful';

// Filter choices that show more than the state of their own name.
const FILTER_GROUPS = { [ENTRY.pending]: [ENTRY.pending, ENTRY.waiting, ENTRY.identifying] };
export const matchesFilter = (filter, entry) =>
  filter === 'all' || (filter === 'doubtful' ? isDoubtful(entry) : (FILTER_GROUPS[filter] ?? [filter]).includes(entry.state));

// Text as the search box compares it: no case, no accents ("Beyoncé" is found by "beyonce").
export const fold = (text) => text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();

// Whether the entry's file, title, artist or album holds the folded search text. The folded
// text of an entry is kept until its values change, so a keystroke folds only the query.
export function matchesSearch(folded, e) {
  if (folded === '') return true;
  const of = `${e.rel}\u0000${e.title}\u0000${e.artist}\u0000${e.album}`;
  if (e.foldOf !== of) {
    e.foldOf = of;
    e.folded = fold(of);
  }
  return e.folded.includes(folded);
}

// Plain comparisons: "Identify all" asks these of every file in the handler of its click.
export const isBusy = ({ state: s }) => s === ENTRY.waiting || s === ENTRY.identifying || s === ENTRY.saving;
// Failures are worth another try; a file tried twice and not recognised is not.
export const notIdentifiedYet = (e) => e.state === ENTRY.pending || e.state === ENTRY.failed;
// The values of a file being worked on, or saved, are not edited.
export const canEdit = (e) => !isBusy(e) && e.state !== ENTRY.saved;
export const canIdentify = (e) => !isBusy(e) && e.state !== ENTRY.saved && e.state !== ENTRY.notAudio;
export const hasValues = (e) => e.everIdentified || e.title.trim() !== '' || e.artist.trim() !== '';
// A tagged file can be saved as it is: renamed from its own tags. A saved one can be saved
// again (another template, another folder): its file is then the saved one (store.saved).
const SAVABLE = new Set([ENTRY.identified, ENTRY.saveFailed, ENTRY.notRecognised, ENTRY.failed, ENTRY.pending, ENTRY.tagged, ENTRY.saved]);
export const canSave = (e) => SAVABLE.has(e.state) && hasValues(e);
// What "Save all identified" takes: identified files, and those whose save failed, so that a
// save is tried again once its cause (say the target folder) has been put right.
export const awaitsSave = (e) => (e.state === ENTRY.identified || e.state === ENTRY.saveFailed) && hasValues(e);

export function newEntry(path, rel, index, generation = 0) {
  return {
    index, // position in the scan's answer
    generation, // the scan it came from
    path,
    rel,
    state: ENTRY.pending,
    title: '',
    artist: '',
    album: '',
    coverart: '',
    coverFailed: false,
    cover: '', // what the save did with the cover: "written", "none", "failed"
    message: '',
    newPath: '',
    everIdentified: false,
    fromFile: false, // the values are the file's own tags
    confidence: '', // of the match, once identified: a key of CONFIDENCE
    before: ENTRY.pending, // the state a batch found it in, for a cancel to put back
    selected: false,
    showMessage: false,
    rev: 0, // bumped on every change, so a row knows when to repaint
    viewIndex: -1,
    // name, nameFor, nameOf: the preview name's cache, added by store.newName
  };
}

// Sort columns: a key per entry (a number, or a text compared in natural order); ties keep
// path order.
const SORTS = {
  path: null,
  state: (e) => STATE_RANK[e.state] ?? 99,
  title: (e) => e.title,
  artist: (e) => e.artist,
  newName: (e, store) => (e.state === ENTRY.saved ? e.newPath : store.newName(e)),
};

function emptyTotals(files) {
  const t = {
    files,
    byState: {},
    everIdentified: 0,
    awaitingSave: 0,
    savedWithoutCover: 0,
    doubtful: 0,
    shown: 0,
    selectedShown: 0,
    selectedHidden: 0,
    selectedIdentify: 0,
    selectedSave: 0,
    selectedEdit: 0,
    selectedCanIdentify: false,
    selectedCanSave: false,
    anyNotIdentified: false,
    anyAwaitsSave: false,
  };
  for (const s of Object.keys(STATES)) t.byState[s] = 0;
  return t;
}

// Adds (sign 1) or takes away (sign -1) what one entry counts for.
function count(t, e, sign) {
  t.byState[e.state] = (t.byState[e.state] ?? 0) + sign;
  if (e.everIdentified) t.everIdentified += sign;
  if (awaitsSave(e)) t.awaitingSave += sign;
  if (e.state === ENTRY.saved && e.cover === 'failed') t.savedWithoutCover += sign;
  if (isDoubtful(e)) t.doubtful += sign;
}

// The identification's further values that a save takes (the service writes those the
// preferences choose).
export const FURTHER = ['year', 'genre', 'label', 'isrc', 'lyrics', 'coverart_hq'];

// The values a recognised identification gives an entry.
export function identifiedValues(result) {
  return {
    title: result.title ?? '',
    artist: result.artist ?? '',
    album: result.album ?? '',
    coverart: result.coverart ?? '',
    extras: Object.fromEntries(FURTHER.map((k) => [k, typeof result[k] === 'string' ? result[k] : ''])),
    confidence: CONFIDENCE[result.confidence] ? result.confidence : '',
    coverFailed: false,
    everIdentified: true,
    fromFile: false,
    state: ENTRY.identified,
  };
}

// What a change of a file in a service batch (`kind`, the file's `state` and `outcome` as the
// service reports them) makes of its entry. A file the batch left alone (skipped, cancelled)
// goes back to the state it was in before the batch took it up.
// `savedInto`: the folder the batch saves into (null beside the originals).
export function batchChanges(entry, kind, state, outcome, { savedInto = null } = {}) {
  const steps = outcome && typeof outcome === 'object' && ('identify' in outcome || 'save' in outcome) ? outcome : null;
  const found = steps ? steps.identify : kind === 'save' ? null : outcome;
  const saved = steps ? steps.save : kind === 'save' ? outcome : null;
  const back = { state: entry.before ?? ENTRY.pending, message: '' };
  switch (state) {
    case FILE.queued:
      return { state: ENTRY.waiting, message: '', showMessage: false };
    case FILE.working:
      return { state: kind === 'save' || (steps && found?.success) ? ENTRY.saving : ENTRY.identifying, message: '', showMessage: false };
    case FILE.identified:
      // A check keeps the values under review; a second place in the song that names the same
      // track makes the match confident.
      if (kind === 'check') return { ...back, confidence: found?.upgraded === true ? 'confident' : entry.confidence };
      return found?.success ? identifiedValues(found) : { state: ENTRY.identified };
    case FILE.saved: {
      const c = found?.success && kind !== 'check' ? identifiedValues(found) : {};
      // The row's file is now the saved one (the original may be gone), as store.saved has it.
      const newPath = saved?.new_path ?? entry.newPath;
      // A cover that could not be written does not stop a save, but the row says so.
      const cover = saved?.cover ?? '';
      const message = cover === 'failed' ? `Saved without its cover: ${saved.cover_reason || 'the cover could not be written'}` : '';
      return {
        ...c,
        state: ENTRY.saved,
        newPath,
        path: newPath || entry.path,
        savedInto: savedInto ?? entry.savedInto ?? null,
        cover,
        message,
      };
    }
    case FILE.notRecognised:
      return kind === 'check' ? back : { state: ENTRY.notRecognised, message: '' };
    case FILE.failed: {
      if (kind === 'check') return { ...back, message: found?.message ?? '' };
      const savePart = kind === 'save' || (steps && found?.success);
      const c = steps && found?.success ? identifiedValues(found) : {};
      const message =
        (savePart ? saved?.message : found?.message) ||
        (savePart ? 'The save failed without a message.' : 'The identification failed without a message.');
      return { ...c, state: savePart ? ENTRY.saveFailed : ENTRY.failed, message };
    }
    default:
      return back;
  }
}

// `template()` is the name template the previews follow.
export function createStore({ onChange = () => {}, template = () => '' } = {}) {
  const store = {
    entries: [], // in path order
    sorted: [], // in the chosen sort order
    view: [], // sorted, under the filter
    viewFiles: 0,
    viewAt: new Int32Array(0), // the scan index of each entry in the view
    filter: 'all',
    search: '', // the search box's text, folded
    sort: { key: 'path', descending: false },
    pinned: null, // the entry holding the focus stays shown whatever the filter says
    rev: 0, // bumped when every row needs a repaint (a new template, a batch starting)
    viewStale: false,
    totalsStale: true, // every count must be taken again (a load, a batch starting)
    selectionStale: true, // the counts of selected files shown must be taken again
    totals: null,
    generation: 0,
    grouped: false, // the view shows a header row per folder
    groups: [], // one per folder, in path order (see newGroup)
    undoSteps: [], // bulk edits, latest last: [{ label, items: [[entry, values before]] }]
  };

  const changed = () => onChange(store);

  store.load = (paths, relOf) => {
    const rels = paths.map(relOf);
    const order = pathOrder(rels);
    store.generation += 1;
    store.entries = order.map((i) => newEntry(paths[i], rels[i], i, store.generation));
    makeGroups();
    store.sorted = store.entries;
    store.sort = { key: 'path', descending: false };
    store.pinned = null;
    store.undoSteps = [];
    rebuildView();
    // Every file starts out not identified and not selected: the counts need no pass.
    store.totals = emptyTotals(store.entries.length);
    store.totals.byState[ENTRY.pending] = store.entries.length;
    store.totalsStale = false;
    store.selectionStale = false;
    store.rev += 1;
    changed();
  };

  // One file more in this scan's list (a file renamed so that it can be listed): the list
  // keeps every entry and its values, in path order and the chosen sort, folds included.
  store.add = (path, relOf) => {
    if (store.entries.some((e) => e.path === path)) return;
    store.generation += 1; // the rows' heights are laid out afresh
    for (const e of store.entries) e.generation = store.generation;
    const all = [...store.entries, newEntry(path, relOf(path), store.entries.length, store.generation)];
    store.entries = pathOrder(all.map((e) => e.rel)).map((i) => all[i]);
    const folded = new Set(store.groups.filter((g) => g.collapsed).map((g) => g.folder));
    makeGroups();
    for (const g of store.groups) g.collapsed = folded.has(g.folder);
    sortNow();
    store.totalsStale = true;
    store.rev += 1;
    rebuildView();
    changed();
  };

  // Values of one entry; a state change may take it out of the filtered view. The counts
  // follow by the entry's own difference, so a keystroke costs no pass over the list.
  store.update = (entry, changes) => {
    if ('state' in changes && changes.state !== entry.state && store.filter !== 'all') store.viewStale = true;
    if (store.search !== '' && ('title' in changes || 'artist' in changes || 'album' in changes)) store.viewStale = true;
    // An entry of an earlier scan (a late reply) counts for nothing in this list.
    const t = store.totalsStale || entry.generation !== store.generation ? null : store.totals;
    if (t) count(t, entry, -1);
    const wasSelected = entry.selected;
    Object.assign(entry, changes);
    if (t) count(t, entry, 1);
    if (wasSelected || entry.selected) store.selectionStale = true;
    entry.rev += 1;
    if (entry.group && entry.generation === store.generation) entry.group.rev += 1;
    changed();
  };

  // Every row repaints and every count is taken again (a new template, a batch finished).
  store.touchAll = () => {
    store.rev += 1;
    for (const g of store.groups) g.rev += 1;
    store.totalsStale = true;
    changed();
  };

  // Every row repaints at the next render, for a change outside the entries (whether a batch
  // runs); asks no repaint, for a caller in the middle of one.
  store.repaintRows = () => {
    store.rev += 1;
  };

  // A batch takes these entries up: each keeps the state it was in, for a cancel to put back,
  // and waits. One pass over the files and one repaint, however many there are.
  store.queue = (entries) => {
    for (const e of entries) {
      e.before = e.state;
      e.state = ENTRY.waiting;
      // An earlier message shown on demand is folded away: the batch brings its own.
      e.showMessage = false;
      e.rev += 1;
    }
    if (store.filter !== 'all' || store.grouped) store.viewStale = true;
    store.touchAll();
  };

  // A file of a service batch changed (see batchChanges).
  store.applyBatchFile = (entry, kind, state, outcome, how) => store.update(entry, batchChanges(entry, kind, state, outcome, how));

  // The preview path of an entry below where it goes (folders and name), computed once per
  // template and values.
  store.newName = (e) => {
    const tpl = template();
    const x = e.extras ?? {};
    const of = [e.title, e.artist, e.album, x.year, x.genre, x.label, e.track].join('\u0000');
    if (e.nameFor !== tpl || e.nameOf !== of) {
      e.nameFor = tpl;
      e.nameOf = of;
      e.name = relativePath(tpl, { ...x, ...e }, { layout: true });
    }
    return e.name;
  };

  // A save went through: the row's file is now the saved one (the original may be gone).
  // `savedInto`: the folder it was saved into, null beside the original.
  // `more`: what else the save told (what became of the cover).
  store.saved = (entry, newPath, savedInto, more = {}) =>
    store.update(entry, { state: ENTRY.saved, newPath, path: newPath, savedInto, ...more });

  // A filter chosen by hand shows exactly what it says, the focused row included.
  store.setFilter = (filter) => {
    store.filter = filter;
    store.pinned = null;
    rebuildView();
    changed();
  };

  // The search box's text; rows must hold it and pass the state filter too.
  store.setSearch = (text) => {
    const folded = fold(text.trim());
    if (folded === store.search) return;
    store.search = folded;
    store.pinned = null;
    rebuildView();
    changed();
  };

  store.setSort = (key) => {
    const descending = store.sort.key === key ? !store.sort.descending : false;
    store.sort = { key, descending };
    sortNow();
    rebuildView();
    changed();
  };

  function sortNow() {
    const { key, descending } = store.sort;
    const by = SORTS[key];
    if (!by) {
      store.sorted = descending ? [...store.entries].reverse() : store.entries;
    } else {
      const keys = store.entries.map((e) => {
        const value = by(e, store);
        return typeof value === 'number' ? value : [value, sortKey(value)];
      });
      const order = store.entries.map((_, i) => i);
      const sign = descending ? -1 : 1;
      order.sort((x, y) => {
        const a = keys[x];
        const b = keys[y];
        const c = typeof a === 'number' ? a - b : compareKeyed(a[0], a[1], b[0], b[1]);
        return sign * c || x - y;
      });
      store.sorted = order.map((i) => store.entries[i]);
    }
  }

  store.pin = (entry) => {
    if (store.pinned === entry) return;
    const was = store.pinned;
    store.pinned = entry;
    if (was && !matchesFilter(store.filter, was)) store.viewStale = true;
  };

  store.setSelected = (entry, selected) => store.update(entry, { selected });

  // Select or clear every file the filter shows: one pass, one repaint.
  store.selectShown = (selected) => {
    for (const e of store.view) {
      if (!e.isGroup && e.selected !== selected) {
        e.selected = selected;
        e.rev += 1;
      }
    }
    store.selectionStale = true;
    changed();
  };

  // Shift+click: every row shown from `from` to `to` (either order) takes `selected`.
  store.selectRange = (from, to, selected) => {
    if (from.viewIndex < 0 || to.viewIndex < 0) return store.setSelected(to, selected);
    const [a, b] = from.viewIndex <= to.viewIndex ? [from.viewIndex, to.viewIndex] : [to.viewIndex, from.viewIndex];
    for (let i = a; i <= b; i += 1) {
      const e = store.view[i];
      if (!e.isGroup && e.selected !== selected) {
        e.selected = selected;
        e.rev += 1;
      }
    }
    store.selectionStale = true;
    changed();
    return undefined;
  };

  // Clears the selection of the rows the filter hides, so that no action takes them unseen.
  store.clearHiddenSelection = () => {
    for (const e of store.entries) {
      if (e.selected && e.viewIndex < 0) {
        e.selected = false;
        e.rev += 1;
      }
    }
    store.selectionStale = true;
    changed();
  };

  // One edit of many files (`changes`: [[entry, values]]), kept as one step for undo. Files
  // being worked on or already saved keep their values. Returns the entries changed.
  store.bulkEdit = (label, changes) => {
    const items = [];
    for (const [e, values] of changes) {
      if (!canEdit(e)) continue;
      const before = {};
      let differs = false;
      for (const k of Object.keys(values)) {
        before[k] = e[k];
        if (e[k] !== values[k]) differs = true;
      }
      if (!differs) continue;
      before.fromFile = e.fromFile;
      items.push([e, before]);
      store.update(e, { ...values, fromFile: false });
    }
    if (items.length > 0) {
      store.undoSteps.push({ label, items });
      if (store.undoSteps.length > UNDO_STEPS) store.undoSteps.shift();
    }
    return items.map(([e]) => e);
  };

  // Puts back the values of the latest bulk edit; returns { label, entries } or null.
  store.undo = () => {
    const step = store.undoSteps.pop();
    if (!step) return null;
    const entries = [];
    for (const [e, before] of step.items) {
      if (!canEdit(e)) continue;
      store.update(e, before);
      entries.push(e);
    }
    return { label: step.label, entries };
  };

  // Brings the view up to date; true when it changed.
  store.refreshView = () => {
    if (!store.viewStale) return false;
    rebuildView();
    return true;
  };

  function rebuildView() {
    store.viewStale = false;
    for (const e of store.view) e.viewIndex = -1;
    const f = store.filter;
    const q = store.search;
    store.view =
      f === 'all' && q === ''
        ? store.sorted
        : store.sorted.filter((e) => e === store.pinned || (matchesFilter(f, e) && matchesSearch(q, e)));
    if (store.grouped) store.view = groupedView(store.view);
    // The scan index of each row shown, for the list to lay rows out from typed arrays.
    const at = new Int32Array(store.view.length);
    let files = 0;
    store.view.forEach((e, i) => {
      e.viewIndex = i;
      at[i] = e.index;
      if (!e.isGroup) files += 1;
    });
    store.viewAt = at; // a new array for each new view
    store.viewFiles = files; // the rows shown, folder headers left out
    store.selectionStale = true;
  }

  // The rows shown, each folder's under its header in folder order (within a folder, the
  // sort's order); a folded folder shows its header only, and a folder the filter empties
  // shows nothing.
  function groupedView(rows) {
    const buckets = store.groups.map(() => []);
    const first = store.entries.length;
    for (const e of rows) buckets[e.group.index - first].push(e);
    const out = [];
    store.groups.forEach((g, k) => {
      g.viewIndex = -1;
      if (g.shownCount !== buckets[k].length) {
        g.shownCount = buckets[k].length;
        g.rev += 1;
      }
      if (buckets[k].length === 0) return;
      out.push(g);
      if (!g.collapsed) for (const e of buckets[k]) out.push(e);
    });
    return out;
  }

  store.selectedShown = () => store.view.filter((e) => e.selected && !e.isGroup);

  // Group by folder or not; a group's rows fold under its header.
  store.setGrouped = (grouped) => {
    if (store.grouped === grouped) return;
    store.grouped = grouped;
    rebuildView();
    changed();
  };

  store.toggleGroup = (group) => {
    group.collapsed = !group.collapsed;
    group.rev += 1;
    rebuildView();
    changed();
  };

  // One header per folder: `index` follows the entries' scan indices, so that the row window
  // keeps its height beside theirs.
  function makeGroups() {
    const byFolder = new Map();
    store.groups = [];
    for (const e of store.entries) {
      const folder = splitRel(e.rel)[0];
      let g = byFolder.get(folder);
      if (!g) {
        g = {
          isGroup: true,
          folder,
          index: store.entries.length + store.groups.length,
          entries: [],
          collapsed: false,
          shownCount: 0,
          rev: 0,
          viewIndex: -1,
        };
        byFolder.set(folder, g);
        store.groups.push(g);
      }
      g.entries.push(e);
      e.group = g;
    }
  }

  // Counts for the summary and the buttons: the whole list once after a bulk change, then
  // kept by each update; the selected files shown once per change of selection or view.
  store.getTotals = () => {
    let t = store.totals;
    if (store.totalsStale || !t) {
      t = emptyTotals(store.entries.length);
      for (const e of store.entries) count(t, e, 1);
      store.totals = t;
      store.totalsStale = false;
      store.selectionStale = true;
    }
    if (store.selectionStale) {
      t.selectedShown = 0;
      t.selectedIdentify = 0;
      t.selectedSave = 0;
      t.selectedEdit = 0;
      let selected = 0;
      for (const e of store.entries) if (e.selected) selected += 1;
      for (const e of store.view) {
        if (!e.selected) continue;
        t.selectedShown += 1;
        if (canIdentify(e)) t.selectedIdentify += 1;
        if (canSave(e)) t.selectedSave += 1;
        if (canEdit(e)) t.selectedEdit += 1;
      }
      t.selectedHidden = selected - t.selectedShown;
      t.selectedCanIdentify = t.selectedIdentify > 0;
      t.selectedCanSave = t.selectedSave > 0;
      store.selectionStale = false;
    }
    t.shown = store.viewFiles;
    t.anyNotIdentified = t.byState[ENTRY.pending] + t.byState[ENTRY.failed] > 0;
    t.anyAwaitsSave = t.awaitingSave > 0;
    return t;
  };

  return store;
}

export { splitRel };
