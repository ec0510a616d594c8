// Edits of many files at once, worked out without the DOM (node tests them): version suffixes
// taken off titles and albums, and the value most of a folder's files agree on.

// What a release adds to a name without making it another song or record: "(Remastered 2011)",
// "[Live]", "- Single", "- EP", "(2009 Remaster)", "(Deluxe Edition)".
const WORDS = [
  'remaster(?:ed)?',
  String.raw`live(?: (?:at|from|in) [^()\[\]]+)?`,
  'single',
  'ep',
  'deluxe',
  'expanded',
  String.raw`(?:\d+(?:st|nd|rd|th) )?anniversary`,
  'bonus track',
  'mono',
  'stereo',
];
const VERSION = String.raw`(?:\d{4} )?(?:${WORDS.join('|')})(?: (?:version|edition|mix))?(?: \d{4})?`;
const SUFFIX = new RegExp(String.raw`\s*(?:\(${VERSION}\)|\[${VERSION}\]|\s[-–]\s+${VERSION})\s*$`, 'iu');

// The text without its version suffixes (several may follow each other); never empty: a
// title that is only a suffix is left as it is.
export function withoutVersionSuffix(text) {
  let out = text;
  for (;;) {
    const next = out.replace(SUFFIX, '');
    if (next === out || next.trim() === '') return out;
    out = next;
  }
}

// The changes that removing suffixes makes to these entries: [[entry, { title?, album? }]],
// only for entries it changes.
export function versionFixes(entries) {
  const fixes = [];
  for (const e of entries) {
    const changes = {};
    for (const field of ['title', 'album']) {
      const fixed = withoutVersionSuffix(e[field]);
      if (fixed !== e[field]) changes[field] = fixed;
    }
    if (Object.keys(changes).length > 0) fixes.push([e, changes]);
  }
  return fixes;
}

// The values given, their distinct (trimmed, non-empty) texts counted: { distinct, top, most,
// counted }, `top` the most common one (the first met on a tie), `most` how many name it,
// `counted` how many values were not empty.
export function tally(values) {
  const counts = new Map();
  let counted = 0;
  for (const v of values) {
    const t = v.trim();
    if (t === '') continue;
    counts.set(t, (counts.get(t) ?? 0) + 1);
    counted += 1;
  }
  let top = '';
  let most = 0;
  for (const [text, n] of counts) {
    if (n > most) {
      top = text;
      most = n;
    }
  }
  return { distinct: counts.size, top, most, counted };
}

// Whether a folder's values call for one value for all of it: an album when its files name
// more than one; an artist only where most of them name the same one (a compilation's many
// artists are right as they are).
export function disagrees(field, { distinct, most, counted }) {
  if (distinct < 2) return false;
  return field === 'album' || most * 2 > counted;
}
