// The whole road in the browser: scan a folder, identify everything, correct a title, save
// into another folder with the originals deleted, and check the files on disk.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { match, NO_MATCH, RATE_LIMIT } from './support/fake-recognition.mjs';
import { useStack, makeMp3, readTags, openPage, screenshot } from './support/harness.mjs';

const stack = useStack('workflow', { covers: true });

const row = (page, rel) => page.locator(`.file-row[data-rel="${rel}"]`);
const stateOf = (page, rel) => row(page, rel).getAttribute('data-state');
const waitForState = (page, rel, state) =>
  page.waitForFunction(([r, s]) => document.querySelector(`.file-row[data-rel="${r}"]`)?.dataset.state === s, [rel, state]);
const waitForBatchEnd = (page) => page.waitForFunction(() => /\((finished|cancelled)\)/.test(document.getElementById('progress-title').textContent));

// Every /api/identify the page sends, with its body.
function recordIdentifies(page) {
  const sent = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/api/identify')) sent.push(request.postDataJSON());
  });
  return sent;
}

async function scan(page, folder) {
  await page.fill('#folder-path', folder);
  await page.press('#folder-path', 'Enter');
  await page.waitForSelector('.file-row[data-rel]');
}

test('scan, identify all, correct a title, save into another folder deleting the originals', { timeout: 180000 }, async () => {
  const music = join(stack.work, 'music');
  const out = join(stack.work, 'tagged');
  const one = makeMp3(join(music, 'one.mp3'), 330);
  const two = makeMp3(join(music, 'two.mp3'), 440);
  const three = makeMp3(join(music, 'sub', 'three.mp3'), 550);
  const four = makeMp3(join(music, 'sub', 'four.mp3'), 660);
  stack.fake.program(330, match('First Song', 'Artist One', 'Album One', stack.covers.url('one')));
  stack.fake.program(440, match('Second Song', 'AC/DC', null, stack.covers.url('two')));
  stack.fake.program(550, RATE_LIMIT);
  stack.fake.program(660, NO_MATCH);

  const page = await openPage(stack.browser.context, stack.server.url);
  await stack.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.server.url });
  const identifies = recordIdentifies(page);
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });

  await scan(page, `${music}/`);
  assert.equal(await page.textContent('#file-count'), '(4)');
  assert.deepEqual((await page.locator('.file-row[data-rel]').evaluateAll((rows) => rows.map((r) => r.dataset.rel))).sort(),
    ['one.mp3', 'sub/four.mp3', 'sub/three.mp3', 'two.mp3']);

  await page.click('#identify-pending');
  // The service keeps refusing three.mp3 until the page has shown it as rate-limited; the
  // page must then try it again by itself.
  await waitForState(page, 'sub/three.mp3', 'rate-limited');
  stack.fake.program(550, match('Third Song', 'Artist Three', 'Album Three'));
  await waitForBatchEnd(page);

  assert.equal(await stateOf(page, 'one.mp3'), 'identified');
  assert.equal(await stateOf(page, 'two.mp3'), 'identified');
  assert.equal(await stateOf(page, 'sub/three.mp3'), 'identified');
  assert.equal(await stateOf(page, 'sub/four.mp3'), 'not-recognised');
  assert.equal(await row(page, 'two.mp3').locator('[data-field="album"]').inputValue(), '', 'an album entry without text is empty');
  assert.equal(await row(page, 'one.mp3').locator('.c-cover img').getAttribute('src'), stack.covers.url('one'));

  // The unrecognised file was tried once more, 45 s further into the song, and no more.
  const forFour = identifies.filter((body) => body.file_path === four);
  assert.deepEqual(forFour.map((body) => [body.start_sec, body.duration_sec]), [[15, 10], [60, 10]]);
  assert.ok(identifies.filter((body) => body.file_path === three).length >= 2);
  assert.match(await page.textContent('#summary'), /Identified 3 · Not recognised 1 · Failed 0 · Saved 0/);

  // Escape puts back the value from before the edit; Enter keeps the new one.
  const title = row(page, 'one.mp3').locator('[data-field="title"]');
  await title.focus();
  await title.fill('Scratch that');
  await title.press('Escape');
  assert.equal(await title.inputValue(), 'First Song');
  await title.fill('First Song (Live)');
  await title.press('Enter');
  assert.equal(await row(page, 'one.mp3').locator('.preview').textContent(), 'Artist One - First Song Live.mp3');

  // Filter and copy the list of files that were not recognised.
  await page.selectOption('#filter', 'not-recognised');
  assert.deepEqual(await page.locator('#file-rows .file-row').evaluateAll((rows) => rows.map((r) => r.dataset.rel)), ['sub/four.mp3']);
  await page.click('#copy-unrecognised');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${four}\n`);
  await page.selectOption('#filter', 'all');

  await screenshot(page, 'identified-1000x800');

  await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.fill('#output-dir', out);
  await page.check('#delete-originals');
  await page.click('#save-identified');
  await waitForBatchEnd(page);
  assert.equal(dialogs.length, 1, 'one confirmation for the whole batch');

  const expected = {
    'Artist One - First Song Live.mp3': { title: 'First Song (Live)', artist: 'Artist One', album: 'Album One', hasCover: true },
    'ACDC - Second Song.mp3': { title: 'Second Song', artist: 'AC/DC', album: undefined, hasCover: true },
    'Artist Three - Third Song.mp3': { title: 'Third Song', artist: 'Artist Three', album: 'Album Three', hasCover: false },
  };
  assert.deepEqual(readdirSync(out).sort(), Object.keys(expected).sort());
  for (const [name, tags] of Object.entries(expected)) assert.deepEqual(readTags(join(out, name)), tags, name);
  for (const gone of [one, two, three]) assert.equal(existsSync(gone), false, `${gone} was deleted`);
  assert.equal(existsSync(four), true, 'the unrecognised file was not touched');
  assert.equal(await row(page, 'one.mp3').locator('.preview').textContent(), join(out, 'Artist One - First Song Live.mp3'));
  assert.match(await page.textContent('#summary'), /Saved 3/);

  // The unrecognised file, filled in by hand, saves too.
  await row(page, 'sub/four.mp3').locator('[data-field="title"]').fill('Found It');
  await row(page, 'sub/four.mp3').locator('[data-field="artist"]').fill('By Hand');
  await row(page, 'sub/four.mp3').getByRole('button', { name: 'Save sub/four.mp3' }).click();
  await waitForState(page, 'sub/four.mp3', 'saved');
  assert.deepEqual(readTags(join(out, 'By Hand - Found It.mp3')), { title: 'Found It', artist: 'By Hand', album: undefined, hasCover: false });
  assert.equal(dialogs.length, 2);

  await screenshot(page, 'saved-1000x800');
  await page.setViewportSize({ width: 800, height: 600 });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 800), 'no sideways scrolling at 800×600');
  await screenshot(page, 'saved-800x600');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failed save shows the service message and keeps the file', { timeout: 60000 }, async () => {
  const music = join(stack.work, 'failing');
  const song = makeMp3(join(music, 'song.mp3'), 770);
  const blocker = join(stack.work, 'not-a-folder');
  writeFileSync(blocker, 'x');
  stack.fake.program(770, match('Blocked', 'Nobody', 'Nowhere'));

  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music);
  await row(page, 'song.mp3').getByRole('button', { name: 'Identify song.mp3' }).click();
  await waitForState(page, 'song.mp3', 'identified');
  await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.fill('#output-dir', blocker);
  await page.uncheck('#delete-originals');
  await row(page, 'song.mp3').getByRole('button', { name: 'Save song.mp3' }).click();
  await waitForState(page, 'song.mp3', 'save-failed');
  assert.notEqual((await row(page, 'song.mp3').locator('.detail').textContent()).trim(), '');
  assert.equal(existsSync(song), true);
  assert.match(await page.textContent('#summary'), /Failed 1/);
  await page.close();
});
