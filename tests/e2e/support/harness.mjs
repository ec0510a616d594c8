// What the browser tests run against: a real tunvera-server on loopback with its own settings
// folder, Debian's Chromium driven by playwright-core, MP3 files made with ffmpeg.
import { before, after } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeRecognition } from './fake-recognition.mjs';
import { startCoverServer } from './cover-server.mjs';

export const SOURCE_DIR = process.env.TUNVERA_SOURCE_DIR ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const SERVER = process.env.TUNVERA_SERVER ?? join(SOURCE_DIR, 'build', 'tunvera-server');
export const ARTIFACTS = join(SOURCE_DIR, 'build', 'test-artifacts');

export function tempDir(label) {
  return mkdtempSync(join(tmpdir(), `tunvera-e2e-${label}-`));
}

// A sine tone; its pitch is what the fake recognition service tells files apart by.
export function makeMp3(path, frequency, seconds = 4) {
  mkdirSync(dirname(path), { recursive: true });
  execFileSync('ffmpeg', [
    '-v',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    `sine=frequency=${frequency}:duration=${seconds}:sample_rate=44100`,
    '-ac',
    '1',
    '-c:a',
    'libmp3lame',
    '-b:a',
    '64k',
    path,
  ]);
  return path;
}

// Title, artist and album as the file's ID3 tag holds them, and whether it carries a picture.
export function readTags(path) {
  const out = execFileSync(
    'ffprobe',
    [
      '-v',
      'error',
      '-show_entries',
      'format_tags=title,artist,album:stream=codec_type:stream_disposition=attached_pic',
      '-of',
      'json',
      path,
    ],
    { encoding: 'utf8' },
  );
  const info = JSON.parse(out);
  const tags = info.format?.tags ?? {};
  return {
    title: tags.title,
    artist: tags.artist,
    album: tags.album,
    hasCover: (info.streams ?? []).some((s) => s.disposition?.attached_pic === 1),
  };
}

// With `requireToken`, API requests need the token the server prints; `page` is then the
// address with it, as the window loads it.
// `env` adds to the server's environment (a PATH with a stand-in for the folder dialog).
// `backoffMs`: the recognizer's first pause after a refusal without Retry-After.
export async function startServer({
  recognitionUrl,
  home,
  staticDir = join(SOURCE_DIR, 'static'),
  requireToken = false,
  env = {},
  backoffMs = 200,
}) {
  const args = [
    '--port',
    '0',
    '--static',
    staticDir,
    '--recognition-url',
    recognitionUrl,
    '--recognition-interval-ms',
    '0',
    '--recognition-backoff-ms',
    String(backoffMs),
  ];
  if (requireToken) args.push('--require-token');
  const child = spawn(SERVER, args, {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stderr.setEncoding('utf8').on('data', (text) => (output += text));
  let page;
  const url = await new Promise((resolveUrl, reject) => {
    let seen = '';
    child.stdout.setEncoding('utf8').on('data', (text) => {
      seen += text;
      output += text;
      const found = seen.match(/listening on (127\.0\.0\.1:\d+)/);
      page = seen.match(/^page: (\S+)$/m)?.[1];
      if (found) resolveUrl(`http://${found[1]}`);
    });
    child.on('exit', (code) => reject(new Error(`tunvera-server ended (${code}) before listening: ${output}`)));
    child.on('error', reject);
  });
  return {
    url,
    page: page ?? url,
    pid: child.pid,
    output: () => output,
    stop: () =>
      new Promise((resolveStop) => {
        // A process ended by a signal has no exit code, only a signal code.
        if (child.exitCode !== null || child.signalCode !== null) return resolveStop();
        child.once('exit', resolveStop);
        child.kill('SIGTERM');
      }),
  };
}

export async function launchBrowser() {
  const userDataDir = tempDir('chromium');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1000, height: 800 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Opens the page and waits until it has read the settings.
export async function openPage(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]');
  page.errors = errors;
  return page;
}

// Calls `take` with each batch the page starts (the POST /api/batches body) and its files' paths.
function onBatchStart(page, take) {
  page.on('request', (r) => {
    if (r.method() !== 'POST' || !r.url().endsWith('/api/batches')) return;
    const body = r.postDataJSON();
    take(
      body,
      body.files.map((f) => (typeof f === 'string' ? f : f.path)),
    );
  });
}

// The batches the page starts, each with its files' paths.
export function batchesOf(page) {
  const started = [];
  onBatchStart(page, (body, paths) => started.push({ ...body, paths }));
  return started;
}

// The paths of every file the page has asked a batch to identify.
export function identifiesOf(page) {
  const asked = [];
  onBatchStart(page, (body, paths) => body.kind !== 'save' && asked.push(...paths));
  return asked;
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: false });
}

// What every browser-test file runs against, set up before its tests and taken down after:
// a temporary folder, the fake recognition service, optionally a cover server, a real
// tunvera-server and Chromium. The returned object is filled in by the time tests run.
export function useStack(label, { covers = false, serverEnv = () => ({}) } = {}) {
  const stack = {};
  before(async () => {
    stack.work = tempDir(label);
    stack.fake = await startFakeRecognition();
    if (covers) stack.covers = await startCoverServer(stack.work);
    stack.server = await startServer({ recognitionUrl: stack.fake.url, home: join(stack.work, 'home'), env: serverEnv(stack.work) });
    stack.browser = await launchBrowser();
  });
  after(async () => {
    await stack.browser?.close();
    await stack.server?.stop();
    await stack.fake?.close();
    await stack.covers?.close();
    if (stack.work) rmSync(stack.work, { recursive: true, force: true });
  });
  return stack;
}
