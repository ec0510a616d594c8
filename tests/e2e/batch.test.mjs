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
