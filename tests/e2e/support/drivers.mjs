// One small interface over the two engines the page runs in, so a test can walk the same road
// in both: Chromium through playwright-core, and WebKitGTK (the window's own engine) through
// WebKitWebDriver, a W3C WebDriver server, under Xvfb.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ARTIFACTS, openPage } from './harness.mjs';

const KEYS = {
  Enter: '\uE007',
  Escape: '\uE00C',
  Tab: '\uE004',
  ArrowDown: '\uE015',
  ArrowUp: '\uE013',
  End: '\uE010',
  Home: '\uE011',
  Shift: '\uE008',
  Control: '\uE009',
  Alt: '\uE00A',
  Meta: '\uE03D',
};
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const MINIBROWSER = ['/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser', '/usr/libexec/webkit2gtk-4.1/MiniBrowser'].find(existsSync);

export const webkitAvailable = () => Boolean(MINIBROWSER) && ['/usr/bin/WebKitWebDriver', '/usr/bin/Xvfb'].every(existsSync);

// Read the same way in both engines: laid out and not hidden.
const visible = (sel) => {
  const el = document.querySelector(sel);
  return Boolean(el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden');
};

// The Playwright page behind the interface. `click` takes modifiers held during the click
// ('Shift', 'Control'); `keys` presses a chord ('Control+z') and `type` types text, both into
// the focused element.
export function chromiumDriver(page) {
  return {
    engine: 'chromium',
    fill: (sel, text) => page.fill(sel, text),
    click: (sel, modifiers = []) => page.click(sel, { modifiers }),
    press: (sel, key) => page.press(sel, key),
    keys: (chord) => page.keyboard.press(chord),
    type: (text) => page.keyboard.type(text),
    focus: (sel) => page.focus(sel),
    select: (sel, value) => page.selectOption(sel, value),
    visible: (sel) => page.evaluate(visible, sel),
    check: (sel) => page.check(sel),
    uncheck: (sel) => page.uncheck(sel),
    text: (sel) => page.textContent(sel),
    value: (sel) => page.inputValue(sel),
    attr: (sel, name) => page.getAttribute(sel, name),
    eval: (fn, arg) => page.evaluate(fn, arg),
    waitFor: (fn, arg, timeout = 30000) => page.waitForFunction(fn, arg, { timeout }),
    async clickAndAccept(sel) {
      // The click ends only once the dialog is answered.
      const answered = page.waitForEvent('dialog').then(async (dialog) => {
        await dialog.accept();
        return dialog.message();
      });
      const [message] = await Promise.all([answered, page.click(sel)]);
      return message;
    },
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Xvfb on a display it picks itself, WebKitWebDriver on a free port, one MiniBrowser session.
export async function startWebKit({ width = 1000, height = 800 } = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let seen = '';
    xvfb.stdio[3].setEncoding('utf8').on('data', (text) => {
      seen += text;
      if (seen.includes('\n')) resolve(`:${seen.trim()}`);
    });
    xvfb.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  driver.stderr.setEncoding('utf8').on('data', (text) => (log += text));
  const base = `http://127.0.0.1:${port}`;

  async function send(method, path, body) {
    const response = await fetch(`${base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = await response.json();
    if (!response.ok) {
      const error = new Error(`WebDriver ${method} ${path}: ${data.value?.error}: ${data.value?.message}`);
      error.code = data.value?.error;
      throw error;
    }
    return data.value;
  }

  for (let i = 0; ; i += 1) {
    try {
      if ((await send('GET', '/status')).ready) break;
    } catch (error) {
      if (i > 100) throw new Error(`WebKitWebDriver did not start: ${error.message} ${log}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const session = await send('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
  });
  const s = (path) => `/session/${session.sessionId}${path}`;
  const find = async (sel) => (await send('POST', s('/element'), { using: 'css selector', value: sel }))[ELEMENT];
  const onElement = async (sel, method, tail, body) => send(method, s(`/element/${await find(sel)}${tail}`), body);
  // Released after each sequence, so no key stays held into the next step.
  const act = async (actions) => {
    await send('POST', s('/actions'), { actions });
    await send('DELETE', s('/actions'));
  };
  const run = (fn, arg) => send('POST', s('/execute/sync'), { script: `return (${fn}).apply(null, arguments);`, args: [arg ?? null] });

  async function resize(w, h) {
    // The window's own parts (toolbar, borders) come on top of the viewport.
    const rect = await send('POST', s('/window/rect'), { width: w, height: h });
    const [iw, ih] = await run(() => [window.innerWidth, window.innerHeight]);
    if (iw !== w || ih !== h) await send('POST', s('/window/rect'), { width: rect.width + w - iw, height: rect.height + h - ih });
  }

  const d = {
    engine: 'webkitgtk',
    async goto(url) {
      await send('POST', s('/url'), { url });
      await d.waitFor(() => document.body?.dataset.ready === 'true');
    },
    // Typed like a user: select what is there, delete it, type. (Element Clear would blur
    // the field, which ends an edit; WebKitWebDriver drops text sent after a modifier key in
    // the same command.)
    async fill(sel, text) {
      await onElement(sel, 'POST', '/value', { text: '\uE009a\uE000\uE003' });
      if (text !== '') await onElement(sel, 'POST', '/value', { text });
    },
    async click(sel, modifiers = []) {
      if (modifiers.length === 0) return onElement(sel, 'POST', '/click', {});
      // Held keys and the mouse as one W3C action sequence, a tick each.
      const id = await find(sel);
      await run((q) => document.querySelector(q).scrollIntoView({ block: 'nearest' }), sel);
      const down = modifiers.map((m) => ({ type: 'keyDown', value: KEYS[m] }));
      const up = modifiers.map((m) => ({ type: 'keyUp', value: KEYS[m] }));
      const pause = (n) => Array.from({ length: n }, () => ({ type: 'pause', duration: 0 }));
      await act([
        { type: 'key', id: 'keyboard', actions: [...down, ...pause(3), ...up] },
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            ...pause(down.length),
            { type: 'pointerMove', origin: { [ELEMENT]: id }, x: 0, y: 0 },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
            ...pause(up.length),
          ],
        },
      ]);
    },
    press: (sel, key) => onElement(sel, 'POST', '/value', { text: KEYS[key] ?? key }),
    async keys(chord) {
      const parts = chord.split('+').map((k) => KEYS[k] ?? k);
      const key = parts.pop();
      await act([
        {
          type: 'key',
          id: 'keyboard',
          actions: [
            ...parts.map((value) => ({ type: 'keyDown', value })),
            { type: 'keyDown', value: key },
            { type: 'keyUp', value: key },
            ...parts.reverse().map((value) => ({ type: 'keyUp', value })),
          ],
        },
      ]);
    },
    type: (text) =>
      act([
        {
          type: 'key',
          id: 'keyboard',
          actions: [...text].flatMap((value) => [
            { type: 'keyDown', value },
            { type: 'keyUp', value },
          ]),
        },
      ]),
    focus: (sel) => run((q) => document.querySelector(q).focus(), sel),
    // Chosen as the list's own change would be: WebKitWebDriver opens no popup to click in.
    select: (sel, value) =>
      run(
        ([q, v]) => {
          const el = document.querySelector(q);
          el.value = v;
          el.dispatchEvent(new Event('input', { bubbles: true }));
          el.dispatchEvent(new Event('change', { bubbles: true }));
        },
        [sel, value],
      ),
    visible: (sel) => run(visible, sel),
    async check(sel) {
      if (!(await onElement(sel, 'GET', '/selected'))) await d.click(sel);
    },
    async uncheck(sel) {
      if (await onElement(sel, 'GET', '/selected')) await d.click(sel);
    },
    text: (sel) => run((q) => document.querySelector(q).textContent, sel),
    value: (sel) => run((q) => document.querySelector(q).value, sel),
    attr: (sel, name) => run(([q, n]) => document.querySelector(q).getAttribute(n), [sel, name]),
    eval: (fn, arg) => run(fn, arg),
    async waitFor(fn, arg, timeout = 30000) {
      const until = Date.now() + timeout;
      for (;;) {
        const value = await run(fn, arg);
        if (value) return value;
        if (Date.now() > until) throw new Error(`timed out waiting for ${fn}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    // The confirmation the page asks for after a click, accepted like a user would.
    async clickAndAccept(sel) {
      await d.click(sel);
      for (let i = 0; ; i += 1) {
        try {
          const message = await send('GET', s('/alert/text'));
          await send('POST', s('/alert/accept'), {});
          return message;
        } catch (error) {
          if (error.code !== 'no such alert' || i > 100) throw error;
          await new Promise((resolve) => setTimeout(resolve, 100));
        }
      }
    },
    async screenshot(name) {
      mkdirSync(ARTIFACTS, { recursive: true });
      writeFileSync(join(ARTIFACTS, `${name}.png`), Buffer.from(await send('GET', s('/screenshot')), 'base64'));
    },
    resize,
    async close() {
      await send('DELETE', s('')).catch(() => {});
      driver.kill('SIGTERM');
      xvfb.kill('SIGTERM');
    },
  };
  await resize(width, height);
  return d;
}

// One walk as two tests, each on a page of its own: Chromium and WebKitGTK. The walk gets the
// driver and the engine's name; a page error fails it in either engine.
export function inBothEngines(stack, name, walk, { timeout = 120000 } = {}) {
  test(`${name} (Chromium)`, { timeout }, async () => {
    const page = await openPage(stack.browser.context, stack.server.url);
    await walk(chromiumDriver(page), 'chromium');
    assert.deepEqual(page.errors, []);
    await page.close();
  });
  test(
    `${name} (WebKitGTK)`,
    { timeout: timeout + 60000, skip: !webkitAvailable() && 'WebKitWebDriver, MiniBrowser or Xvfb missing' },
    async () => {
      const d = await startWebKit();
      try {
        await d.goto(stack.server.url);
        await d.eval(() => {
          window.pageErrors = [];
          window.addEventListener('error', (event) => window.pageErrors.push(String(event.message)));
        });
        await walk(d, 'webkit');
        assert.deepEqual(await d.eval(() => window.pageErrors), []);
      } finally {
        await d.close();
      }
    },
  );
}
