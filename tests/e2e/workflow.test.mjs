// The whole road in the browser: scan a folder, identify everything, correct a title, save
// into another folder with the originals deleted, and check the files on disk. The road is
// walked in Chromium and in WebKitGTK, the engine of the application's window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { match, NO_MATCH, rateLimit } from './support/fake-recognition.mjs';
import { useStack, makeMp3, readTags, openPage, screenshot, startServer } from './support/harness.mjs';
import { chromiumDriver, startWebKit, webkitAvailable } from './support/drivers.mjs';

const stack = useStack('workflow', { covers: true });

const row = (page, rel) => page.locator(`.file-row[data-rel="${rel}"]`);
const waitForState = (page, rel, state) =>
  page.waitForFunction(([r, s]) => document.querySelector(`.file-row[data-rel="${r}"]`)?.dataset.state === s, [rel, state]);
const batchEnded = () => /\((finished|cancelled)\)/.test(document.getElementById('progress-title').textContent);
const sel = (rel, inner = '') => `.file-row[data-rel="${rel}"] ${inner}`.trim();

// What does not fit the window: sideways scrolling, or parts of a bar drawn over each other
// (a label shrunk below its text runs into its neighbour). Empty when everything fits.
const layoutFaults = () => {
  const faults = [];
  if (document.documentElement.scrollWidth > window.innerWidth) faults.push(`page ${document.documentElement.scrollWidth} px wide`);
  for (const bar of document.querySelectorAll('.toolbar, .folder, .actions, .list-head')) {
    const parts = [...bar.children].filter((c) => c.getClientRects().length > 0 && !c.classList.contains('visually-hidden'));
    const end = bar.getBoundingClientRect().right - parseFloat(getComputedStyle(bar).paddingRight);
    if (parts.length && parts.at(-1).getBoundingClientRect().right > end + 0.5)
      faults.push(`${parts.at(-1).id || parts.at(-1).className} runs out of ${bar.className}`);
    parts.forEach((c, i) => {
      if (!/^(INPUT|SELECT)$/.test(c.tagName) && c.scrollWidth > c.clientWidth + 1 && getComputedStyle(c).overflow === 'visible')
        faults.push(`${c.id || c.className} overflows itself`);
      const next = parts[i + 1];
      if (next && c.getBoundingClientRect().right > next.getBoundingClientRect().left + 0.5)
        faults.push(`${c.id || c.className} runs into ${next.id || next.className}`);
    });
  }
  return faults.join('; ');
};

async function scan(page, folder) {
  await page.fill('#folder-path', folder);
  await page.press('#folder-path', 'Enter');
  await page.waitForSelector('.file-row[data-rel]');
}

// Four files on four tones: two recognised, one refused with a 429 until the page has shown the
// wait, one never recognised.
function roadFixtures(name, tones) {
  const music = join(stack.work, name);
  const files = {
    one: makeMp3(join(music, 'one.mp3'), tones[0]),
    two: makeMp3(join(music, 'two.mp3'), tones[1]),
    three: makeMp3(join(music, 'sub', 'three.mp3'), tones[2]),
    four: makeMp3(join(music, 'sub', 'four.mp3'), tones[3]),
  };
  stack.fake.program(tones[0], match('First Song', 'Artist One', 'Album One', stack.covers.url(`${name}-one`)));
  stack.fake.program(tones[1], match('Second Song', 'AC/DC', null, stack.covers.url(`${name}-two`)));
  stack.fake.program(tones[2], rateLimit(2));
  stack.fake.program(tones[3], NO_MATCH);
  return { music, out: join(stack.work, `${name}-tagged`), files, tones, name };
}

// The road itself, through the interface both engines offer.
async function walkRoad(d, { music, out, files, tones, name }) {
  await d.fill('#folder-path', `${music}/`);
  await d.press('#folder-path', 'Enter');
  await d.waitFor(() => document.querySelectorAll('.file-row[data-rel]').length === 4);
  assert.equal(await d.text('#file-count'), '(4)');
  assert.deepEqual(
    await d.eval(() => [...document.querySelectorAll('#file-rows .file-row')].map((r) => r.dataset.rel)),
    ['one.mp3', 'two.mp3', 'sub/four.mp3', 'sub/three.mp3'],
    "natural order, a folder's own files first",
  );

  await d.click('#identify-pending');
  // The recognition service keeps refusing three.mp3 until the page has shown the wait: one
  // banner for the batch, counting down, while the file itself just waits its turn.
  await d.waitFor(() => !document.getElementById('batch-banner').hidden);
  assert.match(await d.text('#batch-banner'), /^The recognition service is limiting requests; next try in [12] s$/);
  assert.equal(await d.attr(sel('sub/three.mp3'), 'data-state'), 'identifying');
  await d.waitFor(() => document.getElementById('batch-banner').textContent.endsWith('next try in 1 s'));
  stack.fake.program(tones[2], match('Third Song', 'Artist Three', 'Album Three'));
  await d.waitFor(batchEnded, null, 60000);

  assert.equal(await d.attr(sel('one.mp3'), 'data-state'), 'identified');
  assert.equal(await d.attr(sel('two.mp3'), 'data-state'), 'identified');
  assert.equal(await d.attr(sel('sub/three.mp3'), 'data-state'), 'identified');
  assert.equal(await d.attr(sel('sub/four.mp3'), 'data-state'), 'not_recognised');
  assert.equal(await d.value(sel('two.mp3', '[data-field="album"]')), '', 'an album entry without text is empty');
  assert.equal(await d.attr(sel('one.mp3', '.c-cover img'), 'src'), stack.covers.url(`${name}-one`));
  assert.match(await d.text('#summary'), /Identified 3 · Not recognised 1 · Failed 0 · Saved 0/);

  // Escape puts back the value from before the edit; Enter keeps the new one.
  const title = sel('one.mp3', '[data-field="title"]');
  await d.click(title);
  await d.fill(title, 'Scratch that');
  await d.press(title, 'Escape');
  assert.equal(await d.value(title), 'First Song');
  await d.fill(title, 'First Song (Live)');
  await d.press(title, 'Enter');
  // The preview follows in the next frame.
  await d.waitFor((q) => document.querySelector(q).textContent === 'Artist One - First Song Live.mp3', sel('one.mp3', '.preview'));

  await d.click('#save-options-toggle');
  await d.check('#dest-folder');
  await d.fill('#output-dir', out);
  await d.check('#remove-originals');
  const question = await d.clickAndAccept('#save-identified');
  assert.match(question, /each of the 3 files/);
  await d.waitFor(() => /^Saving .*\(finished\)$/.test(document.getElementById('progress-title').textContent), null, 60000);

  const expected = {
    'Artist One - First Song Live.mp3': { title: 'First Song (Live)', artist: 'Artist One', album: 'Album One', hasCover: true },
    'ACDC - Second Song.mp3': { title: 'Second Song', artist: 'AC/DC', album: undefined, hasCover: true },
    'Artist Three - Third Song.mp3': { title: 'Third Song', artist: 'Artist Three', album: 'Album Three', hasCover: false },
  };
  assert.deepEqual(readdirSync(out).sort(), Object.keys(expected).sort());
  for (const [file, tags] of Object.entries(expected)) assert.deepEqual(readTags(join(out, file)), tags, file);
  for (const gone of [files.one, files.two, files.three]) assert.equal(existsSync(gone), false, `${gone} was deleted`);
  assert.equal(existsSync(files.four), true, 'the unrecognised file was not touched');
  assert.equal(await d.text(sel('one.mp3', '.preview')), join(out, 'Artist One - First Song Live.mp3'));
  assert.match(await d.text('#summary'), /Saved 3/);
}

test('scan, identify all, correct a title, save into another folder deleting the originals', { timeout: 180000 }, async () => {
  const road = roadFixtures('music', [330, 440, 550, 660]);
  const page = await openPage(stack.browser.context, stack.server.url);
  await stack.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.server.url });
  await walkRoad(chromiumDriver(page), road);

  // The unrecognised file was tried once more, at another place in the song, and no more; the
  // refused one was asked again until it was answered, once.
  assert.equal(stack.fake.answered(road.tones[3]), 2);
  assert.ok(stack.fake.requests.filter((r) => r.hz === road.tones[2]).length >= 2);
  assert.equal(stack.fake.answered(road.tones[2]), 1);

  // Filter and copy the list of files that were not recognised.
  await page.selectOption('#filter', { label: 'Not recognised' });
  assert.deepEqual(await page.locator('#file-rows .file-row').evaluateAll((rows) => rows.map((r) => r.dataset.rel)), ['sub/four.mp3']);
  await page.click('#copy-unrecognised');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${road.files.four}\n`);
  await page.selectOption('#filter', 'all');
  await screenshot(page, 'saved-1000x800');

  // The unrecognised file, filled in by hand, saves too.
  await row(page, 'sub/four.mp3').locator('[data-field="title"]').fill('Found It');
  await row(page, 'sub/four.mp3').locator('[data-field="artist"]').fill('By Hand');
  await chromiumDriver(page).clickAndAccept('.file-row[data-rel="sub/four.mp3"] button.save');
  await waitForState(page, 'sub/four.mp3', 'saved');
  assert.deepEqual(readTags(join(road.out, 'By Hand - Found It.mp3')), {
    title: 'Found It',
    artist: 'By Hand',
    album: undefined,
    hasCover: false,
  });

  await page.setViewportSize({ width: 800, height: 600 });
  assert.equal(await page.evaluate(layoutFaults), '', 'everything fits at 800×600');
  await screenshot(page, 'saved-800x600');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Walked as the window does on a system that cannot tell which account connects: the page
// is loaded from the address with the token, and every request must carry it.
test(
  "the same road in WebKitGTK through WebKitWebDriver, with the page's token required",
  { timeout: 240000, skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing' },
  async () => {
    const road = roadFixtures('webkit', [360, 480, 590, 720]);
    const server = await startServer({ recognitionUrl: stack.fake.url, home: join(stack.work, 'home-token'), requireToken: true });
    const d = await startWebKit({ width: 1000, height: 800 });
    try {
      assert.match(server.page, /#token=[0-9a-f]{32}$/);
      const refused = await fetch(`${server.url}/api/config`);
      assert.equal(refused.status, 403, 'a request without the token is refused');
      assert.match((await refused.json()).detail, /own window/);
      await d.goto(server.page);
      assert.equal(await d.eval(() => location.hash), '', 'the token is taken out of the address');
      await walkRoad(d, road);
      const csv = await d.eval(() => import('/js/api.js').then((api) => api.libraryHistoryCsv()));
      assert.match(csv, /Artist Three - Third Song\.mp3/, 'the history exports with the token too');
      await d.screenshot('webkit-saved-1000x800');
      await d.resize(800, 600);
      assert.equal(await d.eval(layoutFaults), '', 'everything fits at 800×600');
      await d.screenshot('webkit-saved-800x600');
    } finally {
      await d.close();
      await server.stop();
    }
  },
);

test(
  'a failed save shows its message on demand, and "Save all identified" tries it again once the cause is put right',
  { timeout: 60000 },
  async () => {
    const music = join(stack.work, 'failing');
    const song = makeMp3(join(music, 'song.mp3'), 770);
    const blocker = join(stack.work, 'not-a-folder');
    const fixed = join(stack.work, 'a-folder');
    writeFileSync(blocker, 'x');
    // A cover address that answers 404: the row shows a neutral placeholder instead.
    stack.fake.program(770, match('Blocked', 'Nobody', 'Nowhere', `${stack.covers.url('gone')}.missing`));

    const page = await openPage(stack.browser.context, stack.server.url);
    await scan(page, music);
    await row(page, 'song.mp3').getByRole('button', { name: 'Identify song.mp3' }).click();
    await waitForState(page, 'song.mp3', 'identified');
    await page.waitForFunction(() => !document.querySelector('.file-row[data-rel="song.mp3"] .cover-none').hidden);
    assert.equal(await row(page, 'song.mp3').locator('.c-cover img').isHidden(), true, 'no broken image');

    await page.click('#save-options-toggle');
    await page.check('#dest-folder');
    await page.fill('#output-dir', blocker);
    await page.check('#keep-originals');
    await page.click('#save-identified');
    await waitForState(page, 'song.mp3', 'save-failed');
    const message = (await row(page, 'song.mp3').locator('.detail').textContent()).trim();
    assert.notEqual(message, '');
    assert.equal(await row(page, 'song.mp3').locator('.c-detail').isHidden(), true, 'the message waits to be asked for');
    // Reached from the keyboard: the button beside the state shows and hides the message.
    const why = row(page, 'song.mp3').getByRole('button', { name: 'Why: song.mp3' });
    assert.equal(await why.getAttribute('title'), message);
    await why.focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('.file-row[data-rel="song.mp3"] .c-detail').hidden); // drawn in the next frame
    assert.equal(await row(page, 'song.mp3').locator('.c-detail').isVisible(), true);
    assert.equal(await why.getAttribute('aria-expanded'), 'true');
    assert.equal(existsSync(song), true);
    assert.match(await page.textContent('#summary'), /Failed 1/);

    await page.click('#save-options-toggle');
    await page.fill('#output-dir', fixed);
    assert.equal(await page.isEnabled('#save-identified'), true, 'a failed save is offered again');
    await page.click('#save-identified');
    await waitForState(page, 'song.mp3', 'saved');
    assert.deepEqual(readdirSync(fixed), ['Nobody - Blocked.mp3']);
    assert.equal(await row(page, 'song.mp3').locator('.c-detail').isHidden(), true);
    await page.close();
  },
);
