// What the page says of outcomes that would otherwise pass unseen, in Chromium and in WebKitGTK
// (the window's engine): a file left out of the scan for its name, renamed to UTF-8 after the
// new name was shown; a save whose cover could not be written; a one-artist folder whose
// files disagree on the artist.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, readTags } from './support/harness.mjs';
import { inBothEngines } from './support/drivers.mjs';

const stack = useStack('outcomes', { covers: true });

function makeFolder(root, rels, hz) {
  const source = makeMp3(join(stack.work, 'tones', `${hz}.mp3`), hz, 2);
  for (const rel of rels) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    copyFileSync(source, join(root, rel));
  }
}

// A name in bytes: its text parts and the bytes that are not UTF-8.
const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : Buffer.from(p))));

async function scan(d, folder) {
  await d.fill('#folder-path', folder);
  await d.click('#scan');
  await d.waitFor(() => document.querySelector('.file-row[data-rel]') && !document.getElementById('scan').disabled);
}

const rels = () =>
  [...document.querySelectorAll('#file-rows .file-row')]
    .sort((a, b) => a.getAttribute('aria-rowindex') - b.getAttribute('aria-rowindex'))
    .map((r) => r.dataset.rel);

inBothEngines(
  stack,
  'a file left out for its name is renamed to UTF-8 after the new name is shown, and joins the list',
  async (d, engine) => {
    const music = join(stack.work, `latin1-${engine}`);
    makeFolder(music, ['ok.mp3', 'Na\u00efve.mp3'], 1210);
    const latin1 = bytes(`${music}/Caf`, [0xe9], ' au lait.mp3');
    copyFileSync(join(music, 'ok.mp3'), latin1);
    // Its UTF-8 name is taken already: the file there is never replaced.
    writeFileSync(bytes(`${music}/Na`, [0xef], 've.mp3'), 'the other one');
    await scan(d, music);
    assert.deepEqual(await d.eval(rels), ['Na\u00efve.mp3', 'ok.mp3']);
    const items = () => [...document.querySelectorAll('#scan-note-list li')].map((li) => li.textContent);
    assert.deepEqual((await d.eval(items)).sort(), [
      `${music}/Caf\uFFFD au lait.mp3 → Caf\u00e9 au lait.mp3 Rename`,
      `${music}/Na\uFFFDve.mp3 → Na\u00efve.mp3 Rename`,
    ]);

    // The button of the item that names `shown`.
    const button = async (shown) => {
      const k = await d.eval(
        (s) => [...document.querySelectorAll('#scan-note-list li')].findIndex((li) => li.textContent.startsWith(s)) + 1,
        shown,
      );
      return `#scan-note-list li:nth-child(${k}) .rename-utf8`;
    };
    await d.click(await button(`${music}/Caf\uFFFD au lait.mp3`));
    await d.waitFor(() => document.querySelector('.file-row[data-rel="Caf\u00e9 au lait.mp3"]'));
    assert.deepEqual(await d.eval(rels), ['Caf\u00e9 au lait.mp3', 'Na\u00efve.mp3', 'ok.mp3'], 'in path order, the other rows kept');
    assert.ok(existsSync(join(music, 'Caf\u00e9 au lait.mp3')));
    assert.equal(existsSync(latin1), false);

    await d.click(await button(`${music}/Na\uFFFDve.mp3`));
    await d.waitFor(() =>
      /is there already/.test(document.querySelector('#scan-note-list li:not(.renamed) .rename-outcome')?.textContent ?? ''),
    );
    assert.equal(readFileSync(bytes(`${music}/Na`, [0xef], 've.mp3'), 'utf8'), 'the other one');
    assert.deepEqual(await d.eval(rels), ['Caf\u00e9 au lait.mp3', 'Na\u00efve.mp3', 'ok.mp3']);

    // The renamed file is a file of the list like any other.
    stack.fake.program(1210, match('Au Lait', 'Caf\u00e9', 'Lait'));
    await d.click('.file-row[data-rel="Caf\u00e9 au lait.mp3"] button.identify');
    await d.waitFor(
      (rel) => document.querySelector(`.file-row[data-rel="${rel}"]`)?.dataset.state === 'identified',
      'Caf\u00e9 au lait.mp3',
    );
  },
);

inBothEngines(stack, 'a save whose cover could not be written says so in its row and in the summary', async (d, engine) => {
  const music = join(stack.work, `cover-${engine}`);
  makeFolder(music, ['song.mp3'], 1310);
  makeFolder(music, ['other.mp3'], 1410);
  stack.fake.program(1310, match('No Picture', 'Band', 'Record', `${stack.covers.url('gone')}.missing`));
  stack.fake.program(1410, match('Picture', 'Band', 'Record', stack.covers.url('fine')));
  await scan(d, music);
  await d.click('#identify-pending');
  await d.waitFor(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 2);
  await d.click('#save-identified');
  await d.waitFor(() => document.querySelectorAll('.file-row[data-state="saved"]').length === 2);
  const why = await d.attr('.file-row[data-rel="song.mp3"] .why', 'title');
  assert.match(why, /^Saved without its cover: .*404/);
  assert.equal(await d.attr('.file-row[data-rel="other.mp3"] .why', 'hidden'), '', 'a save with its cover says nothing more');
  assert.match(await d.text('#summary'), /Saved 2 \(1 without its cover\)$/);
  assert.equal(readTags(join(music, 'Band - No Picture.mp3')).hasCover, false);
  assert.equal(readTags(join(music, 'Band - Picture.mp3')).hasCover, true);
});

inBothEngines(
  stack,
  'a one-artist folder whose files disagree on the artist is offered one artist; a compilation is not',
  async (d, engine) => {
    const music = join(stack.work, `artists-${engine}`);
    makeFolder(music, ['Queen/1.mp3', 'Queen/2.mp3'], 1510);
    makeFolder(music, ['Queen/3.mp3'], 1610);
    makeFolder(music, ['Queen/4.mp3'], 1710);
    makeFolder(music, ['Various/a.mp3'], 1810);
    makeFolder(music, ['Various/b.mp3'], 1910);
    makeFolder(music, ['Various/c.mp3'], 2010);
    stack.fake.program(1510, match('One', 'Queen', 'Hits'));
    stack.fake.program(1610, match('Three', 'Queen', 'Hits'));
    stack.fake.program(1710, match('Under Pressure', 'Queen & David Bowie', 'Hits'));
    stack.fake.program(1810, match('A', 'Artist A', 'Mix'));
    stack.fake.program(1910, match('B', 'Artist B', 'Mix'));
    stack.fake.program(2010, match('C', 'Artist C', 'Mix'));
    await scan(d, music);
    await d.check('#group-folders');
    await d.click('#identify-pending');
    await d.waitFor(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 7);
    const check = (folder, field) => `.group-row[data-folder="${folder}"] .g-check[data-field="${field}"]`;
    const shown = (q) => document.querySelector(q).getClientRects().length > 0 && !document.querySelector(q).hidden;
    await d.waitFor(shown, check('Queen', 'artist'));
    assert.equal(await d.text(`${check('Queen', 'artist')} .g-check-text`), '2 artists among 4 files');
    assert.equal(await d.eval(shown, check('Queen', 'album')), false, 'the album agrees');
    assert.equal(await d.eval(shown, check('Various', 'artist')), false, 'a compilation keeps its artists');

    await d.click(`${check('Queen', 'artist')} .g-one`);
    await d.waitFor((q) => document.activeElement === document.querySelector(q), `${check('Queen', 'artist')} .g-artist`);
    assert.equal(await d.value(`${check('Queen', 'artist')} .g-artist`), 'Queen');
    await d.click(`${check('Queen', 'artist')} .g-apply`);
    const artists = () => [...document.querySelectorAll('.file-row[data-rel^="Queen/"] [data-field="artist"]')].map((i) => i.value);
    await d.waitFor(
      (q) => !document.querySelector(q).getClientRects().length || document.querySelector(q).hidden,
      check('Queen', 'artist'),
    );
    assert.deepEqual(await d.eval(artists), ['Queen', 'Queen', 'Queen', 'Queen']);
    assert.deepEqual(
      await d.eval(() => [...document.querySelectorAll('.file-row[data-rel^="Various/"] [data-field="artist"]')].map((i) => i.value)),
      ['Artist A', 'Artist B', 'Artist C'],
    );
  },
);
