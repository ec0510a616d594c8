// Organising a nested library in the browser: scan, identify, save with a template that makes
// folders into another folder, removing the originals. The target tree is what the rows
// previewed, the emptied source folders are gone, and every song is there once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, readTags, openPage, screenshot } from './support/harness.mjs';

const stack = useStack('organise');

// Every file below `root`, relative to it.
function filesBelow(root) {
  const out = [];
  for (const name of readdirSync(root)) {
    const path = join(root, name);
    if (statSync(path).isDirectory()) out.push(...filesBelow(path).map((p) => join(name, p)));
    else out.push(name);
  }
  return out.sort();
}

// The audio of an MP3 after its ID3v2 tag, hashed: the same song whatever its tag.
function audioHash(path) {
  const bytes = readFileSync(path);
  let start = 0;
  if (bytes.subarray(0, 3).toString('latin1') === 'ID3') {
    start = 10 + ((bytes[6] << 21) | (bytes[7] << 14) | (bytes[8] << 7) | bytes[9]);
  }
  return createHash('sha256').update(bytes.subarray(start)).digest('hex');
}

test('a nested library saved into folders of the template, the originals removed', { timeout: 180000 }, async () => {
  const music = join(stack.work, 'library');
  const out = join(stack.work, 'organised');
  const songs = [
    ['Artist One/Old Album/a.mp3', 330, match('First Song', 'Artist One', 'Album One')],
    ['Artist One/Old Album/CD2/b.mp3', 440, match('Second Song', 'Artist One', 'Album One')],
    ['Loose/c.mp3', 550, match('Third', 'AC/DC', 'Back in Black')],
  ];
  for (const [rel, tone, reply] of songs) {
    makeMp3(join(music, rel), tone);
    stack.fake.program(tone, reply);
  }
  // The track number comes from the file's own tag.
  execFileSync('eyeD3', ['--quiet', '--track', '4', join(music, songs[0][0])], { stdio: 'ignore' });
  const before = songs.map(([rel]) => audioHash(join(music, rel))).sort();

  const page = await openPage(stack.browser.context, stack.server.url);
  await page.evaluate(() =>
    fetch('/api/save-settings', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({
        workflow_mode: 'manual',
        rename_format: '{artist}/{album}/{track} {title}',
        save_dest_type: 'folder',
        snippet_start: 15,
        snippet_duration: 10,
      }),
    }),
  );
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');

  await page.fill('#folder-path', music);
  await page.press('#folder-path', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-rel]').length === 3);
  await page.click('#identify-pending');
  await page.waitForFunction(() => /\(finished\)/.test(document.getElementById('progress-title').textContent), null, { timeout: 60000 });
  const previews = await page.evaluate(() =>
    [...document.querySelectorAll('.file-row[data-rel] .preview')].map((p) => p.textContent).sort(),
  );
  assert.deepEqual(previews, [
    'ACDC/Back in Black/Third.mp3',
    'Artist One/Album One/04 First Song.mp3',
    'Artist One/Album One/Second Song.mp3',
  ]);

  await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.fill('#output-dir', out);
  await page.check('#remove-originals');
  await screenshot(page, 'organise-save-options');
  let question = '';
  page.once('dialog', (dialog) => {
    question = dialog.message();
    dialog.accept();
  });
  await page.click('#save-identified');
  await page.waitForFunction(() => /^Saving .*\(finished\)$/.test(document.getElementById('progress-title').textContent), null, {
    timeout: 60000,
  });
  assert.match(question, /Remove the original of each of the 3 files/);

  assert.deepEqual(filesBelow(out), previews, 'the target tree is what the rows previewed');
  assert.deepEqual(readTags(join(out, 'ACDC/Back in Black/Third.mp3')), {
    title: 'Third',
    artist: 'AC/DC',
    album: 'Back in Black',
    hasCover: false,
  });
  assert.deepEqual(readdirSync(music), [], 'the emptied source folders are gone, the scanned folder stays');
  assert.equal(existsSync(music), true);
  assert.deepEqual(
    filesBelow(out)
      .map((rel) => audioHash(join(out, rel)))
      .sort(),
    before,
    'every song once, whole',
  );
  await page.close();
});
