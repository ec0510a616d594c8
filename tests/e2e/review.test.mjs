// Reviewing a folder as a whole: range selection and Ctrl+A under a filter, buttons that say
// how many files they take, selected rows the filter hides counted and cleared, the search box,
// bulk edits and folder groups; and what went wrong said in the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage } from './support/harness.mjs';

const stack = useStack('review', { covers: true });

function makeFolder(root, rels, hz = 300) {
  const source = makeMp3(join(stack.work, 'tones', `${hz}.mp3`), hz, 2);
  for (const rel of rels) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    copyFileSync(source, join(root, rel));
  }
}

const nextFrame = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
const shownRels = (page) =>
  page.locator('#file-rows .file-row').evaluateAll((rows) =>
    rows.sort((a, b) => a.getAttribute('aria-rowindex') - b.getAttribute('aria-rowindex')).map((r) => r.dataset.rel));
// Read after the next frame: the rows repaint from the store there.
const selectedRels = async (page) => {
  await nextFrame(page);
  return page.locator('#file-rows .file-row:has(.select:checked)').evaluateAll((rows) => rows.map((r) => r.dataset.rel).sort());
};
const checkbox = (rel) => `.file-row[data-rel="${rel}"] .select`;

async function scan(page, folder) {
  await page.fill('#folder-path', folder);
  await page.click('#scan');
  await page.waitForSelector('.file-row[data-rel]');
}

test('range selection, Ctrl+A and the counts under a filter and a search', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'range');
  const rels = Array.from({ length: 12 }, (_, i) => `${String(i + 1).padStart(2, '0')} track.mp3`);
  makeFolder(music, rels);
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music);

  // Shift+click selects from the last clicked box to this one, either way.
  await page.click(checkbox('03 track.mp3'));
  await page.click(checkbox('07 track.mp3'), { modifiers: ['Shift'] });
  assert.deepEqual(await selectedRels(page), ['03 track.mp3', '04 track.mp3', '05 track.mp3', '06 track.mp3', '07 track.mp3']);
  assert.equal(await page.getAttribute('#identify-selected', 'aria-label'), 'Identify 5 selected');
  assert.equal(await page.textContent('#identify-selected'), '5 selected');
  await page.click(checkbox('05 track.mp3'));
  await page.click(checkbox('04 track.mp3'), { modifiers: ['Shift'] });
  assert.deepEqual(await selectedRels(page), ['03 track.mp3', '06 track.mp3', '07 track.mp3'], 'a Shift+click on a cleared box clears the range');

  // The search hides two of the three; the header says so, the button takes only the one shown.
  await page.fill('#search', '  0');
  await page.fill('#search', '06 TRÄCK');
  await nextFrame(page);
  assert.deepEqual(await shownRels(page), ['06 track.mp3'], 'case and accents do not count');
  assert.equal(await page.textContent('#hidden-selection-text'), '2 selected rows are hidden by the filter');
  assert.equal(await page.isVisible('#clear-hidden'), true);
  assert.equal(await page.getAttribute('#identify-selected', 'aria-label'), 'Identify 1 selected');
  await page.click('#clear-hidden');
  await nextFrame(page);
  assert.equal(await page.isVisible('#hidden-selection'), false);
  await page.fill('#search', '');
  await nextFrame(page);
  assert.deepEqual(await selectedRels(page), ['06 track.mp3'], 'the hidden rows were cleared, the shown one kept');

  // Ctrl+A takes the rows shown (a text field keeps its own Ctrl+A).
  await page.fill('#search', '1');
  await nextFrame(page);
  assert.deepEqual(await shownRels(page), ['01 track.mp3', '10 track.mp3', '11 track.mp3', '12 track.mp3']);
  await page.focus(checkbox('01 track.mp3'));
  await page.keyboard.press('Control+a');
  await nextFrame(page);
  assert.equal(await page.getAttribute('#identify-selected', 'aria-label'), 'Identify 4 selected');
  assert.equal(await page.textContent('#hidden-selection-text'), '1 selected row is hidden by the filter');
  await page.focus('#search');
  await page.keyboard.press('Control+a');
  await nextFrame(page);
  assert.equal(await page.getAttribute('#identify-selected', 'aria-label'), 'Identify 4 selected');

  // The batch takes exactly the files the button named.
  stack.fake.program(300, match('Tone', 'Band', 'Record'));
  await page.click('#identify-selected');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 4);
  await page.fill('#search', '');
  await nextFrame(page);
  const identified = await page.locator('.file-row[data-state="identified"]').evaluateAll((rows) => rows.map((r) => r.dataset.rel).sort());
  assert.deepEqual(identified, ['01 track.mp3', '10 track.mp3', '11 track.mp3', '12 track.mp3']);

  // The search reads titles and artists too, and goes with the state filter.
  await page.fill('#search', 'band');
  await page.selectOption('#filter', 'identified');
  await nextFrame(page);
  assert.deepEqual(await shownRels(page), ['01 track.mp3', '10 track.mp3', '11 track.mp3', '12 track.mp3']);
  await page.selectOption('#filter', 'pending');
  await nextFrame(page);
  assert.deepEqual(await shownRels(page), []);
  assert.equal(await page.textContent('#empty-list'), 'No files match this search and filter.');
  assert.deepEqual(page.errors, []);
});

test('bulk edit of the selection, version suffixes after a preview, Ctrl+Z, and the save writes it', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'bulk');
  makeFolder(music, ['a.mp3', 'b.mp3', 'c.mp3'], 520);
  stack.fake.program(520, match('Something (Remastered 2011)', 'The Beatles', 'Abbey Road - EP'));
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music);
  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 3);
  await page.click(checkbox('a.mp3'));
  await page.click(checkbox('c.mp3'), { modifiers: ['Shift'] });
  await page.click(checkbox('b.mp3'));
  await nextFrame(page);
  assert.equal(await page.getAttribute('#bulk-toggle', 'aria-label'), 'Edit 2 selected');

  // Values for every selected file; empty fields change nothing.
  await page.click('#bulk-toggle');
  await page.fill('#bulk-artist', 'Beatles, The');
  await page.fill('#bulk-year', '1969');
  await page.click('#bulk-apply');
  await nextFrame(page);
  const values = (rel) => page.locator(`.file-row[data-rel="${rel}"]`).evaluate((r) => ['title', 'artist', 'album', 'year'].map((f) => r.querySelector(`.edit[data-field="${f}"]`).value));
  assert.deepEqual(await values('a.mp3'), ['Something (Remastered 2011)', 'Beatles, The', 'Abbey Road - EP', '1969']);
  assert.deepEqual(await values('b.mp3'), ['Something (Remastered 2011)', 'The Beatles', 'Abbey Road - EP', ''], 'not selected');
  assert.equal(await page.textContent('#bulk-message'), 'Artist, Year set for 2 files. Ctrl+Z undoes it.');

  // The suffixes: a preview first, nothing changed until applied.
  await page.click('#suffix-preview');
  assert.deepEqual(await page.locator('#suffix-list li').allTextContents(), [
    'Something (Remastered 2011) → Something', 'Abbey Road - EP → Abbey Road', 'Something (Remastered 2011) → Something', 'Abbey Road - EP → Abbey Road']);
  assert.equal((await values('a.mp3'))[0], 'Something (Remastered 2011)');
  await page.click('#suffix-apply');
  await nextFrame(page);
  assert.deepEqual(await values('c.mp3'), ['Something', 'Beatles, The', 'Abbey Road', '1969']);
  assert.equal(await page.isVisible('#suffix-panel'), false);

  // Ctrl+Z outside a text field: one bulk edit back each time.
  await page.focus(checkbox('a.mp3'));
  await page.keyboard.press('Control+z');
  await nextFrame(page);
  assert.deepEqual(await values('c.mp3'), ['Something (Remastered 2011)', 'Beatles, The', 'Abbey Road - EP', '1969']);
  assert.equal(await page.textContent('#bulk-message'), 'Undone: version suffixes removed for 2 files.');
  await page.click('#suffix-preview');
  await page.click('#suffix-apply');

  // The save writes what the page shows, year included, as another reader reads it.
  await page.click('#save-selected');
  // One song twice, with the same values: both kept, the second numbered.
  await page.waitForSelector('#duplicates[open]');
  await page.click('#duplicates-save');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="saved"]').length === 2);
  const newPath = await page.getAttribute('.file-row[data-rel="a.mp3"]', 'data-path');
  const saved = await page.locator('.file-row[data-rel="a.mp3"] .preview').textContent();
  const { execFileSync } = await import('node:child_process');
  const tags = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', join(music, saved.slice(saved.lastIndexOf('/') + 1))], { encoding: 'utf8' })).format.tags;
  assert.equal(tags.title, 'Something');
  assert.equal(tags.artist, 'Beatles, The');
  assert.equal(tags.album, 'Abbey Road');
  assert.match(tags.date ?? tags.TYER ?? '', /^1969/, JSON.stringify(tags));
  assert.ok(newPath);
  assert.deepEqual(page.errors, []);
});

test('grouped by folder: headers, folding, the album check and its undo, arrows over headers', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'groups');
  makeFolder(music, ['Queen/1 one.mp3', 'Queen/2 two.mp3'], 610);
  makeFolder(music, ['Queen/3 three.mp3'], 710);
  makeFolder(music, ['Queen/4 four.mp3'], 810);
  makeFolder(music, ['Other/x.mp3'], 910);
  stack.fake.program(610, match('One', 'Queen', 'A Night at the Opera'));
  stack.fake.program(710, match('Three', 'Queen', 'Greatest Hits'));
  stack.fake.program(810, match('Four', 'Queen', 'Innuendo'));
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music);
  await page.check('#group-folders');
  await nextFrame(page);
  const header = (folder) => page.locator(`.group-row[data-folder="${folder}"]`);
  const order = () => page.locator('#file-rows > *').evaluateAll((rows) =>
    rows.sort((a, b) => a.getAttribute('aria-rowindex') - b.getAttribute('aria-rowindex')).map((r) => r.dataset.rel ?? `[${r.dataset.folder}]`));
  assert.deepEqual(await order(), ['[Other]', 'Other/x.mp3', '[Queen]', 'Queen/1 one.mp3', 'Queen/2 two.mp3', 'Queen/3 three.mp3', 'Queen/4 four.mp3']);
  assert.equal(await header('Queen').locator('.g-count').textContent(), '4 files');
  assert.equal(await header('Queen').locator('.g-states').textContent(), '4 not identified');
  assert.equal(await header('Queen').locator('.g-check[data-field="album"]').isVisible(), false);

  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 4 && document.querySelector('.file-row[data-state="not-recognised"]'));
  await nextFrame(page);
  assert.equal(await header('Queen').locator('.g-states').textContent(), '4 identified');
  assert.equal(await header('Other').locator('.g-states').textContent(), '1 not recognised');
  assert.equal(await header('Queen').locator('.g-check[data-field="album"] .g-check-text').textContent(), '3 albums among 4 files');

  // The most common album offered, editable; one edit for the folder, undone as one.
  await header('Queen').getByRole('button', { name: 'Use one album for this folder' }).click();
  await page.waitForFunction(() => document.activeElement?.classList.contains('g-album'));
  assert.equal(await header('Queen').locator('.g-album').inputValue(), 'A Night at the Opera');
  await page.keyboard.press('End');
  await page.keyboard.type(' (1975)');
  await header('Queen').getByRole('button', { name: 'Use this album' }).click();
  await nextFrame(page);
  const albums = () => page.locator('.file-row[data-rel^="Queen/"] [data-field="album"]').evaluateAll((inputs) => inputs.map((i) => i.value));
  assert.deepEqual(await albums(), Array(4).fill('A Night at the Opera (1975)'));
  assert.equal(await header('Queen').locator('.g-check[data-field="album"]').isVisible(), false, 'the folder agrees now');
  await page.focus('.file-row[data-rel="Queen/1 one.mp3"] .select');
  await page.keyboard.press('Control+z');
  await nextFrame(page);
  assert.deepEqual(await albums(), ['A Night at the Opera', 'A Night at the Opera', 'Greatest Hits', 'Innuendo']);

  // The arrows go from the last file of one folder to the first of the next.
  await page.focus('.file-row[data-rel="Other/x.mp3"] [data-field="title"]');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.closest('.file-row')?.dataset.rel), 'Queen/1 one.mp3');

  // Folding: the header stays, its files go; Ctrl+A then takes only the files shown.
  await header('Queen').locator('.g-toggle').click();
  await nextFrame(page);
  assert.deepEqual(await order(), ['[Other]', 'Other/x.mp3', '[Queen]']);
  assert.equal(await header('Queen').locator('.g-toggle').getAttribute('aria-expanded'), 'false');
  await page.focus('.file-row[data-rel="Other/x.mp3"] .select');
  await page.keyboard.press('Control+a');
  await nextFrame(page);
  assert.equal(await page.getAttribute('#identify-selected', 'aria-label'), 'Identify 1 selected');
  await header('Queen').locator('.g-toggle').click();
  await page.uncheck('#group-folders');
  await nextFrame(page);
  assert.deepEqual(await order(), ['Other/x.mp3', 'Queen/1 one.mp3', 'Queen/2 two.mp3', 'Queen/3 three.mp3', 'Queen/4 four.mp3']);
  assert.deepEqual(page.errors, []);
});

test('nothing silent: a file gone since the scan, a cover that did not load; popovers', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'silent');
  makeFolder(music, ['gone.mp3', 'song.mp3'], 1010);
  writeFileSync(join(music, 'text.mp3'), 'not a song at all\n'.repeat(200));
  stack.fake.program(1010, match('Song', 'Band', 'Record', `${stack.covers.url('gone')}.missing`));
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music);
  rmSync(join(music, 'gone.mp3'));
  await page.click('#identify-pending');
  // The file that is not audio is told apart when its tags are read, and never sent.
  await page.waitForFunction(() => document.querySelector('.file-row[data-state="failed"]') && document.querySelector('.file-row[data-state="identified"]'));
  const detail = (rel) => page.getAttribute(`.file-row[data-rel="${rel}"] .why`, 'title');
  assert.equal(await page.getAttribute('.file-row[data-rel="text.mp3"]', 'data-state'), 'not-audio');
  assert.equal(await detail('gone.mp3'), 'File not found (it was moved or deleted since the scan)');

  const none = page.locator('.file-row[data-rel="song.mp3"] .cover-none');
  await page.waitForFunction(() => document.querySelector('.file-row[data-rel="song.mp3"] .cover-none.failed'));
  assert.equal(await none.isVisible(), true);
  assert.equal(await none.getAttribute('aria-label'), 'Cover could not be loaded');
  assert.match(await none.getAttribute('title'), /^No cover: http:\/\/127\.0\.0\.1:\d+\/cover\/gone\.jpg\.missing did not answer with an image$/);
  assert.equal(await page.locator('.file-row[data-rel="text.mp3"] .cover-none.failed').count(), 0, 'a file without a cover address is not marked');

  // One popover at a time; Escape and a click outside close them.
  await page.click('#save-options-toggle');
  assert.equal(await page.isVisible('#dest-inplace'), true);
  await page.click('#history-panel > summary');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('history-panel').open, document.getElementById('save-options').open]), [true, false]);
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.getElementById('history-panel').open), false);
  assert.equal(await page.evaluate(() => document.activeElement.closest('details')?.id), 'history-panel', 'the focus goes back to its button');
  await page.click('#save-options-toggle');
  await page.click('#list-title');
  assert.equal(await page.evaluate(() => document.getElementById('save-options').open), false);
  await page.click('#save-options-toggle');
  await page.click('#dest-folder');
  assert.equal(await page.evaluate(() => document.getElementById('save-options').open), true, 'a click inside keeps it open');
  assert.deepEqual(page.errors, []);
});

test('a scan names the files it left out because their names are not UTF-8', { timeout: 60000 }, async () => {
  const music = join(stack.work, 'latin1');
  makeFolder(music, ['ok.mp3'], 1110);
  writeFileSync(Buffer.concat([Buffer.from(`${music}/Caf`), Buffer.from([0xe9]), Buffer.from(' au lait.mp3')]), 'x');
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music);
  assert.equal(await page.isVisible('#scan-note'), true);
  assert.equal(await page.textContent('#scan-note-text'), '1 file or folder was left out: its name is not valid UTF-8 (the bytes shown as � are not). Rename it to scan it.');
  assert.deepEqual(await page.locator('#scan-note-list li').allTextContents(), [`${music}/Caf\uFFFD au lait.mp3 → Caf\u00e9 au lait.mp3 Rename`]);
  assert.deepEqual(await shownRels(page), ['ok.mp3']);
  // A scan of a folder without such names takes the note away.
  makeFolder(join(stack.work, 'utf8'), ['fine.mp3'], 1110);
  await scan(page, join(stack.work, 'utf8'));
  assert.equal(await page.isVisible('#scan-note'), false);
  assert.deepEqual(page.errors, []);
});
