// Complete tags from one answer: the year, genre and label an identification found shown in
// the list and written by the save as Settings' "Tags to write" choose; files whose own tags
// cannot stand (placeholders, 8-bit Cyrillic shown decoded) and files that are not audio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage, identifiesOf } from './support/harness.mjs';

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
  const tag = Buffer.concat([
    Buffer.from('TAG'),
    field(title, 30),
    field(artist, 30),
    Buffer.alloc(30),
    Buffer.from('1997'),
    Buffer.alloc(30),
    Buffer.from([255]),
  ]);
  writeFileSync(path, Buffer.concat([readFileSync(path), tag]));
}

// The year, genre and label fields of a row.
const furtherFields = (page, rel) =>
  row(page, rel)
    .locator('.c-more input.edit')
    .evaluateAll((inputs) => inputs.map((i) => i.value));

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
  const identified = identifiesOf(page);
  await scan(page, music, 4);

  // Decoded, marked, and still to be identified; the macOS metadata file is no song.
  await page.waitForFunction(
    () => document.querySelector('.file-row[data-rel="cyrillic.mp3"] .from-file')?.textContent === 'decoded from windows-1251',
  );
  assert.equal(await row(page, 'cyrillic.mp3').locator('input[data-field="title"]').inputValue(), 'Утекай');
  assert.equal(await row(page, 'cyrillic.mp3').getAttribute('data-state'), 'pending');
  await waitForState(page, '._song.mp3', 'not-audio');
  assert.equal(await row(page, '._song.mp3').locator('.badge').textContent(), 'Not audio');

  await page.click('#identify-pending');
  await waitForState(page, 'song.mp3', 'identified');
  await waitForState(page, 'cyrillic.mp3', 'identified');
  assert.ok(!identified.includes(join(music, '._song.mp3')), 'a file that is not audio is left out');
  assert.deepEqual(await furtherFields(page, 'song.mp3'), ['1994', 'Trip-Hop', 'Wall of Sound']);
  // What the file holds stays in sight beside what identification found.
  assert.equal(await row(page, 'cyrillic.mp3').locator('.in-file').textContent(), 'now in the file: Утекай — Мумий Тролль · year 1997');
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

// A tone tagged by ffmpeg (ID3v2.3), with a picture when `cover` names an image file.
function taggedMp3(path, frequency, metadata, cover) {
  const plain = `${path}.plain.mp3`;
  makeMp3(plain, frequency);
  const meta = Object.entries(metadata).flatMap(([k, v]) => ['-metadata', `${k}=${v}`]);
  const pictureArgs = cover ? ['-i', cover, '-map', '0:a', '-map', '1', '-metadata:s:v', 'comment=Cover (front)'] : [];
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-i', plain, ...pictureArgs, '-c', 'copy', '-id3v2_version', '3', ...meta, path]);
  rmSync(plain);
}

function picture(path, color, size) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `color=c=${color}:s=${size}`, '-frames:v', '1', path]);
  return path;
}

// The encoding byte of the first frame `id` of the file's ID3v2 tag ($01: UTF-16 with BOM).
function frameEncoding(path, id) {
  const bytes = readFileSync(path);
  const at = bytes.indexOf(Buffer.from(id), 10);
  return at < 0 ? -1 : bytes[at + 10];
}

test('year, genre and label are edited in the row with the keyboard and written by the save', async () => {
  const music = join(stack.work, 'edit');
  makeMp3(join(music, 'a.mp3'), 1400);
  makeMp3(join(music, 'b.mp3'), 1450);
  stack.fake.program(1400, match('Glory Box', 'Portishead', 'Dummy', '', { year: '1994', genre: 'Trip-Hop', label: 'Go! Beat' }));
  stack.fake.program(1450, match('Roads', 'Portishead', 'Dummy', '', { year: '1994', genre: 'Trip-Hop', label: 'Go! Beat' }));
  const page = await openPage(stack.browser.context, stack.server.url);
  // The genre back in "Tags to write" (the test before left it out).
  await page.evaluate(async () => {
    const prefs = await (await fetch('/api/preferences')).json();
    await fetch('/api/save-preferences', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ ...prefs, write_genre: true }),
    });
  });
  await scan(page, music, 2);
  await page.click('#identify-pending');
  await waitForState(page, 'a.mp3', 'identified');
  await waitForState(page, 'b.mp3', 'identified');
  assert.deepEqual(await furtherFields(page, 'a.mp3'), ['1994', 'Trip-Hop', 'Go! Beat']);

  const field = (rel, f) => row(page, rel).locator(`input[data-field="${f}"]`);
  assert.equal(await field('a.mp3', 'year').getAttribute('aria-label'), 'Year of a.mp3');
  // Typed values apply as typed; Enter keeps them, Escape puts back what the field had.
  await field('a.mp3', 'year').fill('1995');
  await field('a.mp3', 'year').press('Enter');
  await field('a.mp3', 'genre').click();
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Downtempo');
  await page.keyboard.press('Escape');
  assert.equal(await field('a.mp3', 'genre').inputValue(), 'Trip-Hop');
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Bristol');
  // The arrow keys go to the same field of the next row.
  await field('a.mp3', 'label').click();
  await page.keyboard.press('Control+a');
  await page.keyboard.type('Island');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Label of b.mp3');
  assert.deepEqual(await furtherFields(page, 'a.mp3'), ['1995', 'Bristol', 'Island']);

  await row(page, 'a.mp3').locator('button.save').click();
  await waitForState(page, 'a.mp3', 'saved');
  const saved = join(music, 'Portishead - Glory Box.mp3');
  const tags = probe(saved);
  assert.equal(tags.date, '1995');
  assert.equal(tags.genre, 'Bristol');
  assert.equal(tags.publisher, 'Island');
  // The row of a saved file is read back as it is now.
  const [entry] = await page.evaluate(
    async (p) =>
      (
        await (
          await fetch('/api/read-tags', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ files: [p] }),
          })
        ).json()
      ).files,
    saved,
  );
  assert.deepEqual([entry.year, entry.genre, entry.label], ['1995', 'Bristol', 'Island']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('what the file holds now is shown beside what identification found, and its own picture in the list', async () => {
  const music = join(stack.work, 'infile');
  const cover = picture(join(stack.work, 'own.png'), 'orange', '200x200');
  taggedMp3(
    join(music, 'old.mp3'),
    1600,
    { title: 'Old Title', artist: 'Old Artist', album: 'Dummy', date: '1991', genre: 'Grunge', publisher: 'Go! Beat' },
    cover,
  );
  taggedMp3(join(music, 'same.mp3'), 1650, {
    title: 'Sour Times',
    artist: 'Portishead',
    album: 'Dummy',
    date: '1994',
    genre: 'Trip-Hop',
    publisher: 'Go! Beat',
  });
  makeMp3(join(music, 'bare.mp3'), 1700);
  stack.fake.program(1600, match('Numb', 'Portishead', 'Dummy', '', { year: '1994', genre: 'Trip-Hop', label: 'Go! Beat' }));
  stack.fake.program(1650, match('Sour Times', 'Portishead', 'Dummy', '', { year: '1994', genre: 'Trip-Hop', label: 'Go! Beat' }));
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music, 3);
  // The file's own values before identification, its picture where there is no other cover.
  await page.waitForFunction(() => document.querySelector('.file-row[data-rel="old.mp3"] .c-cover img')?.src.startsWith('blob:'));
  const img = row(page, 'old.mp3').locator('.c-cover img');
  await page.waitForFunction(() => document.querySelector('.file-row[data-rel="old.mp3"] .c-cover img').naturalWidth > 0);
  assert.equal(await img.evaluate((i) => [i.naturalWidth, i.naturalHeight].join('x')), '96x96');
  assert.equal(await img.getAttribute('alt'), 'Picture in old.mp3');
  assert.equal(await row(page, 'bare.mp3').locator('.c-cover img').isVisible(), false);
  assert.deepEqual(await furtherFields(page, 'old.mp3'), ['1991', 'Grunge', 'Go! Beat']);
  assert.equal(await row(page, 'old.mp3').locator('.in-file').isVisible(), false, 'nothing differs yet');

  await row(page, 'old.mp3').locator('button.identify').click();
  await row(page, 'same.mp3').locator('button.identify').click();
  await waitForState(page, 'old.mp3', 'identified');
  await waitForState(page, 'same.mp3', 'identified');
  // Only the values that differ, the label the file shares with the answer left out.
  assert.equal(
    await row(page, 'old.mp3').locator('.in-file').textContent(),
    'now in the file: Old Title — Old Artist — Dummy · year 1991 · genre Grunge',
  );
  assert.equal(await row(page, 'same.mp3').locator('.in-file').isVisible(), false);
  // Edited back to the file's year, it no longer differs there.
  await row(page, 'old.mp3').locator('input[data-field="year"]').fill('1991');
  await page.waitForFunction(
    () =>
      document.querySelector('.file-row[data-rel="old.mp3"] .in-file').textContent ===
      'now in the file: Old Title — Old Artist — Dummy · genre Grunge',
  );
  assert.equal(await img.isVisible(), true, 'still its own picture: the answer had no cover');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('decoded text can be accepted: the file counts as tagged after a reload and is saved in UTF-16', async () => {
  const music = join(stack.work, 'accept');
  withCyrillicId3v1(join(music, 'ru.mp3'), 1800);
  withCyrillicId3v1(join(music, 'other.mp3'), 1850);
  stack.fake.program(1850, match('Other', 'Someone', 'LP'));
  let page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music, 2);
  const accept = row(page, 'ru.mp3').locator('button.accept');
  await accept.waitFor();
  assert.equal(await accept.getAttribute('aria-label'), 'Accept the decoded text of ru.mp3');
  await accept.click();
  await waitForState(page, 'ru.mp3', 'tagged');
  assert.equal(await row(page, 'ru.mp3').locator('.from-file').textContent(), 'decoded from windows-1251, accepted');
  assert.equal(await accept.isVisible(), false);
  await page.close();

  // Kept: a new page of the same list still counts it as tagged, and leaves it out of
  // "Identify all not identified".
  page = await openPage(stack.browser.context, stack.server.url);
  const identified = identifiesOf(page);
  await scan(page, music, 2);
  await waitForState(page, 'ru.mp3', 'tagged');
  assert.equal(await row(page, 'ru.mp3').locator('.from-file').textContent(), 'decoded from windows-1251, accepted');
  assert.equal(await row(page, 'other.mp3').getAttribute('data-state'), 'pending');
  await page.click('#identify-pending');
  await waitForState(page, 'other.mp3', 'identified');
  assert.deepEqual(identified, [join(music, 'other.mp3')]);

  // Saved as it reads: the decoded text in UTF-16 frames, which other readers read right.
  assert.equal(probe(join(music, 'ru.mp3')).title, undefined, 'before: only in the ID3v1 tag, in windows-1251');
  await row(page, 'ru.mp3').locator('button.save').click();
  await waitForState(page, 'ru.mp3', 'saved');
  const saved = join(music, 'Мумий Тролль - Утекай.mp3');
  const tags = probe(saved);
  assert.equal(tags.title, 'Утекай');
  assert.equal(tags.artist, 'Мумий Тролль');
  assert.equal(tags.date, '1997');
  assert.equal(frameEncoding(saved, 'TIT2'), 1);
  assert.equal(frameEncoding(saved, 'TPE1'), 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});
