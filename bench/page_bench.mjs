// The page at library scale, in headless Chromium: a folder of FILES MP3 names (default
// 20,000) scanned, identify all clicked, a keystroke in a row edit (also while a batch of all
// the other files runs in the service), a filter change, scrolling, and the JS heap. Every
// figure is measured for this tree's page and, in the same run, for the page before the rework
// (the baseline, from git), each behind its own tunvera-server.
//   node bench/page_bench.mjs            (FILES=N, BASELINE=<commit>, TUNVERA_SERVER=<binary>)
// BASELINE may also name a later commit, to compare one change of the page with the one before.
// GROUPED=1 compares this tree's page grouped by folder (a header per folder, 2,000 folders)
// with the same page ungrouped instead.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, linkSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.TUNVERA_SOURCE_DIR = root;
const bench = join(root, 'build-bench', 'tunvera-server');
process.env.TUNVERA_SERVER ??= existsSync(bench) ? bench : join(root, 'build', 'tunvera-server');
const { startServer, launchBrowser } = await import('../tests/e2e/support/harness.mjs');
const { startFakeRecognition } = await import('../tests/e2e/support/fake-recognition.mjs');

const FILES = Number(process.env.FILES ?? 20000);
const BASELINE = process.env.BASELINE ?? '6843e3b'; // the page before the rework
const GROUPED = process.env.GROUPED === '1';
const CAP_MS = 60000; // a figure of the old page that takes longer is reported as "> 60 s"

const work = mkdtempSync(join(tmpdir(), 'tunvera-page-bench-'));
const music = join(work, 'music');
// Links to one second of silence: every file is audio (a batch takes it up) and costs no disk.
const one = join(work, 'one.mp3');
execFileSync('ffmpeg', [
  '-v',
  'error',
  '-f',
  'lavfi',
  '-i',
  'anullsrc=r=44100:cl=mono',
  '-t',
  '1',
  '-c:a',
  'libmp3lame',
  '-b:a',
  '32k',
  one,
]);
for (let i = 0; i < FILES; i += 1) {
  const dir = join(music, `Artist ${i % 200}`, `Album ${Math.floor(i / 200) % 10}`);
  if (i < 2000) mkdirSync(dir, { recursive: true });
  linkSync(one, join(dir, `${(i % 17) + 1} Track ${i}.mp3`));
}
const oldStatic = join(work, 'old');
mkdirSync(oldStatic);
if (!GROUPED) execFileSync('sh', ['-c', `git -C "${root}" archive ${BASELINE} static | tar -x -C "${oldStatic}"`]);

async function measure(label, staticDir, { grouped = false } = {}) {
  const fake = await startFakeRecognition();
  const server = await startServer({ recognitionUrl: fake.url, home: join(work, `home-${label}`), staticDir });
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(server.url);
  await page.waitForSelector('body[data-ready="true"]');
  const cdp = await browser.context.newCDPSession(page);
  // A baseline from after the rework (BASELINE=<a later commit>) has the windowed list too.
  const isNew = (await page.$('#list-scroll')) !== null;
  const rowSel = isNew ? '.file-row[data-rel]' : '#file-rows tr';
  const out = {};

  if (grouped) await page.check('#group-folders');
  // Scan: from the reply's arrival to the frame that shows the first rows.
  await page.fill('#folder-path', music);
  await page.evaluate(
    ([sel]) => {
      window.__firstRows = new Promise((resolve) => {
        const seen = () => {
          if (!document.querySelector(sel)) return false;
          requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
          return true;
        };
        const observer = new MutationObserver(() => seen() && observer.disconnect());
        observer.observe(document.body, { childList: true, subtree: true });
      });
    },
    [rowSel],
  );
  await page.click('#scan');
  const scan = await page.evaluate(async () => {
    const painted = await window.__firstRows;
    const reply = performance
      .getEntriesByType('resource')
      .filter((e) => e.name.endsWith('/api/scan'))
      .at(-1);
    return { painted: painted - reply.responseEnd, server: reply.responseEnd - reply.requestStart };
  });
  out.scan = scan.painted;
  out.scanReply = scan.server;
  // The whole list reachable: the last file can be scrolled to.
  out.reachable = await page.evaluate(
    ([n, sel, isNewPage]) => {
      const scroller = isNewPage ? document.getElementById('list-scroll') : document.scrollingElement;
      scroller.scrollTop = 1e9;
      return new Promise((resolve) =>
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            const rows = [...document.querySelectorAll(sel)];
            // The last row is the table's last (folder headers count as rows too).
            const last = isNewPage ? Math.max(...rows.map((r) => Number(r.getAttribute('aria-rowindex')))) : rows.length;
            scroller.scrollTop = 0;
            resolve(last === (isNewPage ? Number(document.getElementById('files').getAttribute('aria-rowcount')) : n));
          }),
        ),
      );
    },
    [FILES, rowSel, isNew],
  );

  // A keystroke in a row's title: keydown to the next frame, 15 times.
  const title = page.locator(`${rowSel} [data-field="title"]`).first();
  await title.focus();
  await page.evaluate(() => {
    window.__keys = [];
    document.addEventListener(
      'keydown',
      (event) => {
        const start = event.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - start), 0));
      },
      true,
    );
  });
  const typeKeys = async () => {
    await page.evaluate(() => (window.__keys = []));
    for (let i = 0; i < 15; i += 1) {
      await page.keyboard.press('x');
      await page.waitForTimeout(50);
    }
    return (await page.evaluate(() => window.__keys)).sort((a, b) => a - b);
  };
  const keys = await typeKeys();
  out.keyMedian = keys[Math.floor(keys.length / 2)];
  out.keyMax = keys.at(-1);

  // The same keystrokes while the service runs a batch of every other file (the pages that
  // follow a service batch only): each file it ends is an event the page takes into its store.
  if (isNew && (await page.$('#batch-banner')) !== null) {
    await page.check('#select-all');
    await page.locator(`${rowSel} .select`).first().uncheck();
    await page.click('#identify-selected');
    const doneOf = () => page.evaluate(() => Number(/(\d+) \//.exec(document.getElementById('progress-title').textContent)?.[1] ?? 0));
    // A batch whose first file does not end within five minutes is reported, not measured.
    const going = await page
      .waitForFunction(() => /Identifying [1-9]\d* \//.test(document.getElementById('progress-title').textContent), null, {
        timeout: 5 * CAP_MS,
      })
      .then(
        () => true,
        () => false,
      );
    out.batchStarted = going;
    if (going) {
      await title.focus();
      const from = await doneOf();
      const started = Date.now();
      const during = await typeKeys();
      out.batchEventsPerSec = ((await doneOf()) - from) / ((Date.now() - started) / 1000);
      out.batchKeyMedian = during[Math.floor(during.length / 2)];
      out.batchKeyMax = during.at(-1);
    }
    // A batch that never showed in the panel has nothing to cancel.
    if (await page.isVisible('#cancel')) await page.click('#cancel');
    await page
      .waitForFunction(() => /\(cancelled\)/.test(document.getElementById('progress-title').textContent), null, { timeout: CAP_MS })
      .catch(() => {});
    await page.uncheck('#select-all');
  }

  // A filter change, and back to all: change event to the next frame.
  const filterTo = async (value) => {
    await page.evaluate(() => {
      window.__filter = new Promise((resolve) =>
        document.getElementById('filter').addEventListener(
          'change',
          (event) => {
            const start = event.timeStamp;
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
          },
          { once: true, capture: true },
        ),
      );
    });
    await page.selectOption('#filter', value);
    return page.evaluate(() => window.__filter);
  };
  out.filterPending = await filterTo('identified');
  out.filterAll = await filterTo('all');

  // Scrolling: wheel steps for two seconds; frame intervals from requestAnimationFrame.
  await page.mouse.move(500, 500);
  await page.evaluate(() => {
    window.__frames = [];
    let last = performance.now();
    const tick = (now) => {
      window.__frames.push(now - last);
      last = now;
      if (window.__frames.length < 100000) window.__raf = requestAnimationFrame(tick);
    };
    window.__raf = requestAnimationFrame(tick);
  });
  const until = Date.now() + 2000;
  while (Date.now() < until) {
    await page.mouse.wheel(0, 120);
    await page.waitForTimeout(16);
  }
  const frames = await page.evaluate(() => {
    cancelAnimationFrame(window.__raf);
    return window.__frames.slice(1);
  });
  out.fps = (1000 * frames.length) / frames.reduce((a, b) => a + b, 0);
  out.worstFrame = Math.max(...frames);

  await cdp.send('HeapProfiler.collectGarbage');
  out.heapMB = (await cdp.send('Runtime.getHeapUsage')).usedSize / 1e6;
  out.domNodes = await page.evaluate(() => document.getElementsByTagName('*').length);

  // "Identify all": the click handler alone, capped for the old page.
  await page.evaluate(() => {
    window.__click = new Promise((resolve) => {
      let start = 0;
      const button = document.getElementById('identify-pending');
      document.addEventListener('click', (event) => event.target === button && (start = performance.now()), true);
      window.addEventListener('click', (event) => event.target === button && resolve(performance.now() - start));
    });
  });
  const clicked = page.click('#identify-pending', { timeout: CAP_MS }).then(() => page.evaluate(() => window.__click));
  out.identifyClick = await Promise.race([clicked, new Promise((r) => setTimeout(() => r(null), CAP_MS))]);
  if (out.identifyClick !== null) await page.click('#cancel').catch(() => {});

  await browser.close().catch(() => {});
  await server.stop();
  await fake.close();
  return out;
}

const fresh = await measure('new', join(root, 'static'), { grouped: GROUPED });
const old = GROUPED ? await measure('ungrouped', join(root, 'static')) : await measure('old', join(oldStatic, 'static'));

const ms = (v) =>
  v === null || v === undefined ? `> ${CAP_MS / 1000} s` : v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${v.toFixed(1)} ms`;
const ratio = (a, b) => (a === null || b === null ? '—' : (a / b).toFixed(3));
const line = (name, a, b, target, fmt = ms) =>
  console.log(
    `${name.padEnd(44)} ${fmt(a).padStart(10)}   baseline ${fmt(b).padStart(10)}   ratio ${ratio(a, b).padStart(6)}   target ${target}`,
  );
console.log(
  GROUPED
    ? `page at ${FILES} files grouped by folder, headless Chromium; baseline: the same page ungrouped`
    : `page at ${FILES} files, headless Chromium; baseline: the page at ${BASELINE}`,
);
line('scan reply → first rows painted', fresh.scan, old.scan, '≤ 300 ms');
console.log(`${'  (scan reply itself)'.padEnd(44)} ${ms(fresh.scanReply).padStart(10)}   baseline ${ms(old.scanReply).padStart(10)}`);
const rows = (n) => String(n).padStart(10);
console.log(`${'whole list reachable by scrolling'.padEnd(44)} ${rows(fresh.reachable)}   baseline ${rows(old.reachable)}`);
line('"Identify all" click handler', fresh.identifyClick, old.identifyClick, '≤ 50 ms');
line('keystroke in a row edit → painted (median)', fresh.keyMedian, old.keyMedian, '≤ 16 ms');
line('keystroke in a row edit → painted (worst)', fresh.keyMax, old.keyMax, '');
if (fresh.batchStarted === false)
  console.log(`${'  the same while a batch runs'.padEnd(44)} not measured: no file of the batch ended within ${(5 * CAP_MS) / 1000} s`);
if (fresh.batchKeyMedian !== undefined) {
  // Baseline: the same page's keystrokes with no batch running.
  line('  the same while a batch runs (median)', fresh.batchKeyMedian, fresh.keyMedian, '≤ 16 ms');
  line('  the same while a batch runs (worst)', fresh.batchKeyMax, fresh.keyMax, '');
  console.log(`${'  (files the batch ended a second meanwhile)'.padEnd(44)} ${fresh.batchEventsPerSec.toFixed(1).padStart(10)}`);
}
line('filter change → painted', fresh.filterPending, old.filterPending, '≤ 100 ms');
line('filter back to "All" → painted', fresh.filterAll, old.filterAll, '≤ 100 ms');
line('scrolling, frames per second', fresh.fps, old.fps, '60', (v) => v.toFixed(1));
line('scrolling, worst frame', fresh.worstFrame, old.worstFrame, '≤ 50 ms');
line('JS heap after GC (MB)', fresh.heapMB, old.heapMB, '≤ 50 MB', (v) => v.toFixed(1));
line('elements in the page', fresh.domNodes, old.domNodes, '', (v) => String(v));
rmSync(work, { recursive: true, force: true });
