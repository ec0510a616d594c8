// The page at library scale: files in natural order with folders grouped, only the rows near
// the viewport in the page, sorting by column, keyboard moves between rows while the list
// scrolls, and a 2,000-file folder walked through identify all and save all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage, screenshot } from './support/harness.mjs';

const stack = useStack('library');

// Copies of a few tones under the given relative paths; tone i of `tones` goes to every
// path whose index is i modulo the number of tones.
function makeFolder(root, rels, tones) {
  const sources = tones.map((hz) => makeMp3(join(stack.work, 'tones', `${hz}.mp3`), hz, 2));
  rels.forEach((rel, i) => {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    copyFileSync(sources[i % sources.length], path);
  });
}

// The rows the page holds, in list order: [aria-rowindex, rel].
const shownRows = (page) =>
  page
    .locator('#file-rows .file-row')
    .evaluateAll((rows) => rows.map((r) => [Number(r.getAttribute('aria-rowindex')), r.dataset.rel]).sort((a, b) => a[0] - b[0]));
const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
const scrollList = async (page, top) => {
  await page.evaluate((y) => (document.getElementById('list-scroll').scrollTop = y), top);
  await nextFrame(page);
};

test('a large folder: natural order, few rows in the page, sorting, keyboard between rows', { timeout: 180000 }, async () => {
  const music = join(stack.work, 'big');
  const rels = [];
  for (let t = 1; t <= 40; t += 1) rels.push(`track ${t}.mp3`);
  for (const disc of ['Disc 10', 'Disc 2', 'Disc 1', 'Disc 1/Bonus']) for (let t = 1; t <= 150; t += 1) rels.push(`${disc}/${t} song.mp3`);
  makeFolder(music, rels, [300]);
  const total = rels.length;

  const page = await openPage(stack.browser.context, stack.server.url);
  await page.fill('#folder-path', music);
  await page.click('#scan');
  await page.waitForSelector('.file-row[data-rel]');
  assert.equal(await page.getAttribute('#files', 'aria-rowcount'), String(total + 1));

  let rows = await shownRows(page);
  assert.ok(rows.length < 60, `only the rows near the viewport are in the page (${rows.length})`);
  assert.deepEqual(
    rows.slice(0, 12).map((r) => r[1]),
    [
      'track 1.mp3',
      'track 2.mp3',
      'track 3.mp3',
      'track 4.mp3',
      'track 5.mp3',
      'track 6.mp3',
      'track 7.mp3',
      'track 8.mp3',
      'track 9.mp3',
      'track 10.mp3',
      'track 11.mp3',
      'track 12.mp3',
    ],
  );
  assert.deepEqual(
    rows.slice(0, 12).map((r) => r[0]),
    [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13],
    'row indices count the header row',
  );

  // Folders grouped, in natural order, each folder's own files before its subfolders.
  await scrollList(page, 1e9);
  rows = await shownRows(page);
  assert.deepEqual(rows.at(-1), [total + 1, 'Disc 10/150 song.mp3'], 'the whole list is reachable by scrolling');
  const order = [];
  for (let y = 0; ; y += 400) {
    await scrollList(page, y);
    for (const [index, rel] of await shownRows(page)) order[index - 2] = rel;
    if (
      await page.evaluate(() => {
        const s = document.getElementById('list-scroll');
        return s.scrollTop + s.clientHeight >= s.scrollHeight - 1;
      })
    )
      break;
  }
  const folderOf = (rel) => (rel.includes('/') ? rel.slice(0, rel.lastIndexOf('/')) : '');
  const folders = order.map(folderOf).filter((f, i, all) => f !== all[i - 1]);
  assert.deepEqual(folders, ['', 'Disc 1', 'Disc 1/Bonus', 'Disc 2', 'Disc 10']);
  assert.equal(order.length, total);
  assert.deepEqual(order.filter((r) => r.startsWith('Disc 2/')).slice(0, 3), [
    'Disc 2/1 song.mp3',
    'Disc 2/2 song.mp3',
    'Disc 2/3 song.mp3',
  ]);

  // Arrow keys move to the same field of the next row, scrolling as they go; the row being
  // edited keeps the focus while the list scrolls away and back.
  await scrollList(page, 0);
  const firstTitle = page.locator('.file-row[data-rel="track 1.mp3"] [data-field="title"]');
  await firstTitle.focus();
  for (let i = 0; i < 30; i += 1) await page.keyboard.press('ArrowDown');
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement.dataset.field, document.activeElement.closest('.file-row').dataset.rel]),
    ['title', 'track 31.mp3'],
  );
  await page.keyboard.type('Thirty  One');
  await scrollList(page, 1e9);
  assert.equal(
    await page.evaluate(() => document.activeElement.closest('.file-row')?.dataset.rel),
    'track 31.mp3',
    'focus stays on the edited row',
  );
  await page.keyboard.type('!');
  await scrollList(page, 0);
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.file-row')?.dataset.rel), 'track 30.mp3');
  const edited = page.locator('.file-row[data-rel="track 31.mp3"]');
  assert.equal(await edited.locator('[data-field="title"]').inputValue(), 'Thirty  One!');
  // The double space is kept in the name, and marked in the preview.
  assert.equal(await edited.locator('.preview').textContent(), 'Unknown_Artist - Thirty  One.mp3');
  assert.equal(await edited.locator('.preview .spaces').textContent(), '  ');

  // Column headers sort; a second click reverses.
  await page.click('button[data-sort="title"]');
  await page.click('button[data-sort="title"]');
  await nextFrame(page);
  rows = await shownRows(page);
  assert.equal(rows[0][1], 'track 31.mp3', 'the only title first when sorted by title, descending');
  assert.equal(await page.getAttribute('#files-head [aria-sort="descending"] button', 'data-sort'), 'title');
  await page.click('button[data-sort="path"]');
  await nextFrame(page);
  assert.equal((await shownRows(page))[0][1], 'track 1.mp3');

  // Select all shown under a filter, then the filter back to all: one pass each.
  await page.click('#select-all');
  await nextFrame(page);
  assert.equal(await page.isEnabled('#identify-selected'), true);
  await page.click('#select-all');
  await nextFrame(page);
  assert.equal(await page.isEnabled('#identify-selected'), false);

  await screenshot(page, 'library-1000x800');
  await page.setViewportSize({ width: 800, height: 600 });
  await nextFrame(page);
  const visible = await page.evaluate(() => {
    const box = document.getElementById('list-scroll').getBoundingClientRect();
    return [...document.querySelectorAll('#file-rows .file-row')].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.top >= box.top && b.bottom <= box.bottom;
    }).length;
  });
  assert.ok(visible >= 8, `at least 8 whole rows show at 800×600 (${visible})`);
  await screenshot(page, 'library-800x600');
  await page.setViewportSize({ width: 1000, height: 800 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the music folder and the subfolder choice are remembered', { timeout: 60000 }, async () => {
  const page = await openPage(stack.browser.context, stack.server.url);
  const folder = join(stack.work, 'remembered');
  mkdirSync(folder, { recursive: true });
  await page.fill('#folder-path', folder);
  await page.uncheck('#include-subfolders');
  await page.click('#scan');
  await page.waitForFunction(
    () => !document.getElementById('empty-list').hidden && /No MP3/.test(document.getElementById('empty-list').textContent),
  );
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.inputValue('#folder-path'), folder);
  assert.equal(await page.isChecked('#include-subfolders'), false);
  await page.check('#include-subfolders');
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.isChecked('#include-subfolders'), true);
  await page.close();
});

// 2,000 files take minutes (each identification runs ffprobe and ffmpeg); a smaller walk can
// be asked for while working on the page.
const WALK = Number(process.env.TUNVERA_WALK_FILES ?? 2000);

test(`${WALK.toLocaleString('en')} files through identify all and save all`, { timeout: 3600000 }, async () => {
  const music = join(stack.work, 'walk');
  const out = join(stack.work, 'walk-out');
  const tones = [];
  for (let k = 0; k < 20; k += 1) tones.push(Math.round(300 * 1.06 ** k));
  tones.forEach((hz, k) => stack.fake.program(hz, match(`Song ${k}`, `Band ${k}`, 'Walk')));
  const rels = [];
  for (let i = 0; i < WALK; i += 1) rels.push(`CD ${Math.floor(i / 100) + 1}/${(i % 100) + 1} take.mp3`);
  makeFolder(music, rels, tones);

  const page = await openPage(stack.browser.context, stack.server.url);
  page.on('dialog', (dialog) => dialog.accept());
  await page.click('#open-settings');
  await page.fill('#snippet-duration', '3');
  await page.click('#settings-save');
  await page.waitForFunction(() => !document.getElementById('settings').open);
  await page.fill('#folder-path', music);
  await page.click('#scan');
  await page.waitForSelector('.file-row[data-rel]');
  assert.equal(await page.textContent('#file-count'), `(${WALK})`);

  await page.click('#identify-pending');
  const done = (text) =>
    page.waitForFunction((t) => document.getElementById('progress-title').textContent === t, text, { timeout: 0, polling: 500 });
  await done(`Identifying ${WALK} / ${WALK} (finished)`);
  assert.equal(await page.textContent('#summary'), `Identified ${WALK} · Not recognised 0 · Failed 0 · Saved 0`);

  await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.fill('#output-dir', out);
  await page.check('#remove-originals');
  await page.click('#save-identified');
  // The copies of one song are bound for one name: shown first, all of them kept.
  await page.waitForSelector('#duplicates[open]', { timeout: 0 });
  assert.equal(await page.locator('#duplicates legend').count(), tones.length);
  await page.click('#duplicates-save');
  await done(`Saving ${WALK} / ${WALK} (finished)`);
  assert.equal(await page.textContent('#summary'), `Identified ${WALK} · Not recognised 0 · Failed 0 · Saved ${WALK}`);
  // The files of one tone are one song with one set of values: the first save of each makes
  // the file, the others find it already there and make no numbered copy.
  const saved = readdirSync(out).sort();
  assert.deepEqual(saved, tones.map((_, k) => `Band ${k} - Song ${k}.mp3`).sort(), 'identical saves are not duplicated');
  assert.equal(
    rels.some((rel) => existsSync(join(music, rel))),
    false,
    'every original was deleted after its copy was saved',
  );
  // After a save the row shows the folder and the numbered name in full.
  await scrollList(page, 1e9);
  const last = page.locator(`.file-row[data-rel="${rels.at(-1)}"] .preview`);
  assert.match(await last.textContent(), new RegExp(`^${out}/Band \\d+ - Song \\d+(_\\d+)?\\.mp3$`));
  await screenshot(page, 'walk-saved-1000x800');
  assert.deepEqual(page.errors, []);
  await page.close();
});
