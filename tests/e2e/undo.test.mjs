// Undo from the history panel: a batch saved into another folder with the originals removed
// (to the server's own Trash), undone with one click, leaves the scanned folder byte for byte
// as it was and the target folder empty; the entry then says it was undone and offers no Undo.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage } from './support/harness.mjs';

const stack = useStack('undo', { serverEnv: (work) => ({ XDG_DATA_HOME: join(work, 'home', '.local', 'share') }) });

function hashes(folder) {
  const out = {};
  for (const name of readdirSync(folder))
    out[name] = createHash('sha256')
      .update(readFileSync(join(folder, name)))
      .digest('hex');
  return out;
}

test('a batch saved with its originals removed is undone from the history', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'music');
  const out = join(stack.work, 'out');
  makeMp3(join(music, 'one.mp3'), 440);
  makeMp3(join(music, 'two.mp3'), 660);
  stack.fake.program(440, match('First', 'Artist', 'LP'));
  stack.fake.program(660, match('Second', 'Artist', 'LP'));
  const before = hashes(music);

  const page = await openPage(stack.browser.context, stack.server.url);
  await page.fill('#folder-path', music);
  await page.press('#folder-path', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-rel]').length === 2);
  await page.click('#identify-pending');
  await page.waitForFunction(() => [...document.querySelectorAll('.file-row[data-rel]')].every((r) => r.dataset.state === 'identified'));

  await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.fill('#output-dir', out);
  await page.check('#remove-originals');
  page.once('dialog', (d) => d.accept());
  await page.click('#save-identified');
  await page.waitForFunction(() => [...document.querySelectorAll('.file-row[data-rel]')].every((r) => r.dataset.state === 'saved'));
  assert.deepEqual(readdirSync(out).sort(), ['Artist - First.mp3', 'Artist - Second.mp3']);
  assert.deepEqual(readdirSync(music), []);

  await page.click('#history-panel summary');
  // One entry for the batch, with one Undo.
  await page.waitForFunction(() => document.querySelectorAll('#history-list > li').length === 1);
  assert.equal(await page.locator('#history-list button.undo').count(), 1);
  await page.click('#history-list button.undo');
  await page.waitForFunction(
    () =>
      /undone/.test(document.getElementById('history-list').textContent) &&
      document.querySelectorAll('#history-list button.undo').length === 0,
  );

  assert.deepEqual(hashes(music), before, 'the originals are back, byte for byte');
  assert.deepEqual(readdirSync(out), []);
  const trash = join(stack.work, 'home', '.local', 'share', 'Trash');
  if (existsSync(join(trash, 'files'))) {
    for (const name of readdirSync(join(trash, 'files'))) assert.ok(!['one.mp3', 'two.mp3'].includes(name), `${name} still in the Trash`);
  }
});
