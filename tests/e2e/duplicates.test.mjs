// Before a save, files bound for one path are shown side by side with their length and
// bitrate; the user keeps both (numbered as usual) or only one. A saved row can be saved
// again, from the file it was saved as.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, readTags, openPage, screenshot } from './support/harness.mjs';

const stack = useStack('duplicates');

const seconds = (path) =>
  Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' }));

async function openWith(settings) {
  const page = await openPage(stack.browser.context, stack.server.url);
  await page.evaluate(
    (body) =>
      fetch('/api/save-settings', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      }),
    { workflow_mode: 'manual', save_dest_type: 'folder', snippet_start: 15, snippet_duration: 10, ...settings },
  );
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  return page;
}

async function scanAndIdentify(page, music, count) {
  await page.fill('#folder-path', music);
  await page.press('#folder-path', 'Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.file-row[data-rel]').length === n, count);
  await page.click('#identify-pending');
  await page.waitForFunction(() => /^Identifying .*\(finished\)$/.test(document.getElementById('progress-title').textContent), null, {
    timeout: 60000,
  });
}

async function saveInto(page, out, remove = false) {
  if (!(await page.locator('#save-options').evaluate((d) => d.open))) await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.fill('#output-dir', out);
  await page.check(remove ? '#remove-originals' : '#keep-originals');
  await page.click('#save-options-toggle');
}

const savingFinished = (page) =>
  page.waitForFunction(() => /^Saving .*\(finished\)$/.test(document.getElementById('progress-title').textContent), null, {
    timeout: 60000,
  });

// a.mp3 and b.mp3 are one song in two lengths; c.mp3 another song with the same values.
function makeLibrary(name) {
  const music = join(stack.work, name);
  makeMp3(join(music, 'a.mp3'), 330, 4);
  makeMp3(join(music, 'b.mp3'), 330, 6);
  makeMp3(join(music, 'c.mp3'), 550, 5);
  makeMp3(join(music, 'other.mp3'), 440, 4);
  stack.fake.program(330, match('Same', 'Band', 'LP'));
  stack.fake.program(550, match('Same', 'Band', 'LP'));
  stack.fake.program(440, match('Other', 'Band', 'LP'));
  return music;
}

test('files bound for one name: shown with length and bitrate; cancel, keep all, keep only one', { timeout: 180000 }, async () => {
  const music = makeLibrary('dupes');
  const out = join(stack.work, 'dupes-out');
  const page = await openWith({ rename_format: '{artist} - {title}' });
  await scanAndIdentify(page, music, 4);
  await saveInto(page, out);

  // Cancel: nothing is saved and no batch starts.
  await page.click('#save-identified');
  await page.waitForSelector('#duplicates[open]');
  assert.equal(await page.locator('#duplicates legend').count(), 1);
  assert.equal(await page.textContent('#duplicates legend'), `3 files would be saved as ${out}/Band - Same.mp3`);
  const lines = await page.locator('#duplicates .duplicate-file').allTextContents();
  assert.deepEqual(lines, ['Only a.mp3(0:04 · 64 kbps)', 'Only b.mp3(0:06 · 64 kbps)', 'Only c.mp3(0:05 · 64 kbps)']);
  await screenshot(page, 'duplicates-dialog');
  await page.click('#duplicates-cancel');
  await page.waitForFunction(() => !document.getElementById('duplicates').open);
  assert.equal(existsSync(out), false, 'nothing saved');
  assert.equal(await page.locator('.file-row[data-state="identified"]').count(), 4);

  // Only one of them: b.mp3, the longer one; the others stay as they were.
  await page.click('#save-identified');
  await page.waitForSelector('#duplicates[open]');
  await page.getByLabel('Only b.mp3').check();
  await page.click('#duplicates-save');
  await savingFinished(page);
  assert.deepEqual(readdirSync(out).sort(), ['Band - Other.mp3', 'Band - Same.mp3']);
  assert.ok(Math.abs(seconds(join(out, 'Band - Same.mp3')) - 6) < 0.2, 'the file kept is b.mp3');
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll('.file-row[data-rel]')].map((r) => `${r.dataset.rel} ${r.dataset.state}`)),
    ['a.mp3 identified', 'b.mp3 saved', 'c.mp3 identified', 'other.mp3 saved'],
  );

  // Keep all: the two left are saved beside it, numbered; the dialog shows only those two.
  const out2 = join(stack.work, 'dupes-all');
  await saveInto(page, out2);
  await page.click('#save-identified');
  await page.waitForSelector('#duplicates[open]');
  assert.equal(await page.textContent('#duplicates legend'), `2 files would be saved as ${out2}/Band - Same.mp3`);
  assert.equal(await page.getByLabel('Keep both').isChecked(), true, 'keeping both is what nothing chosen means');
  await page.click('#duplicates-save');
  // (The panel still says the last batch finished until this one starts.)
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="saved"]').length === 4);
  await savingFinished(page);
  assert.deepEqual(readdirSync(out2).sort(), ['Band - Same.mp3', 'Band - Same_1.mp3']);
  assert.deepEqual([seconds(join(out2, 'Band - Same.mp3')), seconds(join(out2, 'Band - Same_1.mp3'))].map(Math.round), [4, 5]);
  assert.equal(readdirSync(music).length, 4, 'the originals were kept');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a saved row saved again: another template, another folder, its copy moved there', { timeout: 180000 }, async () => {
  const music = join(stack.work, 'again');
  makeMp3(join(music, 'x.mp3'), 660, 4);
  stack.fake.program(660, match('Again', 'Singer', 'Second LP'));
  const first = join(stack.work, 'again-first');
  const second = join(stack.work, 'again-second');
  const page = await openWith({ rename_format: '{artist}/{title}' });
  page.on('dialog', (dialog) => dialog.accept());
  await scanAndIdentify(page, music, 1);
  const row = page.locator('.file-row[data-rel="x.mp3"]');

  await saveInto(page, first);
  await row.locator('button.save').click();
  await page.waitForSelector('.file-row[data-rel="x.mp3"][data-state="saved"]');
  const copy = join(first, 'Singer', 'Again.mp3');
  assert.equal(await row.getAttribute('data-path'), copy, "the row's file is the saved one");
  assert.equal(await row.locator('button.save').isEnabled(), true, 'a saved row can be saved again');

  // Another template and another folder, the copy removed: the original stays as it was.
  await page.click('#open-settings');
  await page.fill('#rename-format', '{album}/{artist} - {title}');
  await page.click('#settings-save');
  await page.waitForFunction(() => !document.getElementById('settings').open);
  await saveInto(page, second, true);
  await row.locator('button.save').click();
  const moved = join(second, 'Second LP', 'Singer - Again.mp3');
  await page.waitForFunction(
    (p) =>
      document.querySelector('.file-row[data-rel="x.mp3"]').dataset.path === p &&
      document.querySelector('.file-row[data-rel="x.mp3"]').dataset.state === 'saved',
    moved,
  );
  assert.equal(existsSync(moved), true);
  assert.equal(existsSync(copy), false, 'the copy was moved');
  assert.deepEqual(readdirSync(first), [], 'the folder the copy left empty went with it');
  assert.deepEqual(readdirSync(music), ['x.mp3'], 'the original was not touched');
  assert.deepEqual(readTags(moved), { title: 'Again', artist: 'Singer', album: 'Second LP', hasCover: false });
  assert.equal(await row.locator('.preview').textContent(), moved);

  // The history holds both saves; undoing the second brings the copy back.
  await page.click('#history-panel summary');
  const entries = page.locator('#history-list .history-entry');
  await page.waitForFunction((p) => document.querySelector('#history-list .history-entry')?.textContent.includes(p), moved);
  const texts = await entries.allTextContents();
  assert.match(texts[0], new RegExp(`${copy} → ${moved}`), 'the second save, newest first');
  assert.match(texts[1], new RegExp(`${join(music, 'x.mp3')} → ${copy}`), 'the first save');
  await entries.first().locator('button.undo').click();
  await page.waitForFunction(() => / · undone$/.test(document.querySelector('#history-list .history-entry div div')?.textContent ?? ''));
  assert.equal(existsSync(copy), true);
  assert.equal(existsSync(moved), false);
  assert.deepEqual(readdirSync(second), [], 'the folder the save made is gone');
  assert.deepEqual(page.errors, []);
  await page.close();
});
