// Both Choose… buttons (the music folder, the target folder of saves) fill their field from the
// folder dialog and remember it; a cancelled dialog changes nothing, a failed one says so. The
// dialog is a `zenity` on the server's PATH that answers what the test wrote for it: headless
// runs have no screen for the real one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { useStack, openPage, startServer } from './support/harness.mjs';

const stack = useStack('chooser', {
  serverEnv: (work) => {
    const bin = join(work, 'bin');
    mkdirSync(bin);
    // Prints the answer file and succeeds, or fails as a cancelled dialog does without one.
    writeFileSync(join(bin, 'zenity'), `#!/bin/sh\n[ -f "${bin}/answer" ] || exit 1\ncat "${bin}/answer"\n`);
    chmodSync(join(bin, 'zenity'), 0o755);
    return { PATH: `${bin}:${process.env.PATH}`, DISPLAY: ':99' };
  },
});

const answer = (text) => {
  const file = join(stack.work, 'bin', 'answer');
  if (text === null) rmSync(file, { force: true });
  else writeFileSync(file, text);
};

// [chooser button, its field, what else shows the folder chosen]
const CHOOSERS = [
  ['#choose-folder', '#folder-path', null],
  ['#choose-output', '#output-dir', '#dest-summary-text'],
];

// The target folder's chooser is inside the save options, which close on a click elsewhere.
async function choose(page, button) {
  if (button === '#choose-output' && !(await page.locator('#save-options').evaluate((d) => d.open)))
    await page.click('#save-options-toggle');
  await page.click(button);
}

test('the folder choosers fill their field, and say when the dialog fails', { timeout: 120000 }, async () => {
  const page = await openPage(stack.browser.context, stack.server.url);
  await page.click('#save-options-toggle');
  await page.check('#dest-folder');
  await page.click('#save-options-toggle');
  for (const [button, field, shown] of CHOOSERS) {
    const folder = join(stack.work, `chosen for ${field.slice(1)}`);
    answer(`${folder}\n`);
    await choose(page, button);
    await page.waitForFunction(([f, v]) => document.querySelector(f).value === v, [field, folder]);
    if (shown) assert.equal(await page.textContent(shown), `into ${folder}`);

    answer(null); // cancelled
    await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/select-folder')), choose(page, button)]);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    assert.equal(await page.inputValue(field), folder, `${button}: a cancel keeps the folder`);
    assert.equal(await page.textContent('#folder-message'), '');

    answer(Buffer.from([0x2f, 0xff, 0xfe, 0x0a])); // not UTF-8: the service refuses it
    await choose(page, button);
    await page.waitForFunction(() => document.getElementById('folder-message').textContent !== '');
    assert.match(await page.textContent('#folder-message'), /^The folder dialog failed: .+\. Type the folder's path instead\.$/);
    assert.equal(await page.inputValue(field), folder, `${button}: a failure keeps the folder`);
    await page.evaluate(() => (document.getElementById('folder-message').textContent = ''));
  }

  // Both folders are remembered by the page.
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  for (const [, field] of CHOOSERS) assert.equal(await page.inputValue(field), join(stack.work, `chosen for ${field.slice(1)}`));
  assert.deepEqual(page.errors, []);
});

test('without a display or without zenity, Choose… says why nothing opens', { timeout: 60000 }, async () => {
  const empty = join(stack.work, 'empty-bin');
  mkdirSync(empty, { recursive: true });
  for (const [what, env, expected] of [
    [
      'no display',
      { PATH: `${join(stack.work, 'bin')}:${process.env.PATH}`, DISPLAY: '', WAYLAND_DISPLAY: '' },
      'The folder dialog failed: there is no display to show it on (neither DISPLAY nor WAYLAND_DISPLAY is set). ' +
        "Type the folder's path instead.",
    ],
    [
      'no zenity',
      { PATH: empty, DISPLAY: ':99' },
      /^The folder dialog failed: zenity could not be started \(.+\)\. Type the folder's path instead\.$/,
    ],
  ]) {
    const server = await startServer({ recognitionUrl: stack.fake.url, home: join(stack.work, `home-${what.replace(' ', '-')}`), env });
    try {
      const page = await openPage(stack.browser.context, server.url);
      await page.click('#choose-folder');
      await page.waitForFunction(() => document.getElementById('folder-message').textContent !== '');
      const message = await page.textContent('#folder-message');
      if (typeof expected === 'string') assert.equal(message, expected, what);
      else assert.match(message, expected, what);
      await page.close();
    } finally {
      await server.stop();
    }
  }
});
