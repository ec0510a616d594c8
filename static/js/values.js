// The values a row edits: title, artist and album are the entry's own; year, genre and label
// travel with a match's further values (`extras`), which the save sends along. No DOM here.
import { ENTRY } from './states.js';

export const FURTHER_FIELDS = ['year', 'genre', 'label'];
const isFurther = (field) => FURTHER_FIELDS.includes(field);

export const valueOf = (e, field) => (isFurther(field) ? (e.extras?.[field] ?? '') : (e[field] ?? ''));

// The change to hand the store for a new value of `field`.
// Year and genre set by hand are marked so, for the library memory to keep them as the user's.
const KEPT = ['year', 'genre'];
export const changeOf = (e, field, value) => {
  if (!isFurther(field)) return { [field]: value };
  const change = { extras: { ...(e.extras ?? {}), [field]: value } };
  if (KEPT.includes(field)) change.editedExtras = { ...(e.editedExtras ?? {}), [field]: true };
  return change;
};

// The file's own values where they are not what the row holds, for the review to show beside
// what identification found: "now in the file: Title — Artist — Album · year 1997". Empty
// when the file has nothing else (or the row is saved, and the file holds the row's values).
export function inFileText(e) {
  const own = e.inFile;
  if (!own || e.state === ENTRY.saved) return '';
  const differs = (f) => (own[f] ?? '').trim() !== '' && own[f] !== valueOf(e, f);
  const parts = [];
  if (['title', 'artist', 'album'].some(differs)) parts.push([own.title, own.artist, own.album].filter((v) => v).join(' — '));
  for (const f of FURTHER_FIELDS) if (differs(f)) parts.push(`${f} ${own[f]}`);
  return parts.length === 0 ? '' : `now in the file: ${parts.join(' · ')}`;
}
