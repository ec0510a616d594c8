// The list's order takes a fast path past Intl.Collator for printable ASCII; it must agree
// with the collator everywhere, or a library shows its files in an order nobody can follow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { collator, naturalCompare, pathOrder, sortKey, compareKeyed } from '../../static/js/order.js';

const sign = (n) => Math.sign(n);

// A small generator so that a failure can be replayed from its seed.
function random(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s % n;
  };
}

// Pieces that meet every rule of the fast path: case, digit runs with leading zeros, digits
// next to letters and punctuation, accents and other scripts (the collator's own ground).
const PIECES = [
  'a',
  'A',
  'b',
  'B',
  'z',
  'Z',
  '0',
  '00',
  '1',
  '01',
  '2',
  '9',
  '10',
  '007',
  '123',
  ' ',
  '  ',
  '-',
  '_',
  '.',
  '(',
  ')',
  '~',
  "'",
  '&',
  'é',
  'E',
  'ß',
  'ü',
  'Ω',
  '日',
  'track ',
  'Track ',
];

function text(pick, max = 6) {
  let out = '';
  for (let k = pick(max + 1); k > 0; k -= 1) out += PIECES[pick(PIECES.length)];
  return out;
}

test('names compare as the collator compares them', () => {
  const cases = [
    ['track 2', 'track 10'],
    ['Track 2', 'track 2'],
    ['a01', 'a1'],
    ['a001b', 'a1a'],
    ['x9', 'x10'],
    ['', 'a'],
    ['a-b', 'a b'],
    ['ab', 'a b'],
    ['é', 'e'],
    ['ea', 'éa'],
    ['1 a', '1a'],
    ['song (2).mp3', 'song (10).mp3'],
    ['Ω1', 'Ω01'],
  ];
  const pick = random(20261216);
  for (let i = 0; i < 20000; i += 1) cases.push([text(pick), text(pick)]);
  for (const [a, b] of cases) {
    const expected = sign(collator.compare(a, b));
    assert.equal(sign(naturalCompare(a, b)), expected, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
    assert.equal(sign(compareKeyed(a, sortKey(a), b, sortKey(b))), expected, `keys of ${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
  }
});

// The order as defined: folder by folder, each step by the collator, a folder's own files
// before its subfolders, names by the collator, and the plain text to break a tie.
function referenceOrder(rels) {
  const parts = rels.map((rel) => {
    const cut = rel.lastIndexOf('/');
    return [cut < 0 ? [] : rel.slice(0, cut).split('/'), rel.slice(cut + 1)];
  });
  return rels
    .map((_, i) => i)
    .sort((x, y) => {
      const [fa, na] = parts[x];
      const [fb, nb] = parts[y];
      for (let k = 0; k < fa.length && k < fb.length; k += 1) {
        const c = collator.compare(fa[k], fb[k]);
        if (c) return c;
      }
      if (fa.length !== fb.length) return fa.length - fb.length;
      return collator.compare(na, nb) || (rels[x] < rels[y] ? -1 : rels[x] > rels[y] ? 1 : 0);
    });
}

test('a scanned tree is listed folder by folder in natural order', () => {
  for (let seed = 1; seed <= 40; seed += 1) {
    const pick = random(seed);
    // Folder names the collator holds apart, so the order of two folders is defined.
    const names = [];
    while (names.length < 12) {
      const name = text(pick, 3) || 'f';
      if (!names.some((other) => collator.compare(other, name) === 0)) names.push(name);
    }
    const folders = [''];
    for (let k = 0; k < 15; k += 1) {
      const parent = folders[pick(folders.length)];
      folders.push(parent === '' ? names[pick(names.length)] : `${parent}/${names[pick(names.length)]}`);
    }
    const rels = new Set();
    for (let k = 0; k < 300; k += 1) {
      const folder = folders[pick(folders.length)];
      const name = `${text(pick, 4)}.mp3`;
      rels.add(folder === '' ? name : `${folder}/${name}`);
    }
    const list = [...rels];
    const show = (order) => order.map((i) => list[i]);
    assert.deepEqual(show(pathOrder(list)), show(referenceOrder(list)), `seed ${seed}`);
  }
});
