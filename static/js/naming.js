// The new file name for a track, computed in the page with the service's own rules so that
// each row can preview where its file will go. No DOM here: the browser tests import it too.

export const BUILT_IN_TEMPLATE = '{artist} - {title}';
export const PLACEHOLDERS = ['{title}', '{artist}', '{album}'];

const FALLBACKS = { title: 'Unknown_Title', artist: 'Unknown_Artist', album: 'Unknown_Album' };

// Letters (Lu Ll Lt Lm Lo), numerals (Nd Nl No) and the four kept characters; one code point
// at a time of the composed (NFC) text, so a letter and its combining accent count as the one
// accented letter, and an accent that composes with nothing is dropped.
const KEPT = /[\p{L}\p{N} ._-]/u;

export function sanitizeFilename(name) {
  let kept = '';
  for (const ch of String(name).normalize('NFC')) if (KEPT.test(ch)) kept += ch;
  // Only spaces can be left at the ends once everything else is filtered out.
  return kept.replace(/^ +| +$/g, '');
}

// split/join rather than replaceAll: a "$" in a title must stay literal.
const fill = (text, placeholder, value) => text.split(placeholder).join(value);

// The file name (without a collision suffix) that saving gives a track. An empty template
// means the built-in one; a template of spaces is not empty.
export function newFileName(template, { title = '', artist = '', album = '' } = {}) {
  let text = template === '' || template == null ? BUILT_IN_TEMPLATE : String(template);
  // One after the other on the growing text, in this order.
  text = fill(text, '{title}', title || FALLBACKS.title);
  text = fill(text, '{artist}', artist || FALLBACKS.artist);
  text = fill(text, '{album}', album || FALLBACKS.album);
  const name = sanitizeFilename(text);
  return name.toLowerCase().endsWith('.mp3') ? name : `${name}.mp3`;
}

// With the layout option: each `/` of the template starts a folder below the target folder.
export const LAYOUT_PLACEHOLDERS = ['{title}', '{artist}', '{album}', '{year}', '{genre}', '{label}', '{track}'];

// The service asks the file system; every common one takes 255 bytes.
export const NAME_MAX = 255;

// In the order they are filled; the first three take their fallback as they are filled.
const LAYOUT_FILL = [
  ['{title}', 'title', 'Unknown_Title', true],
  ['{artist}', 'artist', 'Unknown_Artist', true],
  ['{album}', 'album', 'Unknown_Album', true],
  ['{year}', 'year', 'Unknown_Year', false],
  ['{genre}', 'genre', 'Unknown_Genre', false],
  ['{label}', 'label', 'Unknown_Label', false],
  ['{track}', 'track', 'Unknown_Track', false],
];

// "3" -> "03", "3/12" -> "03", "012" -> "12"; anything else as it is.
export function trackText(track) {
  const match = /^(\d+)(?:\/\d+)?$/.exec(String(track).trim());
  if (!match) return String(track);
  const number = match[1].replace(/^0+(?=.)/, '');
  return number.padStart(2, '0');
}

const encoder = new TextEncoder();
const bytes = (text) => encoder.encode(text).length;

// At most `limit` bytes, cut before a character, spaces left at the cut removed.
function cutTo(text, limit) {
  if (bytes(text) <= limit) return text;
  let out = '';
  let used = 0;
  for (const ch of text) {
    const n = bytes(ch);
    if (used + n > limit) break;
    out += ch;
    used += n;
  }
  return out.replace(/^ +| +$/g, '');
}

// Where the extension starts: at the last full stop, unless every full stop leads the name.
function extensionStart(name) {
  const lastDot = name.lastIndexOf('.');
  const firstOther = name.search(/[^.]/);
  return lastDot >= 0 && firstOther >= 0 && lastDot > firstOther ? lastDot : name.length;
}

function fitName(name, limit) {
  if (!limit || bytes(name) <= limit) return name;
  const at = extensionStart(name);
  const extension = name.slice(at);
  if (bytes(extension) >= limit) return cutTo(name, limit);
  return cutTo(name.slice(0, at), limit - bytes(extension)) + extension;
}

function firstFallback(part) {
  let best = Infinity;
  let fallback = '';
  for (const [placeholder, , value] of LAYOUT_FILL) {
    const at = part.indexOf(placeholder);
    if (at >= 0 && at < best) [best, fallback] = [at, value];
  }
  return fallback;
}

function filledPart(part, values) {
  let text = part;
  for (const [placeholder, key, fallback, fillsFallback] of LAYOUT_FILL) {
    let value = values[key] == null ? '' : String(values[key]);
    if (key === 'track') value = trackText(value);
    if (fillsFallback && value === '') value = fallback;
    text = fill(text, placeholder, value);
  }
  const clean = sanitizeFilename(text);
  return clean === '.' || clean === '..' ? '' : clean;
}

// The folders and the file name a layout template gives, each part filtered on its own: a
// part left empty takes its first placeholder's fallback, a folder part without any is
// dropped; parts cut to `nameMax` bytes (the file name before its extension).
export function layoutParts(template, values = {}, nameMax = NAME_MAX) {
  const text = template === '' || template == null ? BUILT_IN_TEMPLATE : String(template);
  const raw = text.split('/');
  const parts = [];
  raw.forEach((piece, index) => {
    const isName = index === raw.length - 1;
    let part = filledPart(piece, values);
    if (part === '') {
      const fallback = firstFallback(piece);
      if (fallback === '' && !isName) return;
      part = fallback || 'Unknown_Title';
    }
    if (isName) {
      if (!part.toLowerCase().endsWith('.mp3')) part += '.mp3';
      part = fitName(part, nameMax);
    } else if (nameMax) {
      part = cutTo(part, nameMax);
    }
    parts.push(part);
  });
  return parts;
}

// The path below the target folder that saving gives a track: folders and name with the
// layout option, the plain name without it.
export function relativePath(template, values = {}, { layout = false } = {}) {
  return layout ? layoutParts(template, values).join('/') : newFileName(template, values);
}
