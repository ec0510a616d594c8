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
  fresh.totalsStale = true;
  return structuredClone(fresh.getTotals());
};

function loaded(n, template = () => '') {
  let changes = 0;
  const store = createStore({ onChange: () => (changes += 1), template });
  store.load(Array.from({ length: n }, (_, i) => `/music/${i} Song.mp3`), (p) => p.slice('/music/'.length));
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
  assert.deepEqual([a, b, c].map((e) => [e.state, e.before]), [['waiting', 'identified'], ['waiting', 'tagged'], ['waiting', 'pending']]);
  same('after the batch started');
  assert.equal(store.refreshView(), true, 'the filtered view is stale');
  assert.deepEqual(store.view.map((e) => e.rel), ['0 Song.mp3', '1 Song.mp3', '2 Song.mp3', '3 Song.mp3', '4 Song.mp3', '5 Song.mp3'], 'waiting files are shown as not identified yet');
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
