// Natural order ("track 2" before "track 10") as Intl.Collator with `numeric` defines it, and
// the list's path order. No DOM here: the browser tests import it too.

export const collator = new Intl.Collator(undefined, { numeric: true });

// Calling into the collator costs about a microsecond, which makes sorting 20,000 paths take
// half a second. For printable ASCII the collator's primary order is a per-character order
// (digit runs by value), so each text gets a key once whose plain string order is that order;
// other texts, and every tie at that level (case, leading zeros), go to the collator itself.
const weight = new Uint16Array(128);
{
  const base = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const chars = [];
  for (let c = 0x20; c < 0x7f; c += 1) if (c < 0x30 || c > 0x39) chars.push(String.fromCharCode(c));
  chars.push('0');
  chars.sort(base.compare);
  let r = 0x100;
  for (let i = 0; i < chars.length; i += 1) {
    if (i > 0 && base.compare(chars[i - 1], chars[i]) !== 0) r += 1;
    weight[chars[i].charCodeAt(0)] = r;
  }
}
const DIGITS = weight[0x30];
let buffer = new Uint16Array(256);

// The key of a text, or null when it holds anything but printable ASCII. A digit run becomes
// the digit group's weight, its length without leading zeros, then those digits.
export function sortKey(text) {
  const n = text.length;
  if (buffer.length < 2 * n + 2) buffer = new Uint16Array(2 * n + 2);
  let k = 0;
  for (let i = 0; i < n; ) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c > 0x7e) return null;
    if (c >= 0x30 && c <= 0x39) {
      while (i < n && text.charCodeAt(i) === 0x30) i += 1;
      const lengthAt = k + 1;
      buffer[k] = DIGITS;
      k += 2;
      const from = i;
      for (let d = text.charCodeAt(i); i < n && d >= 0x30 && d <= 0x39; d = text.charCodeAt(++i)) buffer[k++] = d;
      buffer[lengthAt] = 0x100 + i - from;
    } else {
      buffer[k++] = weight[c];
      i += 1;
    }
  }
  return String.fromCharCode.apply(null, buffer.subarray(0, k));
}

// Same sign as collator.compare(a, b), given the texts' keys.
export function compareKeyed(a, ka, b, kb) {
  if (a === b) return 0;
  if (ka !== null && kb !== null && ka !== kb) return ka < kb ? -1 : 1;
  return collator.compare(a, b);
}

export const naturalCompare = (a, b) => compareKeyed(a, sortKey(a), b, sortKey(b));

// Folder part and name of a path relative to the scanned folder.
export function splitRel(rel) {
  const cut = rel.lastIndexOf('/');
  return cut < 0 ? ['', rel] : [rel.slice(0, cut), rel.slice(cut + 1)];
}

// Folders compared name by name, a folder before its subfolders ("" first).
function compareFolders(a, b) {
  const pa = a === '' ? [] : a.split('/');
  const pb = b === '' ? [] : b.split('/');
  for (let k = 0; k < Math.min(pa.length, pb.length); k += 1) {
    const c = pa[k] === pb[k] ? 0 : naturalCompare(pa[k], pb[k]);
    if (c !== 0) return c;
  }
  return pa.length - pb.length;
}

// The indices of `rels` in list order: grouped by folder (each folder's own files, then its
// subfolders), names in natural order within a folder.
export function pathOrder(rels) {
  const parts = rels.map(splitRel);
  const folders = [...new Set(parts.map((p) => p[0]))].sort(compareFolders);
  const folderRank = new Map(folders.map((f, i) => [f, i]));
  const fr = parts.map((p) => folderRank.get(p[0]));
  const names = parts.map((p) => p[1]);
  const keys = names.map(sortKey);
  const order = rels.map((_, i) => i);
  order.sort((x, y) => fr[x] - fr[y] || compareKeyed(names[x], keys[x], names[y], keys[y]) || (rels[x] < rels[y] ? -1 : rels[x] > rels[y] ? 1 : 0));
  return order;
}
