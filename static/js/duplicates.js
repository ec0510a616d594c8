// Files of one save bound for the same path (the same recording twice, or two songs with the
// same values), shown side by side before the save starts: their length and bitrate as the
// service reads them, and the user keeps them all (the later ones numbered, as usual) or
// only one of each group. Apart from the save itself: it only narrows the list a save takes.
import * as api from './api.js';
import { formatDuration } from './util.js';
import { $ } from './dom.js';

const folderOf = (path) => {
  const cut = path.lastIndexOf('/');
  if (cut < 0) return '';
  return cut === 0 ? '/' : path.slice(0, cut);
};
const join = (folder, name) => (folder === '' ? name : folder.endsWith('/') ? `${folder}${name}` : `${folder}/${name}`);

// The groups of two or more entries that would be saved under one path, each { target,
// entries } in the order given. `outputDir` null: each file goes beside its own; `nameOf(e)`
// is its path below the target folder (the row's preview, which the service's naming matches).
export function findDuplicates(entries, { outputDir, nameOf }) {
  const byTarget = new Map();
  for (const e of entries) {
    const target = join(outputDir ?? folderOf(e.path), nameOf(e));
    const group = byTarget.get(target);
    if (group) group.push(e);
    else byTarget.set(target, [e]);
  }
  return [...byTarget].filter(([, group]) => group.length > 1).map(([target, group]) => ({ target, entries: group }));
}

// "3:25 · 320 kbps", as the service read the file; why not, when it could not.
export function describeAudio(tags) {
  if (!tags) return 'length and bitrate unknown';
  if (tags.error) return `not read: ${tags.error}`;
  const length = tags.duration > 0 ? formatDuration(tags.duration * 1000) : 'length unknown';
  const rate = tags.bitrate > 0 ? `${tags.bitrate} kbps` : 'bitrate unknown';
  return `${length} · ${rate}`;
}

// What the user chose in the dialog: the entries to save, in the order given.
export function keptEntries(entries, groups, choices) {
  const skipped = new Set();
  groups.forEach((g, i) => {
    const keep = choices[i];
    if (keep === 'all' || keep === undefined) return;
    g.entries.forEach((e, k) => {
      if (k !== keep) skipped.add(e);
    });
  });
  return entries.filter((e) => !skipped.has(e));
}

function fileLine(e, k, name, tags) {
  const label = document.createElement('label');
  label.className = 'check duplicate-file';
  const radio = document.createElement('input');
  radio.type = 'radio';
  radio.name = name;
  radio.value = String(k);
  const what = document.createElement('span');
  what.textContent = `Only ${e.rel}`;
  what.title = e.path;
  const audio = document.createElement('span');
  audio.className = 'muted';
  audio.textContent = `(${describeAudio(tags)})`;
  label.append(radio, what, audio);
  return label;
}

function groupFieldset(g, i, tagsOf) {
  const set = document.createElement('fieldset');
  set.className = 'duplicate-group';
  const legend = document.createElement('legend');
  legend.textContent = `${g.entries.length} files would be saved as ${g.target}`;
  const all = document.createElement('label');
  all.className = 'check';
  const radio = document.createElement('input');
  radio.type = 'radio';
  radio.name = `duplicate-${i}`;
  radio.value = 'all';
  radio.checked = true;
  const both = g.entries.length === 2 ? 'Keep both' : `Keep all ${g.entries.length}`;
  all.append(radio, `${both} (numbered _1${g.entries.length > 2 ? ', _2 …' : ''} after the first)`);
  set.append(legend, all, ...g.entries.map((e, k) => fileLine(e, k, radio.name, tagsOf.get(e))));
  return set;
}

// Resolves to the entries to save (all of them when none share a path), or null when the user
// cancels. Length and bitrate are asked of the service for the files shown only.
export async function chooseAmongDuplicates(entries, options) {
  const groups = findDuplicates(entries, options);
  if (groups.length === 0) return entries;
  const shown = groups.flatMap((g) => g.entries);
  const tagsOf = new Map();
  try {
    const { files } = await api.readTags(shown.map((e) => e.path));
    shown.forEach((e, k) => tagsOf.set(e, files[k]));
  } catch (error) {
    for (const e of shown) tagsOf.set(e, { error: error.message });
  }
  const dialog = $('duplicates');
  $('duplicates-list').replaceChildren(...groups.map((g, i) => groupFieldset(g, i, tagsOf)));
  $('duplicates-title').textContent =
    groups.length === 1
      ? 'Two or more files would be saved under one name'
      : `${groups.length} names would each be taken by more than one file`;
  dialog.returnValue = '';
  dialog.showModal();
  $('duplicates-save').focus();
  await new Promise((resolve) => dialog.addEventListener('close', resolve, { once: true }));
  if (dialog.returnValue !== 'save') return null;
  const choices = groups.map((_, i) => {
    const picked = dialog.querySelector(`input[name="duplicate-${i}"]:checked`);
    return !picked || picked.value === 'all' ? 'all' : Number(picked.value);
  });
  return keptEntries(entries, groups, choices);
}
