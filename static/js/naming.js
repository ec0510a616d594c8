// The new file name for a track, computed in the page with the service's own rules so that
// each row can preview where its file will go. No DOM here: the browser tests import it too.

export const BUILT_IN_TEMPLATE = '{artist} - {title}';
export const PLACEHOLDERS = ['{title}', '{artist}', '{album}'];

const FALLBACKS = { title: 'Unknown_Title', artist: 'Unknown_Artist', album: 'Unknown_Album' };

// Letters (Lu Ll Lt Lm Lo), numerals (Nd Nl No) and the four kept characters; one code point
// at a time, so a combining accent is dropped from its letter.
const KEPT = /[\p{L}\p{N} ._-]/u;

export function sanitizeFilename(name) {
  let kept = '';
  for (const ch of String(name)) if (KEPT.test(ch)) kept += ch;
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
