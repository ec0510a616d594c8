// The store keeps its counts by each entry's difference rather than by counting again; a count
// that drifts shows wrong totals and enables the wrong buttons. Checked against a fresh count
// after each kind of change, batches taken up and put back included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../../static/js/store.js';

const recount = (store) => {
  const fresh = createStore();
  fresh.entries = store.entries;
  fresh.view = store.view;
  fresh.viewFiles = store.viewFiles;
  fresh.totalsStale = true;
  return structuredClone(fresh.getTotals());
};

function loaded(n, template = () => '') {
  let changes = 0;
  const store = createStore({ onChange: () => (changes += 1), template });
  store.load(
    Array.from({ length: n }, (_, i) => `/music/${i} Song.mp3`),
    (p) => p.slice('/music/'.length),
  );
  return { store, changes: () => changes };
}

test('counts follow updates, a batch taken up and a cancel putting files back', () => {
  const { store, changes } = loaded(6);
  const [a, b, c, d] = store.entries;
  const same = (what) => assert.deepEqual(structuredClone(store.getTotals()), recount(store), what);
  same('after the load');
  store.update(a, { state: 'identified', title: 'T', artist: 'A', everIdentified: true });
  store.update(b, { state: 'tagged', title: 'Own', artist: 'Tags' });
  store.setSelected(c, true);
  same('after updates');
  store.setFilter('pending');
  const before = changes();
  store.queue([a, b, c]);
  assert.equal(changes(), before + 1, 'one repaint for the whole batch');
  assert.deepEqual(
    [a, b, c].map((e) => [e.state, e.before]),
    [
      ['waiting', 'identified'],
      ['waiting', 'tagged'],
      ['waiting', 'pending'],
    ],
  );
  same('after the batch started');
  assert.equal(store.refreshView(), true, 'the filtered view is stale');
  assert.deepEqual(
    store.view.map((e) => e.rel),
    ['0 Song.mp3', '1 Song.mp3', '2 Song.mp3', '3 Song.mp3', '4 Song.mp3', '5 Song.mp3'],
    'waiting files are shown as not identified yet',
  );
  for (const e of [a, b, c]) store.update(e, { state: e.before });
  store.update(d, { state: 'saved', newPath: '/music/x.mp3' });
  same('after the cancel');
  assert.equal(store.getTotals().byState.identified, 1);
  assert.equal(store.getTotals().selectedShown, 1);
});

test('the preview name follows the template and the values', () => {
  let tpl = '{artist} - {title}';
  const { store } = loaded(1, () => tpl);
  const [e] = store.entries;
  store.update(e, { title: 'Song', artist: 'Artist' });
  assert.equal(store.newName(e), 'Artist - Song.mp3');
  tpl = '{title}';
  assert.equal(store.newName(e), 'Song.mp3');
  store.update(e, { title: 'Other' });
  assert.equal(store.newName(e), 'Other.mp3');
  store.update(e, { state: 'saved', newPath: '/music/Other.mp3' });
  store.setSort('newName');
  assert.equal(store.sorted[0], e, 'a saved file sorts by the name it was given');
});

test('search: file, title, artist or album, without case or accents, together with the state filter', () => {
  const { store } = loaded(4);
  const [a, b, c, d] = store.entries;
  store.update(a, { title: 'Déjà Vu', artist: 'Beyoncé', state: 'identified' });
  store.update(b, { album: 'DEJA VU live' });
  store.update(c, { artist: 'Someone' });
  const shown = () => store.view.map((e) => e.rel);
  for (const [query, expected] of [
    ['deja vu', ['0 Song.mp3', '1 Song.mp3']],
    ['BEYONCE', ['0 Song.mp3']],
    ['  2 song ', ['2 Song.mp3']],
    ['3 So', ['3 Song.mp3']],
    ['nothing here', []],
    ['', ['0 Song.mp3', '1 Song.mp3', '2 Song.mp3', '3 Song.mp3']],
  ]) {
    store.setSearch(query);
    assert.deepEqual(shown(), expected, query);
  }
  store.setSearch('deja');
  store.setFilter('pending');
  assert.deepEqual(shown(), ['1 Song.mp3'], 'the search and the state filter both hold');
  // An edit that takes the row out of the search takes it out at the next refresh.
  store.update(b, { album: 'Other' });
  assert.equal(store.refreshView(), true);
  assert.deepEqual(shown(), []);
  store.setFilter('all');
  store.setSearch('');
  assert.equal(d.viewIndex, 3);
});

test('selection: a range either way, the rows hidden by the filter counted and cleared', () => {
  const { store } = loaded(8);
  const e = store.entries;
  store.selectRange(e[5], e[2], true);
  assert.deepEqual(
    e.map((x) => x.selected),
    [false, false, true, true, true, true, false, false],
  );
  store.selectRange(e[3], e[4], false);
  assert.deepEqual(
    e.map((x) => x.selected),
    [false, false, true, false, false, true, false, false],
  );
  for (const i of [0, 1]) store.update(e[i], { state: 'identified', title: 'T', everIdentified: true });
  store.selectRange(e[0], e[1], true);
  store.setFilter('pending');
  let t = store.getTotals();
  assert.deepEqual([t.selectedShown, t.selectedHidden, t.selectedIdentify], [2, 2, 2]);
  // A range under the filter takes only the rows it shows.
  store.selectRange(store.view[0], store.view.at(-1), true);
  t = store.getTotals();
  assert.deepEqual([t.selectedShown, t.selectedHidden], [6, 2]);
  store.clearHiddenSelection();
  t = store.getTotals();
  assert.deepEqual([t.selectedShown, t.selectedHidden], [6, 0]);
  store.setFilter('all');
  assert.deepEqual(
    e.map((x) => x.selected),
    [false, false, true, true, true, true, true, true],
  );
  assert.deepEqual(structuredClone(store.getTotals()), recount(store));
});

test('grouped by folder: a header before each folder shown, folded folders, ranges over headers', () => {
  const { store } = loaded(0);
  store.load(['/music/b/2.mp3', '/music/a/1.mp3', '/music/top.mp3', '/music/a/2.mp3', '/music/b/1.mp3'], (p) => p.slice('/music/'.length));
  store.setGrouped(true);
  const names = () => store.view.map((x) => (x.isGroup ? `[${x.folder}]` : x.rel));
  assert.deepEqual(names(), ['[]', 'top.mp3', '[a]', 'a/1.mp3', 'a/2.mp3', '[b]', 'b/1.mp3', 'b/2.mp3']);
  assert.deepEqual([...store.viewAt].slice(0, 3), [5, store.entries[0].index, 6], 'headers take indices after the files');
  store.setSort('path');
  assert.deepEqual(
    names(),
    ['[]', 'top.mp3', '[a]', 'a/2.mp3', 'a/1.mp3', '[b]', 'b/2.mp3', 'b/1.mp3'],
    'folders keep their order, the sort holds inside each',
  );
  store.setSort('path');
  const [, a, b] = store.groups;
  store.toggleGroup(a);
  assert.deepEqual(names(), ['[]', 'top.mp3', '[a]', '[b]', 'b/1.mp3', 'b/2.mp3']);
  store.selectRange(store.view[1], store.view[4], true);
  assert.deepEqual(
    store.selectedShown().map((e) => e.rel),
    ['top.mp3', 'b/1.mp3'],
    'a range takes no header and no folded file',
  );
  store.selectShown(true);
  assert.equal(store.getTotals().selectedShown, 3);
  assert.equal(store.getTotals().shown, 3, 'headers are not rows to select: "select all" shows checked');
  store.toggleGroup(a);
  store.update(b.entries[0], { state: 'identified', title: 'T', everIdentified: true });
  store.setFilter('identified');
  assert.deepEqual(names(), ['[b]', 'b/1.mp3'], 'a folder the filter empties shows no header');
  assert.equal(b.shownCount, 1);
  store.setGrouped(false);
  store.setFilter('all');
  assert.deepEqual(names(), ['top.mp3', 'a/1.mp3', 'a/2.mp3', 'b/1.mp3', 'b/2.mp3']);
});

// What each file change of a service batch makes of the entry: a table over the batch kinds,
// the service's file states and their outcomes, then the counts and the doubtful filter.
test("a service batch's file changes: states, values, messages, and what goes back", () => {
  const match = (confidence, title = 'Song') => ({
    success: true,
    title,
    artist: 'Band',
    album: null,
    coverart: 'http://c/1.jpg',
    year: '1999',
    confidence,
    match: { offset: 1, timeskew: 0, frequencyskew: 0 },
  });
  const cases = [
    // [kind, state before the batch, file state, outcome, what the entry shows]
    ['identify', 'pending', 'queued', null, { state: 'waiting' }],
    ['identify', 'pending', 'working', null, { state: 'identifying' }],
    [
      'identify',
      'pending',
      'identified',
      match('doubtful'),
      { state: 'identified', title: 'Song', album: '', confidence: 'doubtful', everIdentified: true },
    ],
    ['identify', 'failed', 'not_recognised', { success: false, message: 'Not recognized' }, { state: 'not_recognised' }],
    ['identify', 'pending', 'failed', { success: false, message: 'File not found' }, { state: 'failed', message: 'File not found' }],
    ['identify', 'pending', 'failed', null, { state: 'failed', message: 'The identification failed without a message.' }],
    ['identify', 'tagged', 'skipped', null, { state: 'tagged' }],
    ['identify', 'failed', 'cancelled', null, { state: 'failed', message: '' }],
    ['save', 'identified', 'working', null, { state: 'saving' }],
    [
      'save',
      'identified',
      'saved',
      { success: true, new_path: '/out/Band - Song.mp3' },
      { state: 'saved', newPath: '/out/Band - Song.mp3', title: 'Old' },
    ],
    [
      'save',
      'identified',
      'failed',
      { success: false, message: 'Permission denied' },
      { state: 'save-failed', message: 'Permission denied' },
    ],
    ['identify_and_save', 'pending', 'working', { identify: match('confident') }, { state: 'saving' }],
    [
      'identify_and_save',
      'pending',
      'saved',
      { identify: match('confident'), save: { success: true, new_path: '/m/Band - Song.mp3' } },
      { state: 'saved', title: 'Song', newPath: '/m/Band - Song.mp3' },
    ],
    [
      'identify_and_save',
      'pending',
      'identified',
      { identify: match('probable'), save: null },
      { state: 'identified', confidence: 'probable' },
    ],
    [
      'identify_and_save',
      'pending',
      'failed',
      { identify: match('confident'), save: { success: false, message: 'Disk full' } },
      { state: 'save-failed', message: 'Disk full', title: 'Song' },
    ],
    [
      'identify_and_save',
      'pending',
      'failed',
      { identify: { success: false, message: 'Timed out' } },
      { state: 'failed', message: 'Timed out' },
    ],
    ['check', 'identified', 'working', null, { state: 'identifying' }],
    [
      'check',
      'identified',
      'identified',
      { ...match('confident', 'Other'), upgraded: true },
      { state: 'identified', confidence: 'confident', title: 'Old' },
    ],
    [
      'check',
      'identified',
      'identified',
      { ...match('confident', 'Elsewhere'), upgraded: false },
      { state: 'identified', confidence: 'doubtful', title: 'Old' },
    ],
    [
      'check',
      'identified',
      'identified',
      { success: false, message: 'Not recognized', upgraded: false },
      { state: 'identified', confidence: 'doubtful' },
    ],
    ['check', 'identified', 'not_recognised', null, { state: 'identified', confidence: 'doubtful' }],
  ];
  for (const [kind, before, state, outcome, expected] of cases) {
    const { store } = loaded(1);
    const [e] = store.entries;
    store.update(e, { state: before, title: 'Old', confidence: before === 'identified' ? 'doubtful' : '' });
    store.queue([e]);
    store.applyBatchFile(e, kind, state, outcome);
    const shown = Object.fromEntries(Object.keys(expected).map((k) => [k, e[k]]));
    assert.deepEqual(shown, expected, `${kind} ${before} → ${state}`);
    assert.deepEqual(structuredClone(store.getTotals()), recount(store), `${kind} ${state}: the counts`);
  }

  const { store } = loaded(3);
  const [a, b, c] = store.entries;
  store.queue([a, b, c]);
  store.applyBatchFile(a, 'identify', 'identified', match('doubtful'));
  store.applyBatchFile(b, 'identify', 'identified', match('confident'));
  store.applyBatchFile(c, 'identify', 'identified', match('something else'));
  assert.deepEqual(
    [a, b, c].map((e) => e.confidence),
    ['doubtful', 'confident', ''],
    'an unknown level is not shown',
  );
  assert.equal(store.getTotals().doubtful, 1);
  store.setFilter('doubtful');
  assert.deepEqual(
    store.view.map((e) => e.rel),
    ['0 Song.mp3'],
  );
  store.update(a, { state: 'saved', newPath: '/music/x.mp3' });
  assert.equal(store.getTotals().doubtful, 0, 'a saved file is no longer under review');
  assert.deepEqual(structuredClone(store.getTotals()), recount(store));
});
