// Complete tags from one answer: the year, genre and label an identification found shown in
// the list and written by the save as Settings' "Tags to write" choose; files whose own tags
// cannot stand (placeholders, 8-bit Cyrillic shown decoded) and files that are not audio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage } from './support/harness.mjs';

const stack = useStack('tags');

const row = (page, rel) => page.locator(`.file-row[data-rel="${rel}"]`);
const waitForState = (page, rel, state) =>
  page.waitForFunction(([r, s]) => document.querySelector(`.file-row[data-rel="${r}"]`)?.dataset.state === s, [rel, state]);

function probe(path) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', path], { encoding: 'utf8' });
  return JSON.parse(out).format?.tags ?? {};
}

// An ID3v1 tag at the end, its texts in windows-1251 as old Russian rippers wrote them.
function withCyrillicId3v1(path, frequency) {
  makeMp3(path, frequency);
  const field = (bytes, size) => Buffer.concat([Buffer.from(bytes), Buffer.alloc(size - bytes.length)]);
  const title = [0xd3, 0xf2, 0xe5, 0xea, 0xe0, 0xe9]; // Утекай
  const artist = [0xcc, 0xf3, 0xec, 0xe8, 0xe9, 0x20, 0xd2, 0xf0, 0xee, 0xeb, 0xeb, 0xfc]; // Мумий Тролль
  const tag = Buffer.concat([Buffer.from('TAG'), field(title, 30), field(artist, 30), Buffer.alloc(30), Buffer.from('1997'), Buffer.alloc(30), Buffer.from([255])]);
  writeFileSync(path, Buffer.concat([readFileSync(path), tag]));
}

async function scan(page, folder, count) {
  await page.fill('#folder-path', folder);
  await page.press('#folder-path', 'Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.file-row[data-rel]').length === n, count);
}

test('the further values are shown, written as chosen, and junk or non-audio files are told apart', async () => {
  const music = join(stack.work, 'music');
  makeMp3(join(music, 'song.mp3'), 1000);
  makeMp3(join(music, 'second.mp3'), 1250);
  withCyrillicId3v1(join(music, 'cyrillic.mp3'), 1550);
  writeFileSync(join(music, '._song.mp3'), Buffer.concat([Buffer.from([0, 5, 22, 7, 0, 2, 0, 0]), Buffer.alloc(4000)]));
  const further = { year: '1994', genre: 'Trip-Hop', label: 'Wall of Sound', isrc: 'GBAAA9400001', lyrics: 'First line\nSecond line' };
  stack.fake.program(1000, match('Song', 'Artist One', 'LP', '', further));
  stack.fake.program(1250, match('Second', 'Artist Two', 'LP', '', further));
  stack.fake.program(1550, match('Utekai', 'Mumiy Troll', 'LP'));
  const page = await openPage(stack.browser.context, stack.server.url);
  const identified = [];
  page.on('request', (r) => r.url().endsWith('/api/identify') && identified.push(r.postDataJSON().file_path));
  await scan(page, music, 4);

  // Decoded, marked, and still to be identified; the macOS metadata file is no song.
  await page.waitForFunction(() => document.querySelector('.file-row[data-rel="cyrillic.mp3"] .from-file')?.textContent === 'decoded from windows-1251');
  assert.equal(await row(page, 'cyrillic.mp3').locator('input[data-field="title"]').inputValue(), 'Утекай');
  assert.equal(await row(page, 'cyrillic.mp3').getAttribute('data-state'), 'pending');
  await waitForState(page, '._song.mp3', 'not-audio');
  assert.equal(await row(page, '._song.mp3').locator('.badge').textContent(), 'Not audio');

  await page.click('#identify-pending');
  await waitForState(page, 'song.mp3', 'identified');
  await waitForState(page, 'cyrillic.mp3', 'identified');
  assert.ok(!identified.includes(join(music, '._song.mp3')), 'a file that is not audio is left out');
  assert.equal(await row(page, 'song.mp3').locator('.extras').textContent(), '1994 · Trip-Hop · Wall of Sound');
  // What the file holds stays in sight beside what identification found.
  assert.equal(await row(page, 'cyrillic.mp3').locator('.in-file').textContent(), 'now in the file: Утекай — Мумий Тролль');
  assert.equal(await row(page, 'song.mp3').locator('.in-file').isVisible(), false, 'a file without tags has nothing to show');

  await row(page, 'song.mp3').locator('button.save').click();
  await waitForState(page, 'song.mp3', 'saved');
  let tags = probe(join(music, 'Artist One - Song.mp3'));
  assert.equal(tags.date, '1994');
  assert.equal(tags.genre, 'Trip-Hop');
  assert.equal(tags.publisher, 'Wall of Sound');
  assert.equal(tags.TSRC, 'GBAAA9400001');

  // Without the genre in "Tags to write", the next save leaves it out.
  await page.click('#open-settings');
  await page.uncheck('[data-pref="write_genre"]');
  await page.click('#settings-save');
  await page.waitForFunction(() => !document.getElementById('settings').open);
  const stored = await page.evaluate(async () => (await fetch('/api/preferences')).json());
  assert.equal(stored.write_genre, false);
  await waitForState(page, 'second.mp3', 'identified');
  await row(page, 'second.mp3').locator('button.save').click();
  await waitForState(page, 'second.mp3', 'saved');
  tags = probe(join(music, 'Artist Two - Second.mp3'));
  assert.equal(tags.date, '1994');
  assert.equal(tags.genre, undefined);
  assert.equal(tags.publisher, 'Wall of Sound');
  assert.deepEqual(page.errors, []);
  await page.close();
});
