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
  for (let i = 0; i < n;) {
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

const isDigit = (c) => c >= 0x30 && c <= 0x39;
const printable = (text, from) => {
  for (let i = from; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
};

// Same sign as collator.compare(a, b): the order of the texts' keys, walked in place so that
// sorting builds no key strings (building them was most of the time to the first rows).
export const naturalCompare = (a, b) => (a === b ? 0 : naturalCompareAt(a, 0, b, 0));

const slowCompare = (a, i, b, j) => (i === 0 && j === 0 ? collator.compare(a, b) : collator.compare(a.slice(i), b.slice(j)));

// The same for the texts from `a` at `i` and from `b` at `j` on.
function naturalCompareAt(a, i, b, j) {
  const n = a.length;
  const m = b.length;
  const i0 = i;
  const j0 = j;
  while (i < n && j < m) {
    const c = a.charCodeAt(i);
    const d = b.charCodeAt(j);
    if (c < 0x20 || c > 0x7e || d < 0x20 || d > 0x7e) return slowCompare(a, i0, b, j0);
    const cd = isDigit(c);
    const dd = isDigit(d);
    if (cd && dd) {
      // Digit runs: by length without leading zeros, then digit by digit.
      while (i < n && a.charCodeAt(i) === 0x30) i += 1;
      while (j < m && b.charCodeAt(j) === 0x30) j += 1;
      let ie = i;
      while (ie < n && isDigit(a.charCodeAt(ie))) ie += 1;
      let je = j;
      while (je < m && isDigit(b.charCodeAt(je))) je += 1;
      if (ie - i !== je - j) return printable(a, ie) && printable(b, je) ? ie - i - (je - j) : slowCompare(a, i0, b, j0);
      for (; i < ie; i += 1, j += 1) {
        const diff = a.charCodeAt(i) - b.charCodeAt(j);
        if (diff !== 0) return printable(a, ie) && printable(b, je) ? diff : slowCompare(a, i0, b, j0);
      }
      continue;
    }
    const wc = cd ? DIGITS : weight[c];
    const wd = dd ? DIGITS : weight[d];
    if (wc !== wd) return printable(a, i) && printable(b, j) ? wc - wd : slowCompare(a, i0, b, j0);
    // A digit run level with another character: only the keys themselves can tell.
    if (cd || dd) {
      const x = a.slice(i0);
      const y = b.slice(j0);
      return compareKeyed(x, sortKey(x), y, sortKey(y));
    }
    i += 1;
    j += 1;
  }
  if (i < n || j < m) {
    // One key is the start of the other, unless what is left holds a character without one.
    if (!printable(a, i) || !printable(b, j)) return slowCompare(a, i0, b, j0);
    return i < n ? 1 : -1;
  }
  return slowCompare(a, i0, b, j0);
}

// Folder part and name of a path relative to the scanned folder.
export function splitRel(rel) {
  const cut = rel.lastIndexOf('/');
  return cut < 0 ? ['', rel] : [rel.slice(0, cut), rel.slice(cut + 1)];
}

// The indices of `rels` in list order: grouped by folder (each folder's own files, then its
// subfolders), names in natural order within a folder. Folders are compared name by name, a
// folder before its subfolders; each distinct folder name is ranked once, so a comparison of
// two folders is one of small numbers.
export function pathOrder(rels) {
  const count = rels.length;
  const nameAt = new Int32Array(count); // where the name starts in the path
  const folderId = new Int32Array(count);
  const ids = new Map();
  const folders = [];
  let lastFolder = '';
  let lastCut = -2;
  let lastId = -1;
  for (let i = 0; i < count; i += 1) {
    const rel = rels[i];
    const cut = rel.lastIndexOf('/');
    nameAt[i] = cut + 1;
    // A scan lists a folder's files together, so the last folder is usually the one; it is
    // recognised without cutting the path.
    if (cut !== lastCut || !rel.startsWith(lastFolder)) {
      lastCut = cut;
      lastFolder = cut < 0 ? '' : rel.slice(0, cut);
      lastId = ids.get(lastFolder) ?? -1;
      if (lastId < 0) {
        lastId = folders.length;
        ids.set(lastFolder, lastId);
        folders.push(lastFolder);
      }
    }
    folderId[i] = lastId;
  }

  const steps = folders.map((f) => (f === '' ? [] : f.split('/')));
  const stepNames = [...new Set(steps.flat())].sort(naturalCompare);
  // Names the collator holds equal share a rank.
  const nameRank = new Map();
  stepNames.forEach((name, k) =>
    nameRank.set(name, k > 0 && naturalCompare(stepNames[k - 1], name) === 0 ? nameRank.get(stepNames[k - 1]) : k),
  );
  const ranked = steps.map((parts) => parts.map((name) => nameRank.get(name)));
  const byFolder = folders.map((_, k) => k);
  byFolder.sort((x, y) => {
    const a = ranked[x];
    const b = ranked[y];
    for (let k = 0; k < a.length && k < b.length; k += 1) if (a[k] !== b[k]) return a[k] - b[k];
    return a.length - b.length;
  });
  const folderRank = new Int32Array(folders.length);
  byFolder.forEach((f, k) => (folderRank[f] = k));

  // Files placed by folder rank (a counting sort), then each folder's files sorted by name.
  const start = new Int32Array(folders.length + 1);
  for (let i = 0; i < count; i += 1) start[folderRank[folderId[i]] + 1] += 1;
  for (let k = 0; k < folders.length; k += 1) start[k + 1] += start[k];
  const order = new Array(count);
  const next = start.slice(0, folders.length);
  for (let i = 0; i < count; i += 1) order[next[folderRank[folderId[i]]]++] = i;
  const byName = (x, y) => naturalCompareAt(rels[x], nameAt[x], rels[y], nameAt[y]) || (rels[x] < rels[y] ? -1 : rels[x] > rels[y] ? 1 : 0);
  for (let k = 0; k < folders.length; k += 1) {
    const from = start[k];
    const to = start[k + 1];
    if (to - from <= 16) {
      // Insertion sort: most folders hold an album or two.
      for (let i = from + 1; i < to; i += 1) {
        const x = order[i];
        let j = i - 1;
        while (j >= from && byName(order[j], x) > 0) {
          order[j + 1] = order[j];
          j -= 1;
        }
        order[j + 1] = x;
      }
    } else {
      const part = order.slice(from, to).sort(byName);
      for (let i = 0; i < part.length; i += 1) order[from + i] = part[i];
    }
  }
  return order;
}
