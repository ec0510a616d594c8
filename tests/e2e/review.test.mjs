// Reviewing a folder as a whole, in Chromium and in WebKitGTK (the window's engine): range
// selection and Ctrl+A under a filter, buttons that say how many files they take, selected rows
// the filter hides counted and cleared, the search box, bulk edits and folder groups; and what
// went wrong said in the page.
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3 } from './support/harness.mjs';
import { inBothEngines } from './support/drivers.mjs';

const stack = useStack('review', { covers: true });

function makeFolder(root, rels, hz = 300) {
  const source = makeMp3(join(stack.work, 'tones', `${hz}.mp3`), hz, 2);
  for (const rel of rels) {
    mkdirSync(dirname(join(root, rel)), { recursive: true });
    copyFileSync(source, join(root, rel));
  }
}

const nextFrame = (d) => d.eval(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
const shownRels = (d) =>
  d.eval(
    (q) =>
      [...document.querySelectorAll(q)]
        .sort((a, b) => a.getAttribute('aria-rowindex') - b.getAttribute('aria-rowindex'))
        .map((r) => r.dataset.rel),
    '#file-rows .file-row',
  );
// Read after the next frame: the rows repaint from the store there.
const selectedRels = async (d) => {
  await nextFrame(d);
  return d.eval(() =>
    [...document.querySelectorAll('#file-rows .file-row')]
      .filter((r) => r.querySelector('.select:checked'))
      .map((r) => r.dataset.rel)
      .sort(),
  );
};
const texts = (d, sel) => d.eval((q) => [...document.querySelectorAll(q)].map((el) => el.textContent), sel);
const checkbox = (rel) => `.file-row[data-rel="${rel}"] .select`;

async function scan(d, folder) {
  await d.fill('#folder-path', folder);
  await d.click('#scan');
  await d.waitFor(() => document.querySelector('.file-row[data-rel]') && !document.getElementById('scan').disabled);
}

inBothEngines(stack, 'range selection, Ctrl+A and the counts under a filter and a search', async (d, engine) => {
  const music = join(stack.work, `range-${engine}`);
  const rels = Array.from({ length: 12 }, (_, i) => `${String(i + 1).padStart(2, '0')} track.mp3`);
  makeFolder(music, rels);
  await scan(d, music);

  // Shift+click selects from the last clicked box to this one, either way.
  await d.click(checkbox('03 track.mp3'));
  await d.click(checkbox('07 track.mp3'), ['Shift']);
  assert.deepEqual(await selectedRels(d), ['03 track.mp3', '04 track.mp3', '05 track.mp3', '06 track.mp3', '07 track.mp3']);
  assert.equal(await d.attr('#identify-selected', 'aria-label'), 'Identify 5 selected');
  assert.equal(await d.text('#identify-selected'), '5 selected');
  await d.click(checkbox('05 track.mp3'));
  await d.click(checkbox('04 track.mp3'), ['Shift']);
  assert.deepEqual(
    await selectedRels(d),
    ['03 track.mp3', '06 track.mp3', '07 track.mp3'],
    'a Shift+click on a cleared box clears the range',
  );

  // The search hides two of the three; the header says so, the button takes only the one shown.
  await d.fill('#search', '  0');
  await d.fill('#search', '06 TRÄCK');
  await nextFrame(d);
  assert.deepEqual(await shownRels(d), ['06 track.mp3'], 'case and accents do not count');
  assert.equal(await d.text('#hidden-selection-text'), '2 selected rows are hidden by the filter');
  assert.equal(await d.visible('#clear-hidden'), true);
  assert.equal(await d.attr('#identify-selected', 'aria-label'), 'Identify 1 selected');
  await d.click('#clear-hidden');
  await nextFrame(d);
  assert.equal(await d.visible('#hidden-selection'), false);
  await d.fill('#search', '');
  await nextFrame(d);
  assert.deepEqual(await selectedRels(d), ['06 track.mp3'], 'the hidden rows were cleared, the shown one kept');

  // Ctrl+A takes the rows shown (a text field keeps its own Ctrl+A).
  await d.fill('#search', '1');
  await nextFrame(d);
  assert.deepEqual(await shownRels(d), ['01 track.mp3', '10 track.mp3', '11 track.mp3', '12 track.mp3']);
  await d.focus(checkbox('01 track.mp3'));
  await d.keys('Control+a');
  await nextFrame(d);
  assert.equal(await d.attr('#identify-selected', 'aria-label'), 'Identify 4 selected');
  assert.equal(await d.text('#hidden-selection-text'), '1 selected row is hidden by the filter');
  await d.focus('#search');
  await d.keys('Control+a');
  await nextFrame(d);
  assert.equal(await d.attr('#identify-selected', 'aria-label'), 'Identify 4 selected');

  // The batch takes exactly the files the button named.
  stack.fake.program(300, match('Tone', 'Band', 'Record'));
  await d.click('#identify-selected');
  await d.waitFor(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 4);
  await d.fill('#search', '');
  await nextFrame(d);
  const identified = await d.eval(() =>
    [...document.querySelectorAll('.file-row[data-state="identified"]')].map((r) => r.dataset.rel).sort(),
  );
  assert.deepEqual(identified, ['01 track.mp3', '10 track.mp3', '11 track.mp3', '12 track.mp3']);

  // The search reads titles and artists too, and goes with the state filter.
  await d.fill('#search', 'band');
  await d.select('#filter', 'identified');
  await nextFrame(d);
  assert.deepEqual(await shownRels(d), ['01 track.mp3', '10 track.mp3', '11 track.mp3', '12 track.mp3']);
  await d.select('#filter', 'pending');
  await nextFrame(d);
  assert.deepEqual(await shownRels(d), []);
  assert.equal(await d.text('#empty-list'), 'No files match this search and filter.');
});

inBothEngines(stack, 'bulk edit of the selection, version suffixes after a preview, Ctrl+Z, and the save writes it', async (d, engine) => {
  const music = join(stack.work, `bulk-${engine}`);
  makeFolder(music, ['a.mp3', 'b.mp3', 'c.mp3'], 520);
  stack.fake.program(520, match('Something (Remastered 2011)', 'The Beatles', 'Abbey Road - EP'));
  await scan(d, music);
  await d.click('#identify-pending');
  await d.waitFor(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 3);
  await d.click(checkbox('a.mp3'));
  await d.click(checkbox('c.mp3'), ['Shift']);
  await d.click(checkbox('b.mp3'));
  await nextFrame(d);
  assert.equal(await d.attr('#bulk-toggle', 'aria-label'), 'Edit 2 selected');

  // Values for every selected file; empty fields change nothing.
  await d.click('#bulk-toggle');
  await d.fill('#bulk-artist', 'Beatles, The');
  await d.fill('#bulk-year', '1969');
  await d.click('#bulk-apply');
  await nextFrame(d);
  const values = (rel) =>
    d.eval(
      (q) => ['title', 'artist', 'album', 'year'].map((f) => document.querySelector(`${q} .edit[data-field="${f}"]`).value),
      `.file-row[data-rel="${rel}"]`,
    );
  assert.deepEqual(await values('a.mp3'), ['Something (Remastered 2011)', 'Beatles, The', 'Abbey Road - EP', '1969']);
  assert.deepEqual(await values('b.mp3'), ['Something (Remastered 2011)', 'The Beatles', 'Abbey Road - EP', ''], 'not selected');
  assert.equal(await d.text('#bulk-message'), 'Artist, Year set for 2 files. Ctrl+Z undoes it.');

  // The suffixes: a preview first, nothing changed until applied.
  await d.click('#suffix-preview');
  assert.deepEqual(await texts(d, '#suffix-list li'), [
    'Something (Remastered 2011) → Something',
    'Abbey Road - EP → Abbey Road',
    'Something (Remastered 2011) → Something',
    'Abbey Road - EP → Abbey Road',
  ]);
  assert.equal((await values('a.mp3'))[0], 'Something (Remastered 2011)');
  await d.click('#suffix-apply');
  await nextFrame(d);
  assert.deepEqual(await values('c.mp3'), ['Something', 'Beatles, The', 'Abbey Road', '1969']);
  assert.equal(await d.visible('#suffix-panel'), false);

  // Ctrl+Z outside a text field: one bulk edit back each time.
  await d.focus(checkbox('a.mp3'));
  await d.keys('Control+z');
  await nextFrame(d);
  assert.deepEqual(await values('c.mp3'), ['Something (Remastered 2011)', 'Beatles, The', 'Abbey Road - EP', '1969']);
  assert.equal(await d.text('#bulk-message'), 'Undone: version suffixes removed for 2 files.');
  await d.click('#suffix-preview');
  await d.click('#suffix-apply');

  // The save writes what the page shows, year included, as another reader reads it.
  await d.click('#save-selected');
  // One song twice, with the same values: both kept, the second numbered.
  await d.waitFor(() => document.querySelector('#duplicates[open]'));
  await d.click('#duplicates-save');
  await d.waitFor(() => document.querySelectorAll('.file-row[data-state="saved"]').length === 2);
  const newPath = await d.attr('.file-row[data-rel="a.mp3"]', 'data-path');
  const saved = await d.text('.file-row[data-rel="a.mp3"] .preview');
  const { execFileSync } = await import('node:child_process');
  const tags = JSON.parse(
    execFileSync(
      'ffprobe',
      ['-v', 'error', '-show_entries', 'format_tags', '-of', 'json', join(music, saved.slice(saved.lastIndexOf('/') + 1))],
      { encoding: 'utf8' },
    ),
  ).format.tags;
  assert.equal(tags.title, 'Something');
  assert.equal(tags.artist, 'Beatles, The');
  assert.equal(tags.album, 'Abbey Road');
  assert.match(tags.date ?? tags.TYER ?? '', /^1969/, JSON.stringify(tags));
  assert.ok(newPath);
});

inBothEngines(stack, 'grouped by folder: headers, folding, the album check and its undo, arrows over headers', async (d, engine) => {
  const music = join(stack.work, `groups-${engine}`);
  makeFolder(music, ['Queen/1 one.mp3', 'Queen/2 two.mp3'], 610);
  makeFolder(music, ['Queen/3 three.mp3'], 710);
  makeFolder(music, ['Queen/4 four.mp3'], 810);
  makeFolder(music, ['Other/x.mp3'], 910);
  stack.fake.program(610, match('One', 'Queen', 'A Night at the Opera'));
  stack.fake.program(710, match('Three', 'Queen', 'Greatest Hits'));
  stack.fake.program(810, match('Four', 'Queen', 'Innuendo'));
  await scan(d, music);
  await d.check('#group-folders');
  await nextFrame(d);
  const header = (folder) => `.group-row[data-folder="${folder}"]`;
  const album = `${header('Queen')} .g-check[data-field="album"]`;
  const order = () =>
    d.eval(() =>
      [...document.querySelectorAll('#file-rows > *')]
        .sort((a, b) => a.getAttribute('aria-rowindex') - b.getAttribute('aria-rowindex'))
        .map((r) => r.dataset.rel ?? `[${r.dataset.folder}]`),
    );
  assert.deepEqual(await order(), [
    '[Other]',
    'Other/x.mp3',
    '[Queen]',
    'Queen/1 one.mp3',
    'Queen/2 two.mp3',
    'Queen/3 three.mp3',
    'Queen/4 four.mp3',
  ]);
  assert.equal(await d.text(`${header('Queen')} .g-count`), '4 files');
  assert.equal(await d.text(`${header('Queen')} .g-states`), '4 not identified');
  assert.equal(await d.visible(album), false);

  await d.click('#identify-pending');
  await d.waitFor(
    () =>
      document.querySelectorAll('.file-row[data-state="identified"]').length === 4 &&
      document.querySelector('.file-row[data-state="not_recognised"]'),
  );
  await nextFrame(d);
  assert.equal(await d.text(`${header('Queen')} .g-states`), '4 identified');
  assert.equal(await d.text(`${header('Other')} .g-states`), '1 not recognised');
  assert.equal(await d.text(`${album} .g-check-text`), '3 albums among 4 files');

  // The most common album offered, editable; one edit for the folder, undone as one.
  assert.equal(await d.text(`${album} .g-one`), 'Use one album for this folder');
  await d.click(`${album} .g-one`);
  await d.waitFor(() => document.activeElement?.classList.contains('g-album'));
  assert.equal(await d.value(`${album} .g-album`), 'A Night at the Opera');
  await d.keys('End');
  await d.type(' (1975)');
  assert.equal(await d.text(`${album} .g-apply`), 'Use this album');
  await d.click(`${album} .g-apply`);
  await nextFrame(d);
  const albums = () =>
    d.eval(() => [...document.querySelectorAll('.file-row[data-rel^="Queen/"] [data-field="album"]')].map((i) => i.value));
  assert.deepEqual(await albums(), Array(4).fill('A Night at the Opera (1975)'));
  assert.equal(await d.visible(album), false, 'the folder agrees now');
  await d.focus('.file-row[data-rel="Queen/1 one.mp3"] .select');
  await d.keys('Control+z');
  await nextFrame(d);
  assert.deepEqual(await albums(), ['A Night at the Opera', 'A Night at the Opera', 'Greatest Hits', 'Innuendo']);

  // The arrows go from the last file of one folder to the first of the next.
  await d.focus('.file-row[data-rel="Other/x.mp3"] [data-field="title"]');
  await d.keys('ArrowDown');
  assert.equal(await d.eval(() => document.activeElement.closest('.file-row')?.dataset.rel), 'Queen/1 one.mp3');

  // Folding: the header stays, its files go; Ctrl+A then takes only the files shown.
  await d.click(`${header('Queen')} .g-toggle`);
  await nextFrame(d);
  assert.deepEqual(await order(), ['[Other]', 'Other/x.mp3', '[Queen]']);
  assert.equal(await d.attr(`${header('Queen')} .g-toggle`, 'aria-expanded'), 'false');
  await d.focus('.file-row[data-rel="Other/x.mp3"] .select');
  await d.keys('Control+a');
  await nextFrame(d);
  assert.equal(await d.attr('#identify-selected', 'aria-label'), 'Identify 1 selected');
  await d.click(`${header('Queen')} .g-toggle`);
  await d.uncheck('#group-folders');
  await nextFrame(d);
  assert.deepEqual(await order(), ['Other/x.mp3', 'Queen/1 one.mp3', 'Queen/2 two.mp3', 'Queen/3 three.mp3', 'Queen/4 four.mp3']);
});

inBothEngines(stack, 'nothing silent: a file gone since the scan, a cover that did not load; popovers', async (d, engine) => {
  const music = join(stack.work, `silent-${engine}`);
  makeFolder(music, ['gone.mp3', 'song.mp3'], 1010);
  writeFileSync(join(music, 'text.mp3'), 'not a song at all\n'.repeat(200));
  stack.fake.program(1010, match('Song', 'Band', 'Record', `${stack.covers.url('gone')}.missing`));
  await scan(d, music);
  rmSync(join(music, 'gone.mp3'));
  await d.click('#identify-pending');
  // The file that is not audio is told apart when its tags are read (which may end after the
  // others are identified), and never sent.
  await d.waitFor(
    () =>
      document.querySelector('.file-row[data-state="failed"]') &&
      document.querySelector('.file-row[data-state="identified"]') &&
      document.querySelector('.file-row[data-rel="text.mp3"]:not([data-state="pending"])'),
  );
  const detail = (rel) => d.attr(`.file-row[data-rel="${rel}"] .why`, 'title');
  assert.equal(await d.attr('.file-row[data-rel="text.mp3"]', 'data-state'), 'not-audio');
  assert.equal(await detail('gone.mp3'), 'File not found (it was moved or deleted since the scan)');

  const none = '.file-row[data-rel="song.mp3"] .cover-none';
  await d.waitFor(() => document.querySelector('.file-row[data-rel="song.mp3"] .cover-none.failed'));
  assert.equal(await d.visible(none), true);
  assert.equal(await d.attr(none, 'aria-label'), 'Cover could not be loaded');
  assert.match(
    await d.attr(none, 'title'),
    /^No cover: http:\/\/127\.0\.0\.1:\d+\/cover\/gone\.jpg\.missing did not answer with an image$/,
  );
  assert.equal(
    await d.eval(() => document.querySelectorAll('.file-row[data-rel="text.mp3"] .cover-none.failed').length),
    0,
    'a file without a cover address is not marked',
  );

  // One popover at a time; Escape and a click outside close them.
  await d.click('#save-options-toggle');
  assert.equal(await d.visible('#dest-inplace'), true);
  await d.click('#history-panel > summary');
  assert.deepEqual(await d.eval(() => [document.getElementById('history-panel').open, document.getElementById('save-options').open]), [
    true,
    false,
  ]);
  await d.keys('Escape');
  assert.equal(await d.eval(() => document.getElementById('history-panel').open), false);
  assert.equal(await d.eval(() => document.activeElement.closest('details')?.id), 'history-panel', 'the focus goes back to its button');
  await d.click('#save-options-toggle');
  await d.click('#list-title');
  assert.equal(await d.eval(() => document.getElementById('save-options').open), false);
  await d.click('#save-options-toggle');
  await d.click('#dest-folder');
  assert.equal(await d.eval(() => document.getElementById('save-options').open), true, 'a click inside keeps it open');
});

inBothEngines(stack, 'a scan names the files it left out because their names are not UTF-8', async (d, engine) => {
  const music = join(stack.work, `latin1-${engine}`);
  makeFolder(music, ['ok.mp3'], 1110);
  writeFileSync(Buffer.concat([Buffer.from(`${music}/Caf`), Buffer.from([0xe9]), Buffer.from(' au lait.mp3')]), 'x');
  await scan(d, music);
  assert.equal(await d.visible('#scan-note'), true);
  assert.equal(
    await d.text('#scan-note-text'),
    '1 file or folder was left out: its name is not valid UTF-8 (the bytes shown as � are not). Rename it to scan it.',
  );
  assert.deepEqual(await texts(d, '#scan-note-list li'), [`${music}/Caf\uFFFD au lait.mp3 → Caf\u00e9 au lait.mp3 Rename`]);
  assert.deepEqual(await shownRels(d), ['ok.mp3']);
  // A scan of a folder without such names takes the note away.
  makeFolder(join(stack.work, `utf8-${engine}`), ['fine.mp3'], 1110);
  await scan(d, join(stack.work, `utf8-${engine}`));
  assert.equal(await d.visible('#scan-note'), false);
});
