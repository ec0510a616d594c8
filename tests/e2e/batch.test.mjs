// The page as a view of the batches the service runs: pause, resume and cancel from the page,
// one banner while the recognition service refuses, an unfinished batch offered again after a
// restart, and the doubtful matches shown, filtered and checked again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { match, NO_MATCH } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage, startServer, batchesOf } from './support/harness.mjs';

const stack = useStack('batch');

const states = (page) =>
  page.locator('.file-row[data-rel]').evaluateAll((rows) => Object.fromEntries(rows.map((r) => [r.dataset.rel, r.dataset.state])));
const countOf = (all, state) => Object.values(all).filter((s) => s === state).length;
const inState = ([state, n]) => document.querySelectorAll(`.file-row[data-state="${state}"]`).length === n;
const titleMatches = (source) => new RegExp(source).test(document.getElementById('progress-title').textContent);
const asked = (tones) => stack.fake.requests.filter((r) => tones.includes(r.hz)).length;

async function scan(page, folder, count) {
  await page.fill('#folder-path', folder);
  await page.click('#scan');
  await page.waitForFunction((n) => document.querySelectorAll('.file-row[data-rel]').length === n, count);
}

function fixtures(name, tones, answer = (hz) => match(`Song ${hz}`, 'Band', 'Record')) {
  const music = join(stack.work, name);
  for (const hz of tones) {
    makeMp3(join(music, `${name}${hz}.mp3`), hz);
    stack.fake.program(hz, answer(hz));
  }
  return music;
}

test('pause, resume and cancel a batch from the page', { timeout: 120000 }, async () => {
  const tones = [400, 500, 600, 700, 800];
  const music = fixtures('track', tones);
  const page = await openPage(stack.browser.context, stack.server.url);
  const started = batchesOf(page);
  await scan(page, music, 5);

  stack.fake.hold();
  await page.click('#identify-pending');
  // Two under way: one asking, the next one's clip cut meanwhile.
  await page.waitForFunction(inState, ['identifying', 2]);
  assert.deepEqual(
    started.map((b) => [b.kind, b.paths.length, b.options.include_tagged]),
    [['identify', 5, false]],
  );
  await page.click('#pause');
  await page.waitForFunction(titleMatches, '\\(paused\\)');
  assert.equal(await page.textContent('#pause'), 'Resume');
  stack.fake.release();
  // The files under way finish; nothing new starts.
  await page.waitForFunction(inState, ['identified', 2]);
  await page.waitForTimeout(1000);
  let now = await states(page);
  assert.equal(countOf(now, 'waiting'), 3, JSON.stringify(now));
  assert.equal(asked(tones), 2);
  assert.match(await page.textContent('#progress-title'), /^Identifying 2 \/ 5 \(paused\)$/);
  assert.doesNotMatch(await page.textContent('#progress-times'), /left/, 'no time left is promised while paused');

  stack.fake.hold();
  await page.click('#pause'); // "Resume"
  await page.waitForFunction(inState, ['identifying', 2]);
  assert.equal(await page.textContent('#pause'), 'Pause');
  await page.click('#cancel');
  stack.fake.release();
  await page.waitForFunction(titleMatches, '\\(cancelled\\)');
  now = await states(page);
  assert.equal(countOf(now, 'identified'), 4, JSON.stringify(now));
  assert.equal(countOf(now, 'pending'), 1, 'the file not started is back to not identified');
  assert.equal(asked(tones), 4);
  assert.equal(stack.fake.stats.mostAtOnce, 1, 'one recognition at a time');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('cancel says at once that it is cancelling and what it waits for', { timeout: 120000 }, async () => {
  const music = fixtures('c', [410, 510, 610]);
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music, 3);
  stack.fake.hold();
  await page.click('#identify-pending');
  await page.waitForFunction(inState, ['identifying', 2]);
  await page.click('#cancel');
  // Still waiting for the two under way, and saying so in the next frame, before either has ended.
  await page.waitForFunction(titleMatches, '\\(cancelling\\)', { timeout: 1000 });
  assert.match(await page.textContent('#progress-times'), /^waiting for 2 identifications under way \(c410\.mp3, c510\.mp3\)$/);
  assert.equal(await page.textContent('#cancel'), 'Cancelling…');
  assert.equal(await page.isDisabled('#cancel'), true);
  // The file not started goes back as soon as the service has taken the cancel.
  await page.waitForFunction(inState, ['pending', 1], { timeout: 2000 });
  assert.equal(await page.getAttribute('.file-row[data-rel="c610.mp3"]', 'data-state'), 'pending');
  stack.fake.release();
  await page.waitForFunction(titleMatches, '\\(cancelled\\)');
  assert.equal(countOf(await states(page), 'identified'), 2);
  await page.close();
});

test('a 429 storm shows one banner counting down, not a state per file, and every file ends identified', { timeout: 120000 }, async () => {
  const tones = [430, 530, 630];
  const music = fixtures('storm', tones);
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music, 3);
  stack.fake.storm(4500, 3);
  const refusedBefore = stack.fake.stats.refused;
  await page.click('#identify-pending');
  await page.waitForFunction(() => !document.getElementById('batch-banner').hidden);
  const banner = await page.textContent('#batch-banner');
  assert.match(banner, /^The recognition service is limiting requests; next try in [1-3] s$/);
  assert.match(await page.textContent('#progress-title'), /\(waiting\)$/);
  // Counting down by itself, between the service's own changes.
  const first = Number(/in (\d) s/.exec(banner)[1]);
  if (first > 1)
    await page.waitForFunction((n) => document.getElementById('batch-banner').textContent.endsWith(`in ${n - 1} s`), first, {
      timeout: 2500,
    });
  const shown = await states(page);
  assert.deepEqual(
    Object.values(shown).sort(),
    ['identifying', 'identifying', 'waiting'],
    `the files wait, none failed: ${JSON.stringify(shown)}`,
  );
  assert.equal(await page.locator('.file-row .why:not([hidden])').count(), 0, 'no file carries a message about the storm');
  await page.waitForFunction(titleMatches, '\\(finished\\)', { timeout: 60000 });
  assert.equal(countOf(await states(page), 'identified'), 3);
  assert.equal(await page.isHidden('#batch-banner'), true);
  assert.ok(stack.fake.stats.refused > refusedBefore);
  for (const hz of tones) assert.equal(stack.fake.answered(hz), 1, `${hz}: asked once the storm had passed`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a batch left by a closed window is offered again after a restart and goes on where it stopped', { timeout: 120000 }, async () => {
  const home = join(stack.work, 'resume-home');
  const tones = [445, 545, 645, 745];
  const music = fixtures('r', tones);
  let server = await startServer({ recognitionUrl: stack.fake.url, home });
  let page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 4);
  stack.fake.hold();
  await page.click('#identify-pending');
  await page.waitForFunction(inState, ['identifying', 2]);
  while (stack.fake.stats.held === 0) await new Promise((resolve) => setTimeout(resolve, 20));
  // One answer, and the next request held: the service goes with a file under way.
  stack.fake.release();
  stack.fake.hold();
  await page.waitForFunction(inState, ['identified', 1]);
  await page.waitForFunction(inState, ['identifying', 2]);
  process.kill(server.pid, 'SIGKILL');
  const done = await page.evaluate(() => [...document.querySelectorAll('.file-row[data-state="identified"]')].map((r) => r.dataset.rel));
  await page.close();
  stack.fake.release();
  const answeredBefore = Object.fromEntries(tones.map((hz) => [hz, stack.fake.answered(hz)]));

  server = await startServer({ recognitionUrl: stack.fake.url, home });
  page = await openPage(stack.browser.context, server.url);
  await page.waitForSelector('#resume-offer:not([hidden])');
  assert.match(
    await page.textContent('#resume-text'),
    new RegExp(`^An unfinished identification of 4 files \\(${done.length} done\\) was left when the window closed\\.$`),
  );
  await scan(page, music, 4);
  await page.click('#resume-batch');
  await page.waitForFunction(titleMatches, '^Identifying 4 / 4 \\(finished\\)$', { timeout: 60000 });
  assert.equal(countOf(await states(page), 'identified'), 4);
  for (const rel of done) {
    const hz = Number(rel.slice(1, -4));
    assert.equal(stack.fake.answered(hz), answeredBefore[hz], `${rel} was not asked again`);
  }
  assert.equal(await page.isHidden('#resume-offer'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
  await server.stop();
});

test('a batch the service cannot start is reported, and its files go back to where they were', { timeout: 60000 }, async () => {
  const home = join(stack.work, 'gone-home');
  const music = fixtures('g', [850, 905]);
  const server = await startServer({ recognitionUrl: stack.fake.url, home });
  const page = await openPage(stack.browser.context, server.url);
  await scan(page, music, 2);
  const before = await states(page);
  process.kill(server.pid, 'SIGKILL');
  await page.click('#identify-pending');
  await page.waitForFunction(() =>
    /^The identification could not start: The service cannot be reached/.test(document.getElementById('folder-message').textContent),
  );
  // The rows are painted again in the next frame.
  await page.waitForFunction(
    (want) => [...document.querySelectorAll('.file-row[data-rel]')].every((r) => r.dataset.state === want[r.dataset.rel]),
    before,
    { timeout: 5000 },
  );
  assert.deepEqual(await states(page), before);
  assert.equal(await page.isHidden('#progress-panel'), true);
  assert.equal(await page.isEnabled('#identify-pending'), true);
  assert.deepEqual(page.errors, []);
  await page.close();
  await server.stop();
});

test(
  'doubtful matches: shown in the row, "Show: doubtful", and "Check doubtful matches" upgrades the ones both places agree on',
  { timeout: 120000 },
  async () => {
    const music = join(stack.work, 'doubt');
    const tones = { sure: 460, agrees: 560, differs: 660 };
    for (const [name, hz] of Object.entries(tones)) makeMp3(join(music, `${name}.mp3`), hz);
    const skewed = { timeskew: 0.02 };
    stack.fake.program(tones.sure, match('Sure', 'Band', 'LP'));
    // A second place in the song names the same track (key) for one, another track for the other.
    stack.fake.program(
      tones.agrees,
      match('Agrees', 'Band', 'LP', '', { ...skewed, key: '20' }),
      match('Agrees', 'Band', 'LP', '', { key: '20' }),
    );
    stack.fake.program(
      tones.differs,
      match('Differs', 'Band', 'LP', '', { ...skewed, key: '30' }),
      match('Elsewhere', 'Other', 'LP', '', { key: '31' }),
    );
    const page = await openPage(stack.browser.context, stack.server.url);
    const started = batchesOf(page);
    await scan(page, music, 3);
    assert.equal(await page.isHidden('#check-doubtful'), true, 'offered only with doubtful matches');
    await page.click('#identify-pending');
    await page.waitForFunction(titleMatches, '\\(finished\\)');
    const level = (rel) => page.locator(`.file-row[data-rel="${rel}"] .level`).evaluate((el) => (el.hidden ? '' : el.textContent));
    assert.deepEqual(
      [await level('sure.mp3'), await level('agrees.mp3'), await level('differs.mp3')],
      ['Confident', 'Doubtful', 'Doubtful'],
    );
    assert.match(await page.textContent('#summary'), /Identified 3 · .* · Doubtful 2$/);

    await page.selectOption('#filter', 'doubtful');
    // The list is drawn in the next frame.
    const shows = (rels) =>
      page.waitForFunction(
        (want) => [...document.querySelectorAll('#file-rows .file-row')].map((r) => r.dataset.rel).join() === want.join(),
        rels,
        { timeout: 5000 },
      );
    await shows(['agrees.mp3', 'differs.mp3']);
    assert.equal(await page.isEnabled('#check-doubtful'), true);
    await page.click('#check-doubtful');
    await page.waitForFunction(titleMatches, '^Checking 2 / 2 \\(finished\\)$');
    assert.deepEqual(started.at(-1).kind, 'check');
    assert.deepEqual(started.at(-1).paths.sort(), [join(music, 'agrees.mp3'), join(music, 'differs.mp3')]);
    await page.selectOption('#filter', 'all');
    assert.deepEqual([await level('agrees.mp3'), await level('differs.mp3')], ['Confident', 'Doubtful']);
    assert.deepEqual(await states(page), { 'agrees.mp3': 'identified', 'differs.mp3': 'identified', 'sure.mp3': 'identified' });
    // The check says how far the match is trusted; the values under review stay.
    assert.equal(await page.inputValue('.file-row[data-rel="differs.mp3"] [data-field="title"]'), 'Differs');
    await page.selectOption('#filter', 'doubtful');
    await shows(['differs.mp3']);
    assert.deepEqual(page.errors, []);
    await page.close();
  },
);

// Not recognised at the first place in the song: the service tries one more, then gives up.
test('an unrecognised file costs two requests and ends not recognised', { timeout: 60000 }, async () => {
  const music = join(stack.work, 'n');
  makeMp3(join(music, 'n470.mp3'), 470, 40); // long enough for another place than the first
  stack.fake.program(470, NO_MATCH);
  const page = await openPage(stack.browser.context, stack.server.url);
  await scan(page, music, 1);
  await page.click('.file-row[data-rel="n470.mp3"] button.identify');
  await page.waitForFunction(titleMatches, '^Identifying 1 / 1 \\(finished\\)$');
  assert.equal(await page.getAttribute('.file-row[data-rel="n470.mp3"]', 'data-state'), 'not_recognised');
  assert.equal(stack.fake.answered(470), 2);
  await page.close();
});

test('the automatic workflow saves confident matches only and says how many were left for review', { timeout: 90000 }, async () => {
  const music = join(stack.work, 'auto');
  makeMp3(join(music, 'sure.mp3'), 480);
  makeMp3(join(music, 'unsure.mp3'), 580);
  stack.fake.program(480, match('Sure Song', 'Band', 'LP'));
  stack.fake.program(580, match('Unsure Song', 'Band', 'LP', '', { timeskew: 0.02 }));
  const page = await openPage(stack.browser.context, stack.server.url);
  const settings = (mode) =>
    page.evaluate(
      (m) =>
        fetch('/api/save-settings', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ workflow_mode: m, rename_format: '', save_dest_type: 'inplace', snippet_start: 15, snippet_duration: 10 }),
        }).then((r) => r.ok),
      mode,
    );
  assert.equal(await settings('auto'), true);
  try {
    await page.reload();
    await page.waitForSelector('body[data-ready="true"]');
    const started = batchesOf(page);
    await scan(page, music, 2);
    await page.click('#identify-pending');
    await page.waitForFunction(titleMatches, '\\(finished\\)');
    assert.equal(started[0].kind, 'identify_and_save');
    assert.deepEqual(await states(page), { 'sure.mp3': 'saved', 'unsure.mp3': 'identified' });
    assert.match(await page.textContent('#progress-times'), / · 1 match was not confident enough to save: left for review$/);
    assert.equal(await page.locator('.file-row[data-rel="unsure.mp3"] .level').textContent(), 'Doubtful');
    assert.deepEqual(page.errors, []);
  } finally {
    await settings('manual');
    await page.close();
  }
});
