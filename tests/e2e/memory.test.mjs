// The library memory in the page: values from the file and the Tagged state, identifying all
// but tagged files, saving a tagged file as it is, a batch killed with SIGKILL and resumed
// after a restart, the history panel with its CSV, and the note shown without memory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { match, NO_MATCH } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage, startServer, readTags, screenshot, identifiesOf } from './support/harness.mjs';

const stack = useStack('memory');

const stateOf = (page, rel) => page.locator(`.file-row[data-rel="${rel}"]`).getAttribute('data-state');
const waitForState = (page, rel, state) =>
  page.waitForFunction(([r, s]) => document.querySelector(`.file-row[data-rel="${r}"]`)?.dataset.state === s, [rel, state]);

async function scan(page, folder, count) {
  await page.fill('#folder-path', folder);
  await page.press('#folder-path', 'Enter');
  await page.waitForFunction((n) => document.querySelectorAll('.file-row[data-rel]').length === n, count);
}

// ffmpeg writes the tag; the page must read it back through the service.
function tagged(path, frequency, title, artist) {
  const plain = `${path}.plain.mp3`;
  makeMp3(plain, frequency);
  execFileSync('ffmpeg', [
    '-v',
    'error',
    '-y',
    '-i',
    plain,
    '-c',
    'copy',
    '-id3v2_version',
    '3',
    '-metadata',
    `title=${title}`,
    '-metadata',
    `artist=${artist}`,
    path,
  ]);
  rmSync(plain);
  return path;
}

test('a tagged file shows its own values, is skipped unless asked, and saves as it is', async () => {
  const music = join(stack.work, 'tagged');
  tagged(join(music, 'has-tags.mp3'), 1000, 'Own Title', 'Own Artist');
  makeMp3(join(music, 'plain.mp3'), 1250);
  stack.fake.program(1000, match('Matched', 'Matcher', 'LP'));
  stack.fake.program(1250, match('Plain Song', 'Plain Artist', 'LP'));
  const page = await openPage(stack.browser.context, stack.server.url);
  const sent = identifiesOf(page);
  await scan(page, music, 2);
  await waitForState(page, 'has-tags.mp3', 'tagged');
  const row = page.locator('.file-row[data-rel="has-tags.mp3"]');
  assert.equal(await row.locator('.badge').textContent(), 'Tagged');
  assert.equal(await row.locator('input[data-field="title"]').inputValue(), 'Own Title');
  assert.equal(await row.locator('input[data-field="artist"]').inputValue(), 'Own Artist');
  assert.equal(await row.locator('.from-file').isVisible(), true);
  assert.equal(await stateOf(page, 'plain.mp3'), 'pending');
  assert.equal(await page.locator('.file-row[data-rel="plain.mp3"] .from-file').isVisible(), false, 'a file without tags gives no values');

  await page.click('#identify-pending');
  await waitForState(page, 'plain.mp3', 'identified');
  assert.deepEqual(sent, [join(music, 'plain.mp3')]);
  assert.equal(await stateOf(page, 'has-tags.mp3'), 'tagged');

  // Saving without identifying renames the file from its own tags.
  await row.locator('button.save').click();
  await waitForState(page, 'has-tags.mp3', 'saved');
  assert.deepEqual(readTags(join(music, 'Own Artist - Own Title.mp3')).title, 'Own Title');
  await page.click('#history-panel summary');
  await page.waitForFunction(() => document.querySelectorAll('#history-list li').length === 1);
  const entry = await page.locator('#history-list li').textContent();
  assert.match(entry, new RegExp(`${join(music, 'has-tags.mp3')} → ${join(music, 'Own Artist - Own Title.mp3')}`));
  assert.match(entry, /original kept/);
  await page.setViewportSize({ width: 800, height: 600 });
  await screenshot(page, 'history-800x600');
  await page.setViewportSize({ width: 1000, height: 800 });
  const csv = await page.evaluate(async () => (await fetch(document.getElementById('history-csv').href)).text());
  assert.match(csv, /^time,source,new_path,target_folder,original_deleted,title,artist,album\r\n/);
  assert.ok(csv.includes(`,${join(music, 'has-tags.mp3')},${join(music, 'Own Artist - Own Title.mp3')},${music},no,Own Title,Own Artist,`));
  await page.click('#history-panel summary'); // closed again

  // With the box ticked, a tagged file is identified too.
  tagged(join(music, 'also-tagged.mp3'), 1550, 'Old', 'Tags');
  stack.fake.program(1550, match('New Song', 'New Artist', 'LP'));
  await scan(page, music, 4);
  await waitForState(page, 'also-tagged.mp3', 'tagged');
  sent.length = 0;
  await page.check('#include-tagged');
  await page.click('#identify-pending');
  await waitForState(page, 'also-tagged.mp3', 'identified');
  assert.ok(sent.includes(join(music, 'also-tagged.mp3')));
  assert.equal(await page.locator('.file-row[data-rel="also-tagged.mp3"] input[data-field="title"]').inputValue(), 'New Song');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a batch killed with SIGKILL goes on where it stopped after a restart', async () => {
  const home = join(stack.work, 'kill-home');
  const music = join(stack.work, 'kill');
  const tones = [400, 440, 490, 540]; // more than the fake's 2 % apart
  tones.forEach((t, i) => {
    makeMp3(join(music, `t${i}.mp3`), t);
    stack.fake.program(t, match(`Song ${i}`, 'Kill Artist', 'LP'));
  });
  let server = await startServer({ recognitionUrl: stack.fake.url, home });
  let page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 4);
  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identified"]').length >= 2);
  process.kill(server.pid, 'SIGKILL');
  const identified = await page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('.file-row[data-state="identified"]')].map((r) => [
        r.dataset.rel,
        r.querySelector('input[data-field="title"]').value,
      ]),
    ),
  );
  await page.close(); // a killed server has nothing left to stop

  server = await startServer({ recognitionUrl: stack.fake.url, home });
  page = await openPage(stack.browser.context, server.url);
  const sent = identifiesOf(page);
  await scan(page, music, 4);
  for (const [rel, title] of Object.entries(identified)) {
    await waitForState(page, rel, 'identified');
    assert.equal(await page.locator(`.file-row[data-rel="${rel}"] input[data-field="title"]`).inputValue(), title);
  }
  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 4);
  // Only what was not identified before the kill is sent again.
  for (const rel of Object.keys(identified)) assert.ok(!sent.includes(join(music, rel)), rel);
  assert.equal(sent.length, 4 - Object.keys(identified).length);
  await page.close();
  await server.stop();
});

test('after a restart a rescan shows each file as it was left, and the copy Tunvera tagged carries its tags', async () => {
  const home = join(stack.work, 'left-home');
  const music = join(stack.work, 'left');
  const tones = { id: 610, edit: 665, none: 725, save: 790 };
  for (const [name, hz] of Object.entries(tones)) makeMp3(join(music, `${name}.mp3`), hz);
  stack.fake.program(tones.id, match('Kept', 'Left Artist', 'LP'));
  stack.fake.program(tones.edit, match('Wrong Title', 'Left Artist', 'LP'));
  stack.fake.program(tones.none, NO_MATCH);
  stack.fake.program(tones.save, match('Saved Song', 'Saver', 'Saved LP'));
  let server = await startServer({ recognitionUrl: stack.fake.url, home });
  let page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 4);
  await page.click('#identify-pending');
  await waitForState(page, 'none.mp3', 'not_recognised');
  for (const rel of ['id.mp3', 'edit.mp3', 'save.mp3']) await waitForState(page, rel, 'identified');
  const stored = page.waitForResponse((r) => r.url().endsWith('/api/library-edit'));
  await page.fill('.file-row[data-rel="edit.mp3"] input[data-field="title"]', 'Right Title');
  await page.press('.file-row[data-rel="edit.mp3"] input[data-field="title"]', 'Tab');
  assert.deepEqual(await (await stored).json(), { success: true });
  await page.locator('.file-row[data-rel="save.mp3"] button.save').click();
  await waitForState(page, 'save.mp3', 'saved');
  await page.close();
  await server.stop();

  server = await startServer({ recognitionUrl: stack.fake.url, home });
  page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 5);
  const copy = 'Saver - Saved Song.mp3';
  await waitForState(page, copy, 'tagged');
  const field = (rel, f) => page.locator(`.file-row[data-rel="${rel}"] input[data-field="${f}"]`).inputValue();
  assert.equal(await stateOf(page, 'id.mp3'), 'identified');
  assert.equal(await field('id.mp3', 'title'), 'Kept');
  assert.equal(await stateOf(page, 'edit.mp3'), 'identified');
  assert.equal(await field('edit.mp3', 'title'), 'Right Title');
  assert.equal(await stateOf(page, 'none.mp3'), 'not_recognised');
  assert.equal(await stateOf(page, 'save.mp3'), 'saved');
  assert.equal(await page.locator('.file-row[data-rel="save.mp3"] .preview').textContent(), join(music, copy));
  // What the save route wrote into the copy, read back from the file.
  assert.deepEqual(
    [await field(copy, 'title'), await field(copy, 'artist'), await field(copy, 'album')],
    ['Saved Song', 'Saver', 'Saved LP'],
  );
  assert.equal(await page.locator(`.file-row[data-rel="${copy}"] .from-file`).isVisible(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
  await server.stop();
});

test('without memory, or with a damaged one set aside, the page says so and works on', async () => {
  const cases = [
    {
      name: 'unopenable',
      // A folder where the database file should be: it cannot be opened at all.
      spoil: (db) => mkdirSync(db, { recursive: true }),
      note: /^No library memory: .*Results are not kept after closing\.$/,
      kept: false,
    },
    {
      name: 'damaged',
      spoil: (db) => {
        mkdirSync(join(db, '..'), { recursive: true });
        writeFileSync(db, 'Z'.repeat(20000));
      },
      note: /^The library database was damaged; it was set aside as library\.sqlite3\.broken-\S+ and a new one was started\.$/,
      kept: true,
    },
  ];
  for (const [i, c] of cases.entries()) {
    const home = join(stack.work, `bad-db-${c.name}`);
    const db = join(home, '.local', 'share', 'Tunvera', 'library.sqlite3');
    c.spoil(db);
    const music = join(stack.work, `bad-db-music-${c.name}`);
    const tone = 1900 + 100 * i;
    makeMp3(join(music, 'a.mp3'), tone);
    stack.fake.program(tone, match('Still Works', 'Artist', 'LP'));
    const server = await startServer({ recognitionUrl: stack.fake.url, home });
    const page = await openPage(stack.browser.context, server.url);
    await page.waitForFunction(() => !document.getElementById('library-note').hidden);
    assert.match(await page.locator('#library-note').textContent(), c.note, c.name);
    if (c.kept) assert.equal(dirname(await page.getAttribute('#library-note', 'title')), dirname(db), 'the whole path is at hand');
    await scan(page, music, 1);
    await page.click('#identify-pending');
    await waitForState(page, 'a.mp3', 'identified');
    await page.setViewportSize({ width: 800, height: 600 });
    await screenshot(page, `library-note-${c.name}-800x600`);
    await page.close();

    // What the page shows after a restart on the same database.
    await server.stop();
    const again = await startServer({ recognitionUrl: stack.fake.url, home });
    const second = await openPage(stack.browser.context, again.url);
    await scan(second, music, 1);
    if (c.kept) await waitForState(second, 'a.mp3', 'identified');
    else {
      await second.waitForLoadState('networkidle'); // the records asked after the scan have come
      assert.equal(await stateOf(second, 'a.mp3'), 'pending', c.name);
    }
    assert.equal(await second.locator('#library-note').isVisible(), !c.kept, `${c.name}: the note after a restart`);
    if (c.kept) assert.equal(readdirSync(join(db, '..')).filter((n) => n.startsWith('library.sqlite3.broken-')).length, 1);
    await second.close();
    await again.stop();
  }
});

test('year and genre set in bulk are kept by the memory after a restart, and an undo forgets them', { timeout: 120000 }, async () => {
  const home = join(stack.work, 'bulk-home');
  const music = join(stack.work, 'bulk-kept');
  for (const [name, hz] of [
    ['a', 2510],
    ['b', 2650],
    ['c', 2800],
  ])
    makeMp3(join(music, `${name}.mp3`), hz);
  stack.fake.program(2510, match('A', 'Band', 'LP', '', { year: '2001', genre: 'Pop' }));
  stack.fake.program(2650, match('B', 'Band', 'LP', '', { year: '2001', genre: 'Pop' }));
  stack.fake.program(2800, match('C', 'Band', 'LP', '', { year: '2001', genre: 'Pop' }));
  let server = await startServer({ recognitionUrl: stack.fake.url, home });
  let page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 3);
  await page.click('#identify-pending');
  for (const rel of ['a.mp3', 'b.mp3', 'c.mp3']) await waitForState(page, rel, 'identified');
  const extras = (rel) =>
    page
      .locator(`.file-row[data-rel="${rel}"]`)
      .evaluate((r) => ['year', 'genre'].map((f) => r.querySelector(`input[data-field="${f}"]`).value).join(' · '));
  assert.equal(await extras('a.mp3'), '2001 · Pop');
  const edits = () => page.waitForResponse((r) => r.url().endsWith('/api/library-edit'));

  // a and b get a year and a genre; c gets them too, then the undo takes c's back.
  for (const [rels, year, genre] of [
    [['a.mp3', 'b.mp3'], '1975', 'Rock'],
    [['c.mp3'], '1999', 'Jazz'],
  ]) {
    await page.evaluate(() => document.querySelectorAll('.file-row .select:checked').forEach((box) => box.click()));
    for (const rel of rels) await page.click(`.file-row[data-rel="${rel}"] .select`);
    if (!(await page.isVisible('#bulk-year'))) await page.click('#bulk-toggle');
    await page.fill('#bulk-year', year);
    await page.fill('#bulk-genre', genre);
    const stored = Promise.all(rels.map(edits));
    await page.click('#bulk-apply');
    await stored;
  }
  const undone = edits();
  await page.focus('.file-row[data-rel="a.mp3"] .select');
  await page.keyboard.press('Control+z');
  await undone;
  assert.deepEqual([await extras('a.mp3'), await extras('c.mp3')], ['1975 · Rock', '2001 · Pop']);
  assert.deepEqual(page.errors, []);
  await page.close();
  await server.stop();

  server = await startServer({ recognitionUrl: stack.fake.url, home });
  page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 3);
  await waitForState(page, 'a.mp3', 'identified');
  await page.waitForFunction(() => document.querySelector('.file-row[data-rel="b.mp3"] input[data-field="year"]').value !== '');
  assert.deepEqual([await extras('a.mp3'), await extras('b.mp3'), await extras('c.mp3')], ['1975 · Rock', '1975 · Rock', '2001 · Pop']);
  // The save writes what the memory kept.
  await page.click('.file-row[data-rel="a.mp3"] button.save');
  await waitForState(page, 'a.mp3', 'saved');
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'format_tags=date,genre', '-of', 'json', join(music, 'Band - A.mp3')],
    { encoding: 'utf8' },
  );
  const tags = JSON.parse(out).format.tags;
  assert.deepEqual([tags.date, tags.genre], ['1975', 'Rock']);
  assert.deepEqual(page.errors, []);
  await page.close();
  await server.stop();
});
