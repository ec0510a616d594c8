// The name the page previews must be the name the service gives the file. Each case is run
// through the page's naming module in the browser and through a real save of a real file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { basename, join, relative } from 'node:path';
import { useStack, makeMp3, openPage } from './support/harness.mjs';

// [what, template, title, artist, album, expected name]
const CASES = [
  ['built-in template', '', 'Song', 'Artist', '', 'Artist - Song.mp3'],
  ['fallbacks', '', '', '', '', 'Unknown_Artist - Unknown_Title.mp3'],
  ['album fallback', '{album}', '', '', '', 'Unknown_Album.mp3'],
  ['spaces-only template is used', '   ', 'Song', 'Artist', 'Album', '.mp3'],
  ['dropped-only title takes no fallback', '', '!?', 'Artist', '', 'Artist -.mp3'],
  ['spaces-only title takes no fallback', '', '   ', 'Artist', '', 'Artist -.mp3'],
  ['runs of spaces kept', '{artist} \u2013 {title}', 'Song', 'Artist', '', 'Artist  Song.mp3'],
  ['slash dropped', '{artist}', '', 'AC/DC', '', 'ACDC.mp3'],
  ['apostrophe, brackets, ampersand', '{title}', "Don't (Stop) & Go", '', '', 'Dont Stop  Go.mp3'],
  ['precomposed accent kept', '{title}', 'Caf\u00e9', '', '', 'Caf\u00e9.mp3'],
  ['combining accent composed with its letter', '{title}', 'Cafe\u0301', '', '', 'Caf\u00e9.mp3'],
  ['combining accent that composes with nothing dropped', '{title}', 'Tax\u0301i', '', '', 'Taxi.mp3'],
  ['numerals of every kind', '{title}', '\u216b \u00b2 \u00bd \u2460 \u0663', '', '', '\u216b \u00b2 \u00bd \u2460 \u0663.mp3'],
  ['en dash, right quote, no-break space dropped', '{title}', 'a\u2013b\u2019c\u00a0d', '', '', 'abcd.mp3'],
  ['modifier letter apostrophe is a letter', '{title}', 'Hawai\u02bbi o\u02bcclock', '', '', 'Hawai\u02bbi o\u02bcclock.mp3'],
  [
    'other scripts',
    '{title}',
    '\u6771\u4eac \u041c\u043e\u0441\u043a\u0432\u0430',
    '',
    '',
    '\u6771\u4eac \u041c\u043e\u0441\u043a\u0432\u0430.mp3',
  ],
  ['emoji, symbols, controls dropped', '{title}', 'a\u{1F600}b\u00a9c\x01\td\u200b', '', '', 'abcd.mp3'],
  ['leading full stop kept', '{title}', '.hidden', '', '', '.hidden.mp3'],
  ['album and title run together', '{album}/{title}', 'Song', '', 'Album', 'AlbumSong.mp3'],
  ['capital extension kept', '{title}', 'Song.MP3', '', '', 'Song.MP3'],
  ['mixed-case extension kept', '{title}', 'Song.Mp3', '', '', 'Song.Mp3'],
  ['mp3 without its dot is not an extension', '{title}', 'Songmp3', '', '', 'Songmp3.mp3'],
  ['unknown placeholder becomes a word', '{year} {title}', 'Song', '', '', 'year Song.mp3'],
  ['placeholders are case-sensitive', '{Title}', 'Song', '', '', 'Title.mp3'],
  ['title carrying {album} gets the album', '{title}', 'A {album} B', '', 'Alb', 'A Alb B.mp3'],
  ['album carrying {title} keeps the word', '{album}', 'Song', '', 'X{title}', 'Xtitle.mp3'],
  ['artist carrying {album} gets the album', '{artist}', '', '{album}', 'Alb', 'Alb.mp3'],
  ['every character dropped', '{title}', '///', '', '', '.mp3'],
  ['ends trimmed after filtering', '{title}', ' \u2013 Song \u2013 ', '', '', 'Song.mp3'],
  ['underscore and hyphen kept', '{title}', 'a_b-c', '', '', 'a_b-c.mp3'],
  ['repeated placeholder', '{title}{title}', 'ab', '', '', 'abab.mp3'],
  ['dollar signs stay literal', '{title}', '$& $1 $$', '', '', '1.mp3'],
];

const stack = useStack('naming');

test('the page previews the names the service gives', { timeout: 120000 }, async () => {
  const page = await openPage(stack.browser.context, stack.server.url);
  const previews = await page.evaluate(async (cases) => {
    const { newFileName } = await import('/js/naming.js');
    return cases.map(([, template, title, artist, album]) => newFileName(template, { title, artist, album }));
  }, CASES);

  const source = makeMp3(join(stack.work, 'source.mp3'), 440, 1);
  const saved = [];
  for (const [index, [, template, title, artist, album]] of CASES.entries()) {
    // Each case in a folder of its own, so that no name is taken and no suffix added.
    const reply = await page.evaluate(
      (body) =>
        fetch('/api/save', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) =>
          r.json(),
        ),
      {
        file_path: source,
        title,
        artist,
        album,
        coverart_url: '',
        format_str: template,
        output_dir: join(stack.work, `case${index}`),
        delete_original: false,
      },
    );
    assert.equal(reply.success, true, JSON.stringify(reply));
    saved.push(basename(reply.new_path));
  }

  for (const [index, [what, , , , , expected]] of CASES.entries()) {
    assert.equal(previews[index], saved[index], `${what}: page and service disagree`);
    assert.equal(previews[index], expected, what);
  }
  await page.close();
});

// [what, template, {title, artist, album, year, genre, label, track}, expected relative path]
const ACCENTS = '\u00e9'.repeat(300);
const CJK = '\u6771'.repeat(100);
const SONG = { title: 'Song', artist: 'Artist', album: 'Album', year: '1999', genre: 'Rock', label: 'Label', track: '3' };
const NONE = { title: 'Song', artist: '', album: '', year: '', genre: '', label: '', track: '' };
const LAYOUT_CASES = [
  ['folders from slashes', '{artist}/{album}/{track} {title}', SONG, 'Artist/Album/03 Song.mp3'],
  ['no slash is one name', '{artist} - {title}', SONG, 'Artist - Song.mp3'],
  ['empty template is the built-in one', '', SONG, 'Artist - Song.mp3'],
  ['a slash in a value is no folder', '{artist}/{title}', { ...SONG, artist: 'AC/DC' }, 'ACDC/Song.mp3'],
  ['new placeholders', '{genre}/{label}/{year} - {album}', SONG, 'Rock/Label/1999 - Album.mp3'],
  ['empty part dropped', '{artist}//{title}', SONG, 'Artist/Song.mp3'],
  ['leading slash is no root', '/{title}', SONG, 'Song.mp3'],
  ['punctuation-only part dropped', '!?/{title}', SONG, 'Song.mp3'],
  ['literal .. dropped', '../../{title}', SONG, 'Song.mp3'],
  ['value .. takes the fallback', '{album}/{title}', { ...SONG, album: '..' }, 'Unknown_Album/Song.mp3'],
  ['punctuation-only value takes the fallback', '{album}/{title}', { ...SONG, album: '?!*' }, 'Unknown_Album/Song.mp3'],
  [
    'empty values take their fallbacks',
    '{year}/{genre}/{label}/{track}',
    NONE,
    'Unknown_Year/Unknown_Genre/Unknown_Label/Unknown_Track.mp3',
  ],
  ['empty track leaves the title', '{track} {title}', NONE, 'Song.mp3'],
  ['trailing slash', '{artist}/', SONG, 'Artist/Unknown_Title.mp3'],
  ['only slashes', '///', SONG, 'Unknown_Title.mp3'],
  ['title of dropped characters', '{artist}/{title}', { ...SONG, title: '///' }, 'Artist/Unknown_Title.mp3'],
  ['hidden folder kept', '{album}/{title}', { ...SONG, album: '.hidden' }, '.hidden/Song.mp3'],
  ['track of a set', '{track}', { ...SONG, track: '7/12' }, '07.mp3'],
  ['track leading zeros', '{track}', { ...SONG, track: '007' }, '07.mp3'],
  ['track of three digits', '{track}', { ...SONG, track: '123' }, '123.mp3'],
  ['track not numeric', '{track}', { ...SONG, track: 'A1' }, 'A1.mp3'],
  ['dollar signs stay literal', '{title}', { ...SONG, title: '$& $1' }, '1.mp3'],
  ['long name cut before the extension', '{title}', { ...SONG, title: ACCENTS }, `${'\u00e9'.repeat(125)}.mp3`],
  ['long name cut on a character boundary', '{title}', { ...SONG, title: CJK }, `${'\u6771'.repeat(83)}.mp3`],
  ['long folder cut', '{album}/{title}', { ...SONG, album: 'a'.repeat(300) }, `${'a'.repeat(255)}/Song.mp3`],
  ['long folder cut on a character boundary', '{album}/{title}', { ...SONG, album: ACCENTS }, `${'\u00e9'.repeat(127)}/Song.mp3`],
];

test('with folders, the page previews the paths the service gives', { timeout: 120000 }, async () => {
  const page = await openPage(stack.browser.context, stack.server.url);
  const previews = await page.evaluate(async (cases) => {
    const { relativePath } = await import('/js/naming.js');
    return cases.map(([, template, values]) => relativePath(template, values, { layout: true }));
  }, LAYOUT_CASES);

  const source = makeMp3(join(stack.work, 'layout-source.mp3'), 440, 1);
  for (const [index, [what, template, values, expected]] of LAYOUT_CASES.entries()) {
    const target = join(stack.work, `layout${index}`);
    const reply = await page.evaluate(
      (body) =>
        fetch('/api/save', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) =>
          r.json(),
        ),
      { file_path: source, ...values, coverart_url: '', format_str: template, output_dir: target, delete_original: false, layout: true },
    );
    assert.equal(reply.success, true, `${what}: ${JSON.stringify(reply)}`);
    assert.equal(previews[index], relative(target, reply.new_path), `${what}: page and service disagree`);
    assert.equal(previews[index], expected, what);
  }
  // Without the option the page shows the plain name, as before.
  const flat = await page.evaluate(async () =>
    (await import('/js/naming.js')).relativePath('{artist}/{title}', { title: 'Song', artist: 'Artist' }),
  );
  assert.equal(flat, 'ArtistSong.mp3');
  await page.close();
});
