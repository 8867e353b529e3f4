// Settings window: start-up order, navigation, frame, status, home and history.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, until, deferred, T0 } from './support/harness.mjs';
import { openSettings, emitMany, text, texts, visible, classes, view } from './settings-fixtures.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Records, inside the page, the order of subscriptions and requests as the
// script makes them (the host only sees requests, and after the fact).
const ORDER_PROBE = `(() => {
  const sh = window.__CV_SHELL__;
  if (!sh) return;
  window.__order = [];
  const invoke = sh.invoke.bind(sh), listen = sh.listen.bind(sh);
  sh.invoke = (cmd, args) => {
    if (cmd === 'cv_invoke') window.__order.push('invoke ' + args.channel);
    return invoke(cmd, args);
  };
  sh.listen = (ev, fn) => {
    window.__order.push('listen ' + ev);
    return listen(ev, fn);
  };
})();`;

const visiblePage = (h) => h.page.evaluate(() => [...document.querySelectorAll('section.page')].filter((s) => !s.hidden).map((s) => s.dataset.page));
const activeNav = (h) => h.page.evaluate(() => [...document.querySelectorAll('.nav-btn.active')].map((b) => b.dataset.page));

test('start-up asks its eight channels in order, each after subscribing to the same data', async () => {
  const h = await openSettings(browser);
  assert.deepEqual(
    h.invokes().map((c) => c.channel).slice(0, 8),
    ['game:current', 'tts:voices', 'log:get', 'status:get', 'settings:get', 'hs:status', 'server:status', 'hs:logs'],
  );
  assert.ok(h.invokes().every((c) => Array.isArray(c.args)));

  await h.page.addInitScript(ORDER_PROBE);
  await h.page.reload();
  await until(() => h.page.evaluate(() => (window.__order || []).includes('invoke hs:logs')), { what: 'start-up' });
  const order = await h.page.evaluate(() => window.__order);
  const at = (what) => {
    const i = order.indexOf(what);
    assert.ok(i >= 0, `${what} in ${order.join(', ')}`);
    return i;
  };
  for (const [event, channel] of [
    ['cv:session', 'game:current'],
    ['cv:log', 'log:get'],
    ['cv:status', 'status:get'],
    ['cv:settings', 'settings:get'],
    ['cv:packs', 'server:status'],
  ]) {
    assert.ok(at('listen ' + event) < at('invoke ' + channel), `${event} before ${channel}`);
  }
  assert.ok(at('listen cv:goto') < at('invoke game:current'), 'navigation comes first');
  assert.ok(at('listen cv:speak') < at('invoke settings:get'));
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('navigation: buttons, the address fragment and cv:goto with its aliases', async () => {
  const h = await openSettings(browser, { hash: '#game' });
  assert.deepEqual(await visiblePage(h), ['games']);
  assert.deepEqual(await activeNav(h), ['games']);

  const cases = [
    ['llm', 'settings'],
    ['server', 'settings'],
    ['voice', 'settings'],
    ['replay', 'games'],
    ['history', 'history'],
    ['about', 'diag'],
    ['nonsense', 'home'],
    ['settings', 'settings'],
    ['diag', 'diag'],
  ];
  for (const [name, page] of cases) {
    const before = h.invokes('diag:get').length;
    await h.emit('cv:goto', name);
    assert.deepEqual(await visiblePage(h), [page], name);
    assert.deepEqual(await activeNav(h), [page], name);
    if (page === 'diag') assert.equal(h.invokes('diag:get').length, before + 1, `${name} refreshes the diagnostics`);
  }

  // An anchor scrolls its box to the top of the pages (as far as they scroll).
  for (const id of ['voice', 'server', 'llm', 'replay']) {
    await h.emit('cv:goto', id);
    const [off, atEnd] = await h.page.evaluate((id) => {
      const pages = document.getElementById('pages');
      const o = document.getElementById(id).getBoundingClientRect().top - pages.getBoundingClientRect().top;
      return [o, Math.abs(pages.scrollTop + pages.clientHeight - pages.scrollHeight) < 2];
    }, id);
    assert.ok(Math.abs(off) < 2 || (atEnd && off > 0), `${id} box at ${off}px from the top`);
  }
  await h.emit('cv:goto', 'home');
  assert.equal(await h.page.evaluate(() => document.getElementById('pages').scrollTop), 0);

  await h.page.click('.nav-btn[data-page="history"]');
  assert.deepEqual(await visiblePage(h), ['history']);
  await h.page.click('.nav-btn[data-page="home"]');
  await h.page.click('#hmAllHistory');
  assert.deepEqual(await visiblePage(h), ['history']);

  await h.page.click('#winMin');
  await h.page.click('#winClose');
  await h.page.click('.nav-btn[data-page="home"]');
  await h.page.click('#hmOverlay');
  await h.waitForCall('send', 'overlay:hide');
  assert.deepEqual(h.sends().map((c) => c.channel), ['win:min', 'win:close', 'overlay:hide']);
  assert.equal(await text(h, '#hmOverlay'), '隐藏浮窗');

  await h.close();
});

test('renderStatus: Hearthstone play, other titles, empty parts and a missing payload', async () => {
  const h = await openSettings(browser);
  const cases = [
    {
      st: { title: '酒馆战棋', badge: 'L2', text: '第 3 回合', live: true, warn: false },
      game: '正在陪你玩：炉石传说', tier: '深度适配', foot: '酒馆战棋', sub: 'L2 · 第 3 回合', parse: '酒馆战棋', card: 'watching',
    },
    {
      st: { title: '酒馆战棋', badge: '', text: '等待', live: false, warn: false },
      game: '酒馆战棋', tier: '待命', foot: '酒馆战棋', sub: '等待', parse: '等待进入对局', card: 'idle',
    },
    {
      st: { title: '炉石传说', badge: '天梯', text: '对局中', live: true, warn: true },
      game: '正在陪你玩：炉石传说', tier: '天梯', foot: '炉石传说', sub: '天梯 · 对局中', parse: '炉石对局', card: 'watching', warn: true,
    },
    {
      st: { title: '回放 · 酒馆战棋', badge: '8×', text: '回放中', live: true, warn: false },
      game: '回放 · 酒馆战棋', tier: '8×', foot: '回放 · 酒馆战棋', sub: '8× · 回放中', parse: '酒馆战棋', card: 'watching',
    },
    { st: { title: '', badge: '', live: false }, game: 'Corvenna', tier: '待命', foot: 'Corvenna', sub: '', parse: '等待进入对局', card: 'idle' },
  ];
  for (const c of cases) {
    await h.emit('cv:status', c.st);
    const label = JSON.stringify(c.st);
    assert.equal(await text(h, '#hmGame'), c.game, label);
    assert.equal(await text(h, '#hmTier'), c.tier, label);
    assert.equal((await classes(h, '#hmTier')).includes('warn'), !!c.warn, label);
    assert.equal(await text(h, '#hmStatus'), c.st.text || '', label);
    assert.equal(await text(h, '#footTitle'), c.foot, label);
    assert.equal(await text(h, '#footSub'), c.sub, label);
    assert.equal(await text(h, '#pipeParse .p-detail'), c.parse, label);
    assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), c.card, label);
  }
  await h.emit('cv:status', null);
  assert.equal(await text(h, '#hmGame'), 'Corvenna', 'a missing payload keeps the last status');

  await h.emit('cv:busy', true);
  assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), 'thinking');
  assert.equal(await text(h, '#pipeDecide .p-detail'), '大模型思考中');
  assert.match(await classes(h, '#pipeDecide'), /active/);
  await h.emit('cv:busy', false);
  assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), 'idle');
  await h.close();
});

test('the home orb turns on its own steps with no animation running, and rests when idle', async () => {
  const h = await openSettings(browser);
  const look = () => h.page.evaluate(() => {
    const ring = document.querySelector('#statusCard .orb-ring');
    const m = new DOMMatrix(getComputedStyle(ring).transform === 'none' ? undefined : getComputedStyle(ring).transform);
    return {
      running: document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.target.closest('.orb')).length,
      turn: Math.round((Math.atan2(m.b, m.a) * 180) / Math.PI + 360) % 360,
      bar: parseFloat(getComputedStyle(document.querySelector('#statusCard .orb-wave i')).height),
    };
  });
  await h.emit('cv:status', { title: '酒馆战棋', badge: 'L2', text: '第 3 回合', live: true });
  assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), 'watching');
  await h.tick(600);
  assert.deepEqual(await look(), { running: 0, turn: 90, bar: 6 });
  await h.emit('cv:busy', true);
  await h.tick(400);
  assert.deepEqual(await look(), { running: 0, turn: 180, bar: 6 });
  await h.emit('cv:busy', false);
  await h.emit('cv:status', { title: '', badge: '', live: false });
  await h.tick(1000);
  assert.deepEqual(await look(), { running: 0, turn: 0, bar: 6 });
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('home: source chips and pipeline follow the Hearthstone status, the voice and live play', async () => {
  const h = await openSettings(browser, {
    answers: { 'hs:status': { installDir: null, logConfig: { ok: false, exists: false } } },
  });
  assert.deepEqual(await texts(h, '#hmSources .src'), ['未找到炉石', 'Power.log 未开启', '本地规则', '本地神经语音']);
  assert.deepEqual(await texts(h, '#hmSources .src.off'), ['未找到炉石', 'Power.log 未开启']);
  assert.equal(await text(h, '#pipeLog .p-detail'), '还没开启官方日志');
  assert.equal(await classes(h, '#pipeParse'), 'pipe');
  assert.equal(await text(h, '#pipeVoice .p-detail'), '晓伊', 'the chosen voice names the last stage');

  await h.page.click('.nav-btn[data-page="games"]');
  const enabled = { installDir: 'D:\\HS', logConfig: { ok: true, exists: true } };
  h.answer('hs:enable-log', enabled);
  h.answer('hs:status', enabled); // the back end's status from then on, read again on a status line
  await h.page.click('#btnEnableLog');
  await until(async () => (await texts(h, '#hmSources .src'))[1] === 'Power.log 已开启', { what: 'log chip' });
  await h.emit('cv:status', { title: '酒馆战棋', badge: '', text: '第 1 回合', live: true });
  assert.deepEqual(await texts(h, '#hmSources .src'), ['Hearthstone.exe 已绑定', 'Power.log 实时解析', '本地规则', '本地神经语音']);
  assert.deepEqual(
    await h.page.evaluate(() => [...document.querySelectorAll('#hmPipeline .pipe')].map((p) => [p.className, p.querySelector('.p-detail').textContent])),
    [
      ['pipe done', 'Power.log 已连接'],
      ['pipe done', '酒馆战棋'],
      ['pipe done', '第 1 回合'],
      ['pipe active', '本地规则监听中'],
      ['pipe done', '本地规则'],
      ['pipe done', '晓伊'],
    ],
  );
  // A system voice turns the last chip grey.
  await h.page.click('.nav-btn[data-page="settings"]');
  await h.page.selectOption('#selVoice', 'sys:huihui');
  await h.waitForCall('invoke', 'settings:set');
  assert.deepEqual(h.invokes('settings:set').at(-1).args, [{ voice: 'sys:huihui' }]);
  assert.equal((await texts(h, '#hmSources .src'))[3], '系统语音');
  await h.close();
});

test('home chips before settings:get answers: the default voice is the neural one', async () => {
  const never = deferred();
  const h = await openSettings(browser, { answers: { 'settings:get': () => never.promise } });
  assert.deepEqual(
    await h.page.evaluate(() => [...document.querySelectorAll('#hmSources .src')].map((c) => [c.textContent, c.className])),
    [
      ['Hearthstone.exe 已绑定', 'src'],
      ['Power.log 已开启', 'src'],
      ['本地规则', 'src'],
      ['本地神经语音', 'src'],
    ],
  );
  await h.close();
});

function tip(i, over = {}) {
  return { id: i, p: 'P2', text: `提示 ${i}`, speak: true, source: 'rule', at: T0 + i * 1000, ...over };
}

test('tips: speaking for 4 s from the last spoken one, history capped at 200, counters per game', async () => {
  const h = await openSettings(browser);
  await h.emit('cv:speak', tip(1));
  assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), 'speaking');
  assert.equal(await text(h, '#pipeVoice .p-detail'), '正在播报');
  await h.tick(3000);
  await h.emit('cv:speak', tip(2));
  await h.tick(1100); // 4.1 s after the first: the second keeps it speaking
  assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), 'speaking');
  await h.tick(3000); // 4.1 s after the second
  assert.equal(await h.page.getAttribute('#statusCard', 'data-state'), 'idle');
  assert.equal(await text(h, '#pipeVoice .p-detail'), '晓伊', 'the pipeline stops speaking with the card');

  // 28 more before the game goes live: the counters start from 0 then.
  await emitMany(h, 'cv:speak', Array.from({ length: 28 }, (_, k) => tip(k + 3, { speak: (k + 3) % 2 === 0 })));
  await h.emit('cv:status', { title: '酒馆战棋', text: '对局中', live: true });
  assert.deepEqual(await texts(h, '.counter .num'), ['0', '0', '0', '0']);
  await h.emit('cv:speak', tip(31, { source: 'ai', p: 'P1' }));
  await h.emit('cv:speak', tip(32, { speak: false }));
  await h.emit('cv:speak', tip(33, { p: 'ANSWER', source: 'ai', q: '怎么办' }));
  assert.deepEqual(await texts(h, '.counter .num'), ['3', '2', '1', '2']);

  // Recent: newest three; chips name AI only outside answers; skipped ones say so.
  assert.deepEqual(await texts(h, '#hmRecent .h-text'), ['提示 33', '提示 32', '提示 31']);
  assert.deepEqual(await texts(h, '#hmRecent .chip'), ['回答', '提示', 'AI 建议']);
  assert.deepEqual(await h.page.evaluate(() => [...document.querySelectorAll('#hmRecent .h-item')].map((e) => e.className)), [
    'h-item',
    'h-item skipped',
    'h-item',
  ]);
  assert.match(await text(h, '#hmRecent .h-item.skipped .h-meta'), / · 只记录$/);

  // Past 200 the oldest drop and the game's start moves with them.
  await emitMany(h, 'cv:speak', Array.from({ length: 177 }, (_, k) => tip(k + 34)));
  const rows = await texts(h, '#hsList .h-text');
  assert.equal(rows.length, 200);
  assert.equal(rows[0], '提示 210');
  assert.equal(rows[199], '提示 11');
  assert.deepEqual(await texts(h, '.counter .num'), ['180', '179', '1', '2']);
  assert.deepEqual(h.errors, []);
  await h.close();
});

// Opened (or opened again) after a game: the run's tips come with the
// status, the game's counters with them, and a tip heard meanwhile is not
// shown twice.
test('a window opened after tips were given shows the run\'s tips and the last game\'s counts', async () => {
  const status = deferred();
  const given = Array.from({ length: 30 }, (_, k) => tip(k + 1, { speak: k % 3 !== 0, source: k >= 25 ? 'ai' : undefined }));
  const h = await openSettings(browser, {
    answers: {
      'status:get': () => status.promise,
    },
  });
  // Heard while the answer was on its way: one the back end also has, and a newer one.
  await h.emit('cv:speak', given[29]);
  await h.emit('cv:speak', tip(31, { p: 'P3', text: '复盘：第四名' }));
  status.resolve({ title: '酒馆战棋', badge: '', text: '对局结束', live: false, tips: given, gameStart: 10 });
  await until(async () => (await texts(h, '#hsList .h-text')).length === 31, { what: 'the run\'s tips drawn' });
  const rows = await texts(h, '#hsList .h-text');
  assert.equal(rows[0], '复盘：第四名');
  assert.equal(rows[1], '提示 30');
  assert.equal(rows[30], '提示 1');
  assert.deepEqual(await texts(h, '#hmRecent .h-text'), ['复盘：第四名', '提示 30', '提示 29']);
  // Tips 11..31 are the last game's: 21 in all, 6 of them only logged, 5 by the model.
  assert.deepEqual(await texts(h, '.counter .num'), ['21', '15', '6', '5']);
  // The next game starts its counters afresh.
  await h.emit('cv:status', { title: '酒馆战棋', text: '对局中', live: true });
  assert.deepEqual(await texts(h, '.counter .num'), ['0', '0', '0', '0']);
  assert.deepEqual(h.errors, []);
  await h.close();
});

// Opened as a game begins: the status marks the game's start after every
// tip it carries, and the game's first tip was heard before the status came.
test('a window opened as a game begins counts the tip heard before the status', async () => {
  const status = deferred();
  const given = Array.from({ length: 30 }, (_, k) => tip(k + 1));
  const h = await openSettings(browser, { answers: { 'status:get': () => status.promise } });
  await h.emit('cv:speak', tip(31, { text: '本局第一条' }));
  status.resolve({ title: '酒馆战棋', badge: '', text: '第 1 回合', live: true, tips: given, gameStart: 30 });
  await until(async () => (await texts(h, '#hsList .h-text')).length === 31, { what: 'the run\'s tips drawn' });
  assert.deepEqual(await texts(h, '.counter .num'), ['1', '1', '0', '0']);
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('opened in the middle of a game, and after more tips than the page keeps', async () => {
  const given = Array.from({ length: 300 }, (_, k) => tip(k + 1));
  const h = await openSettings(browser, {
    answers: { 'status:get': { title: '酒馆战棋', badge: '', text: '第 3 回合', live: true, tips: given, gameStart: 290 } },
  });
  await until(async () => (await texts(h, '#hsList .h-text')).length === 200, { what: 'the run\'s tips drawn' });
  assert.equal((await texts(h, '#hsList .h-text'))[199], '提示 101');
  // Live when the page opened: still the game that began at tip 291.
  assert.deepEqual(await texts(h, '.counter .num'), ['10', '10', '0', '0']);
  await h.close();
});

test('a history row carries what the card shows: the question, the turn, the detail and the reason it was not spoken', async () => {
  const h = await openSettings(browser);
  const at = T0 + 5000;
  await emitMany(h, 'cv:speak', [
    { id: 1, p: 'P1', text: '升本', turn: 4, detail: '对手下回合最多打 12 点', speak: true, at },
    { id: 2, p: 'P2', text: '看看对手', turn: 5, chatty: true, speak: false, reason: '详细模式才播报', at },
    { id: 3, p: 'P2', text: '旧提示', speak: false, reason: '', at },
    { id: 4, p: 'ANSWER', text: '先卖掉它', q: '这张牌留吗', speak: true, at },
  ]);
  await h.page.click('.nav-btn[data-page="history"]');
  const rows = await h.page.evaluate(() =>
    [...document.querySelectorAll('#hsList .h-item')].map((r) => [...r.children].map((c) => [c.className, c.textContent])),
  );
  const time = await h.page.evaluate((ms) => new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(new Date(ms)), at);
  assert.deepEqual(rows, [
    [['h-meta', '回答' + time], ['h-q', '你问：这张牌留吗'], ['h-text', '先卖掉它']],
    [['h-meta', '提示' + time + ' · 只记录'], ['h-text', '旧提示']],
    [['h-meta', '提示' + time + ' · 第 5 回合 · 详细模式才播报'], ['h-text', '看看对手']],
    [['h-meta', '建议' + time + ' · 第 4 回合'], ['h-text', '升本'], ['h-detail', '对手下回合最多打 12 点']],
  ]);
  await h.close();
});

test('a tip the card skipped is counted and shown as not heard, with the card\'s reason', async () => {
  const h = await openSettings(browser);
  await h.emit('cv:status', { title: '酒馆战棋 · 回放', text: '回放中 0%', live: true });
  await emitMany(h, 'cv:speak', [tip(1), tip(2), tip(3, { speak: false, reason: '详细模式才播报' })]);
  assert.deepEqual(await texts(h, '.counter .num'), ['3', '2', '1', '0']);
  await h.emit('cv:tip-skipped', { id: 2, reason: '回放太快，没来得及播' });
  // Neither an unknown tip nor one the gate already held back changes.
  await h.emit('cv:tip-skipped', { id: 99, reason: '被打断' });
  await h.emit('cv:tip-skipped', { id: 3, reason: '被打断' });
  assert.deepEqual(await texts(h, '.counter .num'), ['3', '1', '2', '0']);
  await h.page.click('.nav-btn[data-page="history"]');
  const rows = await h.page.evaluate(() =>
    [...document.querySelectorAll('#hsList .h-item')].map((r) => [r.className, r.querySelector('.h-meta').textContent.replace(/^.*?\d\d:\d\d:\d\d/, '')]),
  );
  assert.deepEqual(rows, [
    ['h-item skipped', ' · 详细模式才播报'],
    ['h-item skipped', ' · 回放太快，没来得及播'],
    ['h-item', ''],
  ]);
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('history filters, a tip without a time, and the empty texts', async () => {
  const h = await openSettings(browser);
  await h.page.click('.nav-btn[data-page="history"]');
  assert.deepEqual(await texts(h, '#hsList .empty'), ['还没有提示。对局里的播报会记在这里。']);
  await h.page.click('#hsFilters [data-f="ANSWER"]');
  assert.deepEqual(await texts(h, '#hsList .empty'), ['还没有提示。对局里的播报会记在这里。']);
  await h.emit('cv:speak', tip(1, { p: 'P0' }));
  assert.deepEqual(await texts(h, '#hsList .empty'), ['这个分类下还没有记录']);
  await h.emit('cv:speak', tip(2, { p: 'ANSWER', source: 'ai', at: undefined, text: '<b>不是标记</b>' }));
  await h.emit('cv:speak', tip(3, { p: 'ANSWER' }));
  assert.deepEqual(await texts(h, '#hsList .h-text'), ['提示 3', '<b>不是标记</b>']);
  assert.equal(await h.page.locator('#hsList b').count(), 0, 'tip text is text');
  assert.deepEqual(
    await h.page.evaluate(() => [...document.querySelectorAll('#hsFilters button.active')].map((b) => b.dataset.f)),
    ['ANSWER'],
  );
  // Without `at` the time of drawing (the paused clock) is shown.
  assert.ok((await texts(h, '#hsList .h-meta'))[1].includes('20:00:00'));
  await h.page.click('#hsFilters [data-f="P0"]');
  assert.deepEqual(await texts(h, '#hsList .chip'), ['紧急']);
  await h.page.click('#hsFilters [data-f="all"]');
  assert.equal((await texts(h, '#hsList .h-item')).length, 3);
  await h.close();
});

test('the card button says what it will do: 显示浮窗 while the card is hidden, however it was hidden', async () => {
  const h = await openSettings(browser, { answers: { 'settings:get': { ...view({ overlay: { hidden: true } }) } } });
  assert.equal(await text(h, '#hmOverlay'), '显示浮窗');
  await h.page.click('#hmOverlay');
  assert.deepEqual(h.sends('overlay:hide').length, 1);
  // The back end tells every window once the card is shown again (the button, Alt+H, the tray).
  await h.emit('cv:settings', { overlay: { hidden: false } });
  assert.equal(await text(h, '#hmOverlay'), '隐藏浮窗');
  await h.emit('cv:settings', { overlay: { hidden: true } });
  assert.equal(await text(h, '#hmOverlay'), '显示浮窗');
  await h.emit('cv:settings', { muted: true });
  assert.equal(await text(h, '#hmOverlay'), '显示浮窗', 'a view without the card keeps the label');
  await h.close();
});

test('verbosity and mute: both controls, hints, patches and cv:settings', async () => {
  // The back end here answers a patch with just what changed.
  const h = await openSettings(browser, { answers: { 'settings:set': (args) => args[0] } });
  const active = () => h.page.evaluate(() => [...document.querySelectorAll('[data-setting="verbosity"] button.active')].map((b) => b.dataset.v));
  assert.deepEqual(await active(), ['standard', 'standard']);
  assert.equal(await text(h, '#hmVerbosityHint'), '播报紧急、建议和普通提示；对手信息等只记录在浮窗里。');

  await h.page.click('.seg[data-setting="verbosity"] [data-v="quiet"]');
  assert.deepEqual(await active(), ['quiet', 'quiet']);
  assert.equal(await text(h, '#verbosityHint'), '只播报紧急提示、关键建议和你主动提问的回答。');
  await h.waitForCall('invoke', 'settings:set');
  assert.deepEqual(h.invokes('settings:set').at(-1).args, [{ verbosity: 'quiet' }]);

  await h.emit('cv:settings', view({ verbosity: 'detailed', muted: true }));
  assert.deepEqual(await active(), ['detailed', 'detailed']);
  assert.equal(await text(h, '#hmMute'), '取消静音');
  assert.equal(await h.page.isChecked('#chkMuted'), true);

  await h.page.click('#hmMute');
  await h.waitForCall('invoke', 'settings:set', 2);
  assert.deepEqual(h.invokes('settings:set').at(-1).args, [{ muted: false }]);
  assert.equal(await text(h, '#hmMute'), '取消静音', 'the button follows the settings, not the click');
  await h.emit('cv:settings', { muted: false });
  assert.equal(await text(h, '#hmMute'), '静音');
  assert.deepEqual(await active(), ['detailed', 'detailed'], 'a partial view keeps the rest');
  assert.equal(await visible(h, '#hmVerbosityHint'), true);
  await h.close();
});
