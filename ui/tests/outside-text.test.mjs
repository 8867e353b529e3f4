// Every text that comes from outside (tips, answers, history, packs, server
// and account replies, voices, games, log lines, diagnostics, error texts)
// reaches both pages as text. Each case sends markup whose error handler
// sets a global, on a page served without the content-security policy so
// that only the page's own care stands between the markup and the DOM: the
// markup must show literally, no element may come of it, and no handler run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, until, T0 } from './support/harness.mjs';
import { openSettings, view, PROVIDERS, PACKS, HS_OK } from './settings-fixtures.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// No quotes, so that the JSON view shows it unescaped too.
const markup = (n) => `<img src=x onerror=xss_${n}=1>`;
const named = (n, what) => {
  cases[n] = what;
  return markup(n);
};

// The text anywhere in the page: its text, tooltips and option group labels.
const shows = (h, text) =>
  h.page.evaluate((t) => {
    const parts = [document.body.textContent];
    for (const e of document.querySelectorAll('[title]')) parts.push(e.title);
    for (const g of document.querySelectorAll('optgroup')) parts.push(g.label);
    return parts.some((p) => p.includes(t));
  }, text);

// The case numbers of markup that became an element or ran its handler.
const injected = (h) =>
  h.page.evaluate(() => {
    const found = new Set();
    for (const img of document.querySelectorAll('img[onerror]')) found.add(img.getAttribute('onerror'));
    for (const k of Object.keys(window)) if (k.startsWith('xss_')) found.add(k);
    return [...new Set([...found].map((t) => Number(/xss_(\d+)/.exec(t)?.[1])))];
  });

// Case number -> what it sends, for the failure message.
const cases = [];

async function check(h, what, text) {
  await until(() => shows(h, text), { timeout: 5000, what: `${what} shown` }).catch(() => {});
  assert.equal(await shows(h, text), true, `${what}: not shown as text`);
  // A broken image reports its error after a network round trip.
  await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual((await injected(h)).map((n) => cases[n] ?? n), [], 'inserted as markup');
  assert.deepEqual(h.errors, [], `${what}: page errors`);
}

const click = (h, sel) => h.page.$eval(sel, (e) => e.click());

const tip = (over) => ({ id: 1, p: 'P1', source: 'rule', text: '补战力', speak: true, at: T0, ...over });
const emit = (event, make) => (h, p) => h.emit(event, make(p));

const OVERLAY_CASES = [
  ['spoken tip', emit('cv:speak', (p) => tip({ text: p }))],
  ['recorded tip', emit('cv:speak', (p) => tip({ text: p, speak: false }))],
  ['question of an answer', emit('cv:speak', (p) => tip({ p: 'ANSWER', source: 'ai', q: p, text: '先升本' }))],
  ['answer', emit('cv:speak', (p) => tip({ p: 'ANSWER', source: 'ai', q: '怎么办', text: p }))],
  ['tip detail', emit('cv:speak', (p) => tip({ detail: p }))],
  ['tip turn', emit('cv:speak', (p) => tip({ turn: p }))],
  ['skip reason', emit('cv:speak', (p) => tip({ speak: false, reason: p }))],
  ['status title', emit('cv:status', (p) => ({ title: p, badge: '', text: '待命', live: true }))],
  ['status badge', emit('cv:status', (p) => ({ title: '酒馆战棋', badge: p, text: '待命', live: true }))],
  ['status text', emit('cv:status', (p) => ({ title: '酒馆战棋', badge: '', text: p, live: false }))],
];

// The cases run one after another on one page, each checked at once.
test('overlay: every outside text is shown as text', async () => {
  const h = await openPage(browser, 'overlay.html', { csp: null });
  for (const [i, [what, act]] of OVERLAY_CASES.entries()) {
    const p = named(i, `overlay ${what}`);
    await act(h, p);
    await check(h, `overlay ${what}`, p);
  }
  await h.close();
});

const packsWith = (pack, over = {}) => ({ ...PACKS, packs: [{ ...PACKS.packs[0], ...pack }], ...over });
const LOG = { path: '/games/Hearthstone/Logs/Power.log', size: 1048576, mtime: 0 };
const game = (over) => ({ index: 0, offset: 0, end: 10, type: 'GT_BATTLEGROUNDS', time: '20:15', sizeMB: 1.5, ...over });
const diag = (over) => ({
  cpu: 3,
  memMB: 120,
  hs: HS_OK,
  state: { detection: '已开启', game: { name: '炉石传说', kind: 'hearthstone' }, state: null },
  server: { configured: true, url: 'https://corvenna.example', ok: true },
  packs: { packs: [{ name: '炉石传说', version: '1.0.0' }] },
  cards: 1834,
  neural: true,
  llmReady: true,
  llmModel: 'deepseek-chat',
  ...over,
});
const rejecting = (text) => () => {
  throw text;
};
const withProviders = (over) => ({ 'settings:get': { ...view(), providers: { ...PROVIDERS, ...over } } });

// Answers the page asks for once, at start: cases that answer different
// channels share a page.
const SETTINGS_START_CASES = [
  ['voice name', (p) => ({ 'tts:voices': [{ id: 'v', name: p, engine: 'system', gender: 'Male', lang: 'zh-CN' }] })],
  ['voice group', (p) => ({ 'tts:voices': [{ id: 'v', name: '晓伊', group: p, engine: 'neural', ready: true }] })],
  ['voice language', (p) => ({ 'tts:voices': [{ id: 'v', name: '慧慧', engine: 'system', lang: p }] })],
  ['pack name at start', (p) => ({ 'server:status': { backend: {}, packs: packsWith({ name: p }) } })],
  ['current game name', (p) => ({ 'game:current': { detection: '已开启', game: { name: p, kind: 'generic', foreground: true } } })],
  ['current game kind', (p) => ({ 'game:current': { detection: '已开启', game: { name: '原神', kind: p, foreground: true } } })],
  ['detection state', (p) => ({ 'game:current': { detection: p, game: null } })],
  ['account name', (p) => ({ 'settings:get': { ...view({ server: { ...view().server, loggedIn: true, username: p } }), providers: PROVIDERS } })],
  ['provider name', (p) => withProviders({ deepseek: { ...PROVIDERS.deepseek, name: p } })],
  ['model label', (p) => withProviders({ deepseek: { ...PROVIDERS.deepseek, models: [{ id: 'deepseek-chat', label: p }] } })],
  ['install folder at start', (p) => ({ 'hs:status': { ...HS_OK, installDir: p } })],
  ['log file at start', (p) => ({ 'hs:logs': [{ ...LOG, path: p }] })],
  ['run log at start', (p) => ({ 'log:get': [`[12:00:00] ${p}`] })],
];

// Events and replies to the user's actions; the answer is set just before.
const answering = (channel, make, sel) => async (h, p) => {
  h.answer(channel, make(p));
  await click(h, sel);
};
const pickingDir = (status, logs, games) => async (h, p) => {
  h.answer('hs:pick-dir', status(p));
  h.answer('hs:logs', logs(p));
  h.answer('replay:list', games(p));
  await click(h, '#btnPickDir');
};
const gamesOf = (make) => pickingDir(() => HS_OK, () => [LOG], make);
const diagWith = (make) => async (h, p) => {
  h.answer('diag:get', diag(make(p)));
  const n = h.invokes('diag:get').length;
  await h.emit('cv:goto', 'diag');
  await h.waitForCall('invoke', 'diag:get', n + 1);
};
const SETTINGS_ACTION_CASES = [
  ['tip in the history', emit('cv:speak', (p) => tip({ text: p }))],
  ['status title', emit('cv:status', (p) => ({ title: p, badge: '', text: '待命', live: false }))],
  ['status badge', emit('cv:status', (p) => ({ title: '通用', badge: p, text: '待命', live: true }))],
  ['status text', emit('cv:status', (p) => ({ title: '通用', badge: 'L0', text: p, live: true }))],
  ['pack name', emit('cv:packs', (p) => packsWith({ name: p }))],
  ['pack version', emit('cv:packs', (p) => packsWith({ version: p }))],
  ['pack description', emit('cv:packs', (p) => packsWith({ description: p }))],
  ['pack tier', emit('cv:packs', (p) => packsWith({ tier: p }))],
  ['signing key id', emit('cv:packs', (p) => packsWith({}, { keyId: p }))],
  ['pack sync error', emit('cv:packs', (p) => packsWith({}, { error: p }))],
  ['session game', emit('cv:session', (p) => ({ name: p, foreground: true, pack: null }))],
  ['session pack', emit('cv:session', (p) => ({ name: '原神', foreground: true, pack: { name: p, tier: 'L1' } }))],
  ['session pack tier', emit('cv:session', (p) => ({ name: '原神', foreground: false, pack: { name: 'x', tier: p } }))],
  ['run log event', emit('cv:log', (p) => p)],
  ['install folder', pickingDir((p) => ({ ...HS_OK, installDir: p }), () => [], () => [])],
  ['latest log', pickingDir((p) => ({ ...HS_OK, latestLog: p }), () => [], () => [])],
  ['log file', pickingDir(() => HS_OK, (p) => [{ ...LOG, path: p }], () => [])],
  ['game type', gamesOf((p) => [game({ type: p })])],
  ['game time', gamesOf((p) => [game({ time: p })])],
  ['game size', gamesOf((p) => [game({ sizeMB: p })])],
  ['replay list error', gamesOf(rejecting)],
  ['picked replay file', answering('replay:pick-file', (p) => p, '#btnPickLog')],
  ['login error', async (h, p) => {
    // Without a name and a password nothing is sent at all.
    await h.page.evaluate(() => {
      document.getElementById('acctUser').value = 'u';
      document.getElementById('acctPass').value = 'p';
    });
    await answering('auth:login', rejecting, '#btnLogin')(h, p);
  }],
  ['register error', answering('auth:register', rejecting, '#btnRegister')],
  ['logout error', answering('auth:logout', rejecting, '#btnLogout')],
  ['model answer', answering('llm:test', (p) => ({ ok: true, model: 'm', ms: 5, text: p }), '#btnLlmTest')],
  ['model name', answering('llm:test', (p) => ({ ok: true, model: p, ms: 5, text: '好' }), '#btnLlmTest')],
  ['model test error', answering('llm:test', (p) => ({ ok: false, error: p }), '#btnLlmTest')],
  ['model test rejection', answering('llm:test', rejecting, '#btnLlmVision')],
  ['server test error', answering('server:test', (p) => ({ ok: false, error: p }), '#btnSrvSave')],
  [
    'server model providers',
    answering('server:test', (p) => ({ ok: true, info: { llm: { enabled: true, providers: [p] } }, quota: { requests: p } }), '#btnSrvSave'),
  ],
  ['sync error', answering('server:sync', (p) => packsWith({}, { error: p }), '#btnSrvSync')],
  ['diagnostics detection', diagWith((p) => ({ state: { detection: p, game: null } }))],
  ['diagnostics game', diagWith((p) => ({ state: { detection: '已开启', game: { name: p, kind: 'x' } } }))],
  ['diagnostics server', diagWith((p) => ({ server: { configured: true, url: p, ok: true } }))],
  ['diagnostics server error', diagWith((p) => ({ server: { configured: true, url: 'u', ok: false, error: p } }))],
  ['diagnostics packs', diagWith((p) => ({ packs: { packs: [{ name: p, version: '1' }] } }))],
  ['diagnostics folder', diagWith((p) => ({ hs: { ...HS_OK, installDir: p } }))],
  ['diagnostics log', diagWith((p) => ({ hs: { ...HS_OK, latestLog: p } }))],
  ['diagnostics model', diagWith((p) => ({ llmModel: p }))],
  ['diagnostics resources', diagWith((p) => ({ cpu: p, memMB: p }))],
  ['diagnostics state', diagWith((p) => ({ state: { detection: '已开启', game: null, state: { note: p, [p]: 1 } } }))],
];

// Greedily: a case joins the first page whose start answers it does not touch.
function startPages(cases, first) {
  const pages = [];
  for (const [i, [what, answers]] of cases.entries()) {
    const p = named(first + i, `settings ${what}`);
    const given = answers(p);
    let page = pages.find((pg) => Object.keys(given).every((k) => !Object.hasOwn(pg.answers, k)));
    if (!page) pages.push((page = { answers: {}, cases: [] }));
    Object.assign(page.answers, given);
    page.cases.push([what, p]);
  }
  return pages;
}

test('settings window: every outside text is shown as text', async () => {
  for (const page of startPages(SETTINGS_START_CASES, OVERLAY_CASES.length)) {
    const h = await openSettings(browser, { answers: page.answers, csp: null });
    for (const [what, p] of page.cases) await check(h, `settings ${what}`, p);
    await h.close();
  }
  const first = OVERLAY_CASES.length + SETTINGS_START_CASES.length;
  const h = await openSettings(browser, { csp: null });
  h.page.on('dialog', (d) => d.dismiss().catch(() => {}));
  for (const [i, [what, act]] of SETTINGS_ACTION_CASES.entries()) {
    const p = named(first + i, `settings ${what}`);
    await act(h, p);
    await check(h, `settings ${what}`, p);
  }
  await h.close();
});
