// Loads a page of ui/ in Debian's Chromium with a fake shell in place of the
// desktop shell: every cv_invoke / cv_send is recorded and answered by the
// test, cv: events are fired by the test, timers run on the browser clock
// and Audio is silent and driven by the test.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = path.resolve(here, '..', '..');
export const ORIGIN = 'http://corvenna.test';
// The policy the program serves its pages with (no inline scripts).
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; media-src 'self' data: blob:";
export const CHROMIUM = process.env.CV_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
// Start of the fake clock: 2026-12-14 12:00:00 UTC.
export const T0 = Date.UTC(2026, 11, 14, 12, 0, 0);

const SKIP = 77;
function skip(why) {
  console.log(`skipped: ${why}`);
  process.exit(SKIP);
}

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  skip('playwright-core is not installed in ui/tests (scripts/install-deps runs npm ci there)');
}
if (!fs.existsSync(CHROMIUM)) skip(`no Chromium at ${CHROMIUM}`);

const FAKE_SHELL = fs.readFileSync(path.join(here, 'fake-shell.js'), 'utf8');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
};

/**
 * Starts Chromium headless with a fresh profile (Playwright's own temp dir);
 * with `scrollbars`, scroll bars are drawn and take their room as in a
 * window (headless hides them by default).
 */
export async function launchBrowser({ scrollbars = false } = {}) {
  try {
    return await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      ignoreDefaultArgs: scrollbars ? ['--hide-scrollbars'] : [],
      env: { ...process.env, TZ: process.env.TZ || 'Asia/Shanghai' },
    });
  } catch (e) {
    skip(`Chromium does not start: ${String(e.message).split('\n')[0]}`);
  }
}

export function deferred() {
  let resolve, reject;
  const promise = new Promise((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

/** Waits in real time (the page's clock may be frozen) until fn() is truthy. */
export async function until(fn, { timeout = 10000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function serveFile(rel) {
  const file = path.resolve(UI_DIR, rel);
  if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return null;
  return fs.readFileSync(file);
}

/**
 * Opens ui/<name> with the fake shell.
 * options.answers: channel -> value or (args, call) => value | Promise; a thrown
 *   error (or shell.fail) rejects the page's call with its text, as the back end does.
 * options.clock: install the browser clock paused at options.time (default T0).
 * options.csp: the content-security policy served (default CSP; null serves none).
 */
export async function openPage(browser, name, options = {}) {
  const { answers = {}, clock = true, time = T0, viewport = { width: 380, height: 640 }, csp = CSP } = options;
  const context = await browser.newContext({ viewport, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  const page = await context.newPage();
  const h = new PageHandle(page, context, answers);

  await page.exposeBinding('__cvHostCall', (_source, kind, data) => h._hostCall(kind, data));
  await page.addInitScript(FAKE_SHELL);
  page.on('pageerror', (e) => h.errors.push(e));
  page.on('console', (m) => h.console.push({ type: m.type(), text: m.text() }));
  await page.route(`${ORIGIN}/**`, async (route) => {
    const url = new URL(route.request().url());
    const rel = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const body = serveFile(rel);
    if (!body) return route.fulfill({ status: 404, body: 'not found' });
    await route.fulfill({
      status: 200,
      headers: {
        'content-type': TYPES[path.extname(rel)] || 'application/octet-stream',
        ...(csp ? { 'content-security-policy': csp } : {}),
      },
      body,
    });
  });
  if (clock) {
    // Installed a little earlier, since the clock runs until paused.
    await page.clock.install({ time: time - 60_000 });
    await page.clock.pauseAt(time);
  }
  await page.goto(`${ORIGIN}/${name}`);
  return h;
}

class PageHandle {
  constructor(page, context, answers) {
    this.page = page;
    this.context = context;
    this.answers = { ...answers };
    /** every call in order: { kind: 'invoke' | 'send' | 'window' | 'keyboard', channel, args, op, take } */
    this.calls = [];
    /** what the page told the window of its orb, in order */
    this.orbReports = [];
    this.errors = [];
    this.console = [];
  }

  async _hostCall(kind, data) {
    if (kind === 'window') {
      this.calls.push({ kind: 'window', op: data.op });
      return { ok: true, value: null };
    }
    if (kind === 'orb') {
      this.orbReports.push(data);
      const answer = this.answers['shell:orb'];
      const value = typeof answer === 'function' ? await answer(data) : answer;
      return { ok: true, value: value === undefined ? false : value };
    }
    if (kind === 'keyboard') {
      this.calls.push({ kind: 'keyboard', take: data.take });
      return { ok: true, value: null };
    }
    const payload = data.args ?? {};
    const channel = payload.channel;
    const args = payload.args;
    if (data.cmd === 'cv_send') {
      this.calls.push({ kind: 'send', channel, args });
      return { ok: true, value: null };
    }
    if (data.cmd !== 'cv_invoke') return { ok: false, error: `unknown command ${data.cmd}` };
    const call = { kind: 'invoke', channel, args };
    this.calls.push(call);
    const a = Object.prototype.hasOwnProperty.call(this.answers, channel) ? this.answers[channel] : null;
    try {
      const value = typeof a === 'function' ? await a(args, call) : a;
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: e instanceof Error ? e.message : e };
    }
  }

  /** Sets the answer of a channel: a value or a function of the args. */
  answer(channel, valueOrFn) {
    this.answers[channel] = valueOrFn;
  }

  /** Makes a channel fail with the back end's error text. */
  fail(channel, text) {
    this.answers[channel] = () => {
      throw text;
    };
  }

  invokes(channel) {
    return this.calls.filter((c) => c.kind === 'invoke' && (!channel || c.channel === channel));
  }

  sends(channel) {
    return this.calls.filter((c) => c.kind === 'send' && (!channel || c.channel === channel));
  }

  async waitForCall(kind, channel, count = 1) {
    const pick = () => this.calls.filter((c) => c.kind === kind && c.channel === channel);
    await until(() => pick().length >= count, { what: `${count} × ${kind} ${channel}` });
    return pick()[count - 1];
  }

  /** Fires a shell event ('cv:speak', ...) once the page listens to it. */
  async emit(event, payload) {
    await until(() => this.page.evaluate((e) => window.__cvFake.listenerCount(e) > 0, event), {
      what: `a listener for ${event}`,
    });
    const n = await this.page.evaluate(([e, p]) => window.__cvFake.emit(e, p), [event, payload]);
    await this.settle();
    return n;
  }

  /** Fires one event per payload, in order, in one go. */
  async emitAll(event, payloads) {
    await until(() => this.page.evaluate((e) => window.__cvFake.listenerCount(e) > 0, event), {
      what: `a listener for ${event}`,
    });
    await this.page.evaluate(([e, ps]) => ps.forEach((p) => window.__cvFake.emit(e, p)), [event, payloads]);
    await this.settle();
  }

  async listenerCount(event) {
    return this.page.evaluate((e) => window.__cvFake.listenerCount(e), event);
  }

  /** Lets pending promise callbacks and host round trips finish (no timers run). */
  async settle() {
    for (let i = 0; i < 3; i++) await this.page.evaluate(() => new Promise((r) => queueMicrotask(r)));
  }

  /** Advances the browser clock, firing due timers. */
  async tick(ms) {
    await this.page.clock.runFor(ms);
    await this.settle();
  }

  async audios() {
    return this.page.evaluate(() => window.__cvFake.audioState());
  }

  /** Fires an event on audio element i: 'ended', 'error', 'playing', ... */
  async audioEvent(i, type) {
    await this.page.evaluate(([i, t]) => window.__cvFake.audios[i].fire(t), [i, type]);
    await this.settle();
  }

  /** Sets position and duration of audio element i and fires 'timeupdate'. */
  async audioTime(i, position, duration) {
    await this.page.evaluate(
      ([i, p, d]) => {
        const a = window.__cvFake.audios[i];
        a.currentTime = p;
        a.duration = d;
        a.fire('timeupdate');
      },
      [i, position, duration],
    );
    await this.settle();
  }

  /** The sources started on the page's audio context, and their buffers. */
  async sounds() {
    return this.page.evaluate(() => window.__cvFake.soundState());
  }

  /** Sets the audio context's clock (seconds), then runs 250 ms of timers. */
  async soundClock(seconds) {
    await this.page.evaluate((t) => {
      for (const c of window.__cvFake.contexts) c.currentTime = t;
    }, seconds);
    await this.tick(250);
  }

  /** Source i plays to its end. */
  async soundEnd(i) {
    await this.page.evaluate((i) => window.__cvFake.sounds[i].onended(), i);
    await this.settle();
  }

  /** Lets every held resume() settle. */
  async soundRelease() {
    await this.page.evaluate(() => window.__cvFake.held.splice(0).forEach((go) => go()));
    await this.settle();
  }

  /** How often the page suspended its audio context. */
  async soundSuspends() {
    return this.page.evaluate(() => window.__cvFake.contexts.reduce((n, c) => n + c.suspendCalls, 0));
  }

  /**
   * Makes the next play() calls refuse to start ('reject'), start ('resolve')
   * or never settle ('pending'); 'hold' keeps the context's resume() pending
   * until soundRelease().
   */
  async audioPlay(mode) {
    await this.page.evaluate((m) => {
      window.__cvFake.audioPlay = m;
    }, mode);
  }

  async close() {
    await this.context.close();
  }
}

