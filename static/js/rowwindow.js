// The list's row window: where each row of the view sits and which rows are in or near the
// viewport. No DOM here (node tests it): the list measures rows and hands the heights in.
//
// Heights are kept by scan index, so a row keeps its height when the sort or the filter
// changes; 0 means not measured, and such a row is taken to be as tall as the estimate (the
// first typical row's height). While every measured row is as tall as the estimate, a row's
// offset is its index times the estimate and nothing walks the list; otherwise the offsets are
// summed over typed arrays once per change.

const FIRST_GUESS = 52; // px, until a row has been measured

export function createRowWindow() {
  let heights = new Float64Array(0);
  let estimate = 0;
  let estimated = false; // the estimate is a measured height, not the guess
  let irregular = 0; // measured rows whose height is not the estimate
  let viewAt = new Int32Array(0); // the scan index of each row of the view
  let offsets = null; // n + 1 offsets of the view; null while every row is as tall as the estimate
  let stale = true;

  const odd = (h) => (h !== 0 && h !== estimate ? 1 : 0);

  function setHeight(k, h) {
    irregular += odd(h) - odd(heights[k]);
    heights[k] = h;
  }

  function setEstimate(h) {
    estimate = h;
    irregular = 0;
    for (let k = 0; k < heights.length; k += 1) irregular += odd(heights[k]);
  }

  function computeOffsets() {
    stale = false;
    const n = viewAt.length;
    if (irregular === 0) {
      offsets = null;
      return;
    }
    if (!offsets || offsets.length !== n + 1) offsets = new Float64Array(n + 1);
    let y = 0;
    for (let i = 0; i < n; i += 1) {
      offsets[i] = y;
      y += heights[viewAt[i]] || estimate;
    }
    offsets[n] = y;
  }

  const offsetAt = (i) => (offsets ? offsets[i] : i * estimate);

  // The first row of the view that ends below `y`.
  function indexAt(y) {
    const n = viewAt.length;
    if (!offsets) return estimate > 0 ? Math.min(n, Math.max(0, Math.floor(y / estimate))) : 0;
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offsets[mid + 1] <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  return {
    // A new list of `count` files: nothing measured.
    reset(count) {
      heights = new Float64Array(count);
      irregular = 0;
      stale = true;
    },

    // Rows wrap differently at another width: every row is measured again.
    forget() {
      heights.fill(0);
      irregular = 0;
      stale = true;
    },

    // The view to lay out (the store's `viewAt`; a new array is a new view); offsets are
    // brought up to date.
    layout(at) {
      if (at !== viewAt) {
        viewAt = at;
        stale = true;
      }
      if (estimate === 0 && at.length > 0) {
        estimate = FIRST_GUESS;
        stale = true;
      }
      if (stale) computeOffsets();
    },

    offsetAt,
    indexAt,
    height: () => offsetAt(viewAt.length),
    estimate: () => estimate,

    // The rows to draw for the viewport from `top` (px from the first row) over `height`:
    // `first` is the one at its top edge; [start, end) adds `overscan` rows beyond each edge.
    span(top, height, overscan) {
      const n = viewAt.length;
      const first = indexAt(Math.max(0, top));
      return { first, start: Math.max(0, first - overscan), end: Math.min(n, indexAt(top + height) + 1 + overscan) };
    },

    // The heights of the rows drawn: [{ index: scan index, at: view index, height, typical }],
    // `typical` for a row without its message open. `first` is the row at the viewport's top.
    // Returns whether any row moved, and by how much the rows above `first` grew: the scroll
    // position follows them so that the row under the eye stays put. A row as tall as assumed
    // changes nothing, so most new rows cost no pass over the list.
    measure(rows, first) {
      const assumedEstimate = estimate;
      let shift = 0;
      let changed = false;
      for (const { index, at, height: h, typical } of rows) {
        const known = heights[index];
        if (h === 0 || h === known) continue;
        if (!estimated && typical) {
          estimated = true;
          setEstimate(h);
        }
        const assumed = known || assumedEstimate;
        if (at < first) shift += h - assumed;
        if (h !== assumed) changed = true;
        setHeight(index, h);
      }
      const moved = changed || estimate !== assumedEstimate;
      if (moved) computeOffsets();
      return { moved, shift };
    },
  };
}
