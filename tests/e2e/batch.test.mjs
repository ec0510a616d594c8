// A batch runs two identifications at a time, stops starting new ones while paused, and on a
// cancel lets the running ones finish and puts the rest back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { match } from './support/fake-recognition.mjs';
import { useStack, makeMp3, openPage } from './support/harness.mjs';

const stack = useStack('batch');

const states = (page) => page.locator('.file-row[data-rel]').evaluateAll((rows) => Object.fromEntries(rows.map((r) => [r.dataset.rel, r.dataset.state])));
const countOf = (all, state) => Object.values(all).filter((s) => s === state).length;

test('pause, resume and cancel an identification batch', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'music');
  for (const hz of [400, 500, 600, 700, 800]) {
    makeMp3(join(music, `track${hz}.mp3`), hz);
    stack.fake.program(hz, match(`Song ${hz}`, 'Band', 'Record'));
  }
  const page = await openPage(stack.browser.context, stack.server.url);
  let inFlight = 0;
  let mostAtOnce = 0;
  let sent = 0;
  page.on('request', (r) => {
    if (!r.url().endsWith('/api/identify')) return;
    sent += 1;
    inFlight += 1;
    mostAtOnce = Math.max(mostAtOnce, inFlight);
  });
  const ended = (r) => r.url().endsWith('/api/identify') && (inFlight -= 1);
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);

  await page.fill('#folder-path', music);
  await page.click('#scan');
  await page.waitForSelector('.file-row[data-rel]');

  stack.fake.hold();
  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identifying"]').length === 2);
  await page.click('#pause');
  stack.fake.release();
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identified"]').length === 2);
  await page.waitForTimeout(1000); // time enough for a wrongly started third one to show
  let now = await states(page);
  assert.equal(countOf(now, 'waiting'), 3, JSON.stringify(now));
  assert.equal(sent, 2);
  assert.match(await page.textContent('#progress-title'), /2 \/ 5 \(paused\)/);

  stack.fake.hold();
  await page.click('#pause'); // now "Resume"
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identifying"]').length === 2);
  await page.click('#cancel');
  stack.fake.release();
  await page.waitForFunction(() => /\(cancelled\)/.test(document.getElementById('progress-title').textContent));
  now = await states(page);
  assert.equal(countOf(now, 'identified'), 4, JSON.stringify(now));
  assert.equal(countOf(now, 'pending'), 1, 'the file not started is back to not identified');
  assert.equal(sent, 4);
  assert.equal(mostAtOnce, 2);
  await page.close();
});

test('cancel says at once that it is cancelling and what it waits for', { timeout: 120000 }, async () => {
  const music = join(stack.work, 'cancelling');
  for (const hz of [410, 510, 610]) {
    makeMp3(join(music, `c${hz}.mp3`), hz);
    stack.fake.program(hz, match(`Song ${hz}`, 'Band', 'Record'));
  }
  const page = await openPage(stack.browser.context, stack.server.url);
  await page.fill('#folder-path', music);
  await page.click('#scan');
  await page.waitForSelector('.file-row[data-rel]');
  stack.fake.hold();
  await page.click('#identify-pending');
  await page.waitForFunction(() => document.querySelectorAll('.file-row[data-state="identifying"]').length === 2);
  await page.click('#cancel');
  // Still waiting for the two under way, and saying so in the next frame, before either has ended.
  await page.waitForFunction(() => /\(cancelling\)/.test(document.getElementById('progress-title').textContent), null, { timeout: 1000 });
  assert.match(await page.textContent('#progress-times'), /^waiting for 2 identifications under way \(c410\.mp3, c510\.mp3\)$/);
  assert.equal(await page.textContent('#cancel'), 'Cancelling…');
  assert.equal(await page.isDisabled('#cancel'), true);
  assert.equal(await page.getAttribute('.file-row[data-rel="c610.mp3"]', 'data-state'), 'pending', 'the file not started is put back at once');
  stack.fake.release();
  await page.waitForFunction(() => /\(cancelled\)/.test(document.getElementById('progress-title').textContent));
  assert.equal(countOf(await states(page), 'identified'), 2);
  await page.close();
});

test('the time left leaves out files that failed at once', { timeout: 60000 }, async () => {
  const page = await openPage(stack.browser.context, stack.server.url);
  const estimates = await page.evaluate(async () => {
    const { startBatch } = await import('/js/batch.js');
    const seen = [];
    const batch = startBatch({
      items: ['gone1', 'gone2', 'slow1', 'slow2', 'slow3', 'slow4'],
      concurrency: 1,
      run: async (item) => {
        if (item.startsWith('gone')) return { instant: true };
        await new Promise((resolve) => setTimeout(resolve, 200));
        return undefined;
      },
      onChange: (b) => seen.push([b.done, b.remainingMs()]),
    });
    await batch.finished;
    return seen;
  });
  // With only failures done there is nothing to go by; after one real job, about one job's
  // time per file left (not a third of it, as counting the failures would give).
  for (const [done, left] of estimates) if (done <= 2) assert.equal(left, null);
  const afterOne = estimates.find(([done]) => done === 3);
  assert.ok(afterOne[1] >= 3 * 150, `three files left at about 200 ms each: ${afterOne[1]} ms`);
  await page.close();
});
