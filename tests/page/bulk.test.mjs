// Edits of many files at once: which suffixes are a release's and which belong to the name,
// the value a folder mostly agrees on, and a bulk edit undone as one step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withoutVersionSuffix, versionFixes, tally, disagrees } from '../../static/js/bulk.js';
import { createStore } from '../../static/js/store.js';

test('version suffixes come off; what names the song stays', () => {
  for (const [text, expected] of [
    ['Let It Be (Remastered 2011)', 'Let It Be'],
    ['Let It Be (2009 Remaster)', 'Let It Be'],
    ['Let It Be - Remastered 2015', 'Let It Be'],
    ['Help! - Single', 'Help!'],
    ['Four Songs - EP', 'Four Songs'],
    ['Four Songs – EP', 'Four Songs'],
    ['Yesterday [Live]', 'Yesterday'],
    ['Yesterday (Live at the BBC)', 'Yesterday'],
    ['Abbey Road (Deluxe Edition) [Remastered]', 'Abbey Road'],
    ['Abbey Road (50th Anniversary Edition)', 'Abbey Road'],
    ['Song (Mono Version)', 'Song'],
    // Not a release's marks: kept.
    ['Live and Let Die', 'Live and Let Die'],
    ['Live Forever', 'Live Forever'],
    ['Song (Remix)', 'Song (Remix)'],
    ['Song (feat. Someone)', 'Song (feat. Someone)'],
    ['Single Ladies', 'Single Ladies'],
    ['The EP', 'The EP'],
    ['Love-Single', 'Love-Single'],
    ['(Live)', '(Live)'],
    ['', ''],
  ])
    assert.equal(withoutVersionSuffix(text), expected, text);
  const entries = [
    { title: 'A (Remastered 2011)', album: 'Record - EP' },
    { title: 'B', album: 'Record' },
    { title: 'C [Live]', album: 'Record' },
  ];
  assert.deepEqual(versionFixes(entries), [
    [entries[0], { title: 'A', album: 'Record' }],
    [entries[2], { title: 'C' }],
  ]);
});

test('the most common value of a folder', () => {
  assert.deepEqual(tally(['A Night at the Opera', 'Greatest Hits', ' A Night at the Opera ', '', 'Innuendo']), {
    distinct: 3,
    top: 'A Night at the Opera',
    most: 2,
    counted: 4,
  });
  assert.deepEqual(tally(['B', 'A']), { distinct: 2, top: 'B', most: 1, counted: 2 }, 'a tie goes to the first met');
  assert.deepEqual(tally(['', '  ']), { distinct: 0, top: '', most: 0, counted: 0 });
});

test('which folders are offered one album or one artist', () => {
  const cases = [
    // [field, values, offered, why]
    ['album', ['A', 'B', 'C'], true, 'any two albums'],
    ['album', ['A', 'A', ''], false, 'one album and a file without'],
    ['artist', ['Queen', 'Queen', 'Queen', 'Queen & Bowie'], true, 'a one-artist folder with one that differs'],
    ['artist', ['Queen', 'Queen', 'Bowie', 'Bowie'], false, 'a split is no majority'],
    ['artist', ['A', 'B', 'C', 'D', 'A'], false, 'a compilation keeps its artists'],
    ['artist', ['Queen', 'Queen'], false, 'all agree'],
  ];
  for (const [field, values, offered, why] of cases) assert.equal(disagrees(field, tally(values)), offered, why);
});

test('a bulk edit is one undo step; busy and saved files keep their values', () => {
  const store = createStore();
  store.load(['/m/a.mp3', '/m/b.mp3', '/m/c.mp3', '/m/d.mp3'], (p) => p.slice(3));
  const [a, b, c, d] = store.entries;
  store.update(a, { title: 'A (Remastered 2011)', album: 'X', fromFile: true });
  store.update(b, { title: 'B', album: 'Y' });
  store.update(c, { state: 'saved', album: 'Z' });
  store.update(d, { state: 'identifying', album: 'W' });
  const changed = store.bulkEdit(
    'Album set',
    store.entries.map((e) => [e, { album: 'One', artist: 'Band' }]),
  );
  assert.deepEqual(changed, [a, b]);
  assert.deepEqual(
    [a, b, c, d].map((e) => [e.album, e.artist]),
    [
      ['One', 'Band'],
      ['One', 'Band'],
      ['Z', ''],
      ['W', ''],
    ],
  );
  assert.equal(a.fromFile, false, 'edited values no longer come from the file');
  store.bulkEdit('Version suffixes removed', versionFixes([a, b]));
  assert.equal(a.title, 'A');
  assert.equal(store.bulkEdit('Nothing', [[b, { album: 'One' }]]).length, 0, 'an edit that changes nothing is no step');

  assert.deepEqual(store.undo().entries, [a]);
  assert.equal(a.title, 'A (Remastered 2011)');
  const undone = store.undo();
  assert.equal(undone.label, 'Album set');
  assert.deepEqual(
    [a, b].map((e) => [e.album, e.artist, e.fromFile]),
    [
      ['X', '', true],
      ['Y', '', false],
    ],
  );
  assert.equal(store.undo(), null);
  store.bulkEdit('Album set', [[a, { album: 'Again' }]]);
  store.load(['/m/a.mp3'], (p) => p.slice(3));
  assert.equal(store.undo(), null, 'a new scan starts without steps');
});
