// Settings made in the panel are stored by the service and come back after a reload; the
// automatic workflow saves each file as soon as it is identified.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, readTags, openPage, screenshot, batchesOf } from './support/harness.mjs';

const stack = useStack('settings');

test('settings survive a reload, and the automatic workflow saves without a click', { timeout: 120000 }, async () => {
  const page = await openPage(stack.browser.context, stack.server.url);
  await page.click('#open-settings');
  await page.fill('#rename-format', '');
  await page.click('button[data-insert="{album}"]');
  await page.keyboard.type(' - ');
  await page.click('button[data-insert="{title}"]');
  assert.equal(await page.inputValue('#rename-format'), '{album} - {title}');
  assert.equal(await page.textContent('#format-example'), 'Power Corruption  Lies - Blue Monday.mp3');

  // Clip values are whole seconds; anything else is refused in the page.
  await page.fill('#snippet-start', '2.5');
  await page.click('#settings-save');
  assert.match(await page.textContent('#settings-message'), /whole number/);
  assert.equal(await page.locator('#settings').getAttribute('open'), '');

  await page.fill('#snippet-start', '20');
  await page.fill('#snippet-duration', '8');
  await page.check('input[name="workflow"][value="auto"]');
  await page.check('input[name="settings-dest"][value="folder"]');
  await screenshot(page, 'settings-1000x800');
  await page.press('#snippet-duration', 'Enter');
  await page.waitForFunction(() => !document.getElementById('settings').open);

  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  assert.deepEqual(await page.evaluate(() => fetch('/api/config').then((r) => r.json())), {
    workflow_mode: 'auto',
    rename_format: '{album} - {title}',
    save_dest_type: 'folder',
    snippet_start: 20,
    snippet_duration: 8,
  });
  assert.equal(await page.isChecked('#dest-folder'), true);
  await page.click('#open-settings');
  assert.equal(await page.inputValue('#rename-format'), '{album} - {title}');
  assert.equal(await page.inputValue('#snippet-start'), '20');
  assert.equal(await page.inputValue('#snippet-duration'), '8');
  assert.equal(await page.isChecked('input[name="workflow"][value="auto"]'), true);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.getElementById('settings').open);

  // Automatic workflow: identified, then saved into the remembered folder, no click on Save.
  const music = join(stack.work, 'music');
  const out = join(stack.work, 'auto-out');
  const source = makeMp3(join(music, 'auto.mp3'), 500);
  stack.fake.program(500, match('Auto Song', 'Auto Band', 'Auto Album'));
  await page.click('#save-options-toggle');
  await page.fill('#output-dir', out);
  await page.reload(); // the target folder is remembered by the page
  await page.waitForSelector('body[data-ready="true"]');
  assert.equal(await page.inputValue('#output-dir'), out);
  const started = batchesOf(page);
  await page.fill('#folder-path', music);
  await page.click('#scan');
  await page.waitForSelector('.file-row[data-rel]');
  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelector('.file-row[data-rel="auto.mp3"]')?.dataset.state === 'saved');
  assert.deepEqual(
    started.map((b) => [b.kind, b.options.start_seconds, b.options.duration_seconds, b.options.save.output_dir, b.options.save.format_str]),
    [['identify_and_save', 20, 8, out, '{album} - {title}']],
  );
  assert.deepEqual(readdirSync(out), ['Auto Album - Auto Song.mp3']);
  assert.deepEqual(readTags(join(out, 'Auto Album - Auto Song.mp3')), {
    title: 'Auto Song',
    artist: 'Auto Band',
    album: 'Auto Album',
    hasCover: false,
  });
  assert.equal(existsSync(source), true, 'without "Delete originals" the source stays');
  assert.deepEqual(page.errors, []);
  await page.close();
});
