// The row window decides where every row of the list sits and which rows exist. A wrong
// offset overlaps rows or leaves gaps, a wrong index leaves the viewport blank or a file out
// of reach. Checked against sums taken the slow way, over random heights and views.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRowWindow } from '../../static/js/rowwindow.js';

function random(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

// Offsets and indices the slow way: each row as tall as measured, or as the estimate.
function reference(heights, viewAt, estimate) {
  const offsets = [0];
  for (const k of viewAt) offsets.push(offsets.at(-1) + (heights[k] || estimate));
  const indexAt = (y) => {
    let i = 0;
    while (i < viewAt.length && offsets[i + 1] <= y) i += 1;
    return i;
  };
  return { offsets, indexAt };
}

const rowsOf = (viewAt, heightOf, typical = () => true) =>
  [...viewAt].map((index, at) => ({ index, at, height: heightOf(index), typical: typical(index) }));

function assertLayout(win, heights, viewAt, estimate, what) {
  const ref = reference(heights, viewAt, estimate);
  for (let i = 0; i <= viewAt.length; i += 1) assert.equal(win.offsetAt(i), ref.offsets[i], `${what}: offset of row ${i}`);
  assert.equal(win.height(), ref.offsets.at(-1), `${what}: height`);
  const total = ref.offsets.at(-1);
  for (const y of [-10, 0, 1, total / 3, total / 2, total - 1, total, total + 500])
    assert.equal(win.indexAt(y), ref.indexAt(y), `${what}: index at ${y}`);
  for (let i = 0; i < viewAt.length; i += 1) {
    assert.equal(win.indexAt(ref.offsets[i]), i, `${what}: index at the top of row ${i}`);
    assert.equal(win.indexAt(ref.offsets[i + 1] - 0.5), i, `${what}: index at the bottom of row ${i}`);
  }
}

test('before any row is measured, rows take the first guess', () => {
  const win = createRowWindow();
  win.reset(100);
  const all = Int32Array.from({ length: 100 }, (_, i) => i);
  win.layout(all);
  assert.equal(win.estimate(), 52);
  assertLayout(win, new Float64Array(100), all, 52, 'unmeasured');
  assert.deepEqual(win.span(0, 520, 0), { first: 0, start: 0, end: 11 });
  assert.deepEqual(win.span(5200, 520, 8), { first: 100, start: 92, end: 100 }, 'past the end');
  assert.deepEqual(win.span(52 * 50 + 10, 520, 8), { first: 50, start: 42, end: 69 });
});

test('the first typical row sets the estimate; rows above the top move the scroll position', () => {
  const win = createRowWindow();
  win.reset(50);
  const all = Int32Array.from({ length: 50 }, (_, i) => i);
  win.layout(all);
  // Row 3 has its message open: taller, and not what a row usually is.
  const heights = new Float64Array(50);
  const tall = (k) => (k === 3 ? 90 : 40);
  const drawn = all.subarray(0, 10);
  const { moved, shift } = win.measure(
    rowsOf(drawn, tall, (k) => k !== 3),
    5,
  );
  for (const k of drawn) heights[k] = tall(k);
  assert.equal(moved, true);
  assert.equal(win.estimate(), 40, 'the first typical row, not the open one');
  // Rows 0-4 were taken as 52 each: four are 40, one is 90.
  assert.equal(shift, 4 * (40 - 52) + (90 - 52));
  assertLayout(win, heights, all, 40, 'one tall row');
  assert.deepEqual(win.measure(rowsOf(drawn, tall), 5), { moved: false, shift: 0 }, 'measured again, nothing moves');
  assert.deepEqual(
    win.measure(
      rowsOf(all.subarray(10, 20), () => 40),
      0,
    ),
    { moved: false, shift: 0 },
    'new rows as tall as the estimate',
  );
});

test('an estimate once measured stays for later lists; an unmeasured row counts as the estimate', () => {
  const win = createRowWindow();
  win.reset(4);
  win.layout(Int32Array.of(0, 1, 2, 3));
  win.measure(
    rowsOf([0], () => 30),
    0,
  );
  win.reset(6);
  const view = Int32Array.of(5, 4, 3, 2, 1, 0);
  win.layout(view);
  assert.equal(win.estimate(), 30);
  assertLayout(win, new Float64Array(6), view, 30, 'a new list');
  // An unmeasured row between measured ones.
  win.measure(
    [
      { index: 5, at: 0, height: 45, typical: true },
      { index: 3, at: 2, height: 12, typical: true },
    ],
    0,
  );
  assertLayout(win, Float64Array.of(0, 0, 0, 12, 0, 45), view, 30, 'gaps');
});

test('heights follow their files into another view, and a new width measures again', () => {
  const pick = random(7);
  const n = 300;
  const win = createRowWindow();
  win.reset(n);
  const all = Int32Array.from({ length: n }, (_, i) => i);
  win.layout(all);
  win.measure([{ index: 0, at: 0, height: 50, typical: true }], 0);
  const heights = new Float64Array(n);
  heights[0] = 50;
  for (let round = 0; round < 40; round += 1) {
    // A filtered, reordered view, then some of its rows measured.
    const view = Int32Array.from([...all].filter(() => pick(3) > 0).sort(() => pick(3) - 1));
    win.layout(view);
    assertLayout(win, heights, view, 50, `round ${round}, before`);
    const from = pick(Math.max(1, view.length - 20));
    const drawn = [...view.subarray(from, from + 1 + pick(20))];
    const rows = drawn.map((index, j) => ({ index, at: from + j, height: pick(4) === 0 ? 50 + 10 * pick(5) : 50, typical: true }));
    const before = reference(heights, view, 50);
    const first = from + pick(drawn.length);
    const { moved, shift } = win.measure(rows, first);
    for (const r of rows) heights[r.index] = r.height;
    const after = reference(heights, view, 50);
    assert.equal(shift, after.offsets[first] - before.offsets[first], `round ${round}: shift`);
    assert.equal(
      moved,
      after.offsets.some((y, i) => y !== before.offsets[i]),
      `round ${round}: moved`,
    );
    assertLayout(win, heights, view, 50, `round ${round}, after`);
  }
  win.forget();
  win.layout(all);
  assertLayout(win, new Float64Array(n), all, 50, 'after a new width');
});
