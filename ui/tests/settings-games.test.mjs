// Settings window, games page: Hearthstone status forms, feature switches,
// the recognised game, packs and the replay test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, until, deferred } from './support/harness.mjs';
import { openSettings, text, texts, visible, classes, view, merge, PACKS, PROVIDERS } from './settings-fixtures.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function games(h) {
  await h.page.click('.nav-btn[data-page="games"]');
}

test('Hearthstone box: each status form, the enable button and an error alert', async () => {
  const cases = [
    {
      st: { installDir: null, logConfig: { ok: false, exists: true }, latestLog: null },
      dir: ['没找到，请手动选择包含 Hearthstone.exe 的文件夹', 'spacer bad'],
      log: ['日志配置缺少 [Power] 段，Corvenna 读不到对局', 'spacer bad'],
      latest: '还没有 Power.log（开启日志后重启炉石，进一局即可）',
    },
    {
      st: { installDir: 'D:\\Games\\Hearthstone', logConfig: { ok: false, exists: false } },
      dir: ['D:\\Games\\Hearthstone', 'spacer ok'],
      log: ['还没有日志配置文件，Corvenna 读不到对局', 'spacer bad'],
      latest: '还没有 Power.log（开启日志后重启炉石，进一局即可）',
    },
    {
      st: { installDir: 'D:\\HS', logConfig: { ok: true, exists: true }, latestLog: 'D:\\HS\\Logs\\Power.log' },
      dir: ['D:\\HS', 'spacer ok'],
      log: ['已开启', 'spacer ok'],
      latest: 'D:\\HS\\Logs\\Power.log',
    },
  ];
  for (const c of cases) {
    const h = await openSettings(browser, { answers: { 'hs:status': c.st } });
    const label = JSON.stringify(c.st);
    assert.deepEqual([await text(h, '#hsDir'), await classes(h, '#hsDir')], c.dir, label);
    assert.deepEqual([await text(h, '#hsLog'), await classes(h, '#hsLog')], c.log, label);
    assert.equal(await text(h, '#hsLatest'), c.latest, label);
    // Both are cut with an ellipsis when long: the whole text is the tooltip.
    assert.equal(await h.page.getAttribute('#hsDir', 'title'), c.dir[0], label);
    assert.equal(await h.page.getAttribute('#hsLatest', 'title'), c.latest, label);
    const ok = c.st.logConfig.ok;
    assert.equal(await text(h, '#btnEnableLog'), ok ? '重新写入' : '一键开启', label);
    assert.equal((await classes(h, '#btnEnableLog')).includes('primary'), !ok, label);
    await h.close();
  }

  const h = await openSettings(browser, { answers: { 'hs:status': cases[0].st } });
  await games(h);
  h.answer('hs:enable-log', { installDir: null, logConfig: { ok: true, exists: true } });
  await h.page.click('#btnEnableLog');
  await until(async () => (await text(h, '#hsLog')) === '已开启，重启炉石后生效', { what: 'enabled text' });
  assert.equal(await text(h, '#btnEnableLog'), '重新写入');
  // The file written is named, so a game in another Wine prefix shows why it logs nothing.
  const file = '/home/u/Games/battlenet/drive_c/users/u/AppData/Local/Blizzard/Hearthstone/log.config';
  h.answer('hs:enable-log', { installDir: 'D:\\HS', logConfig: { ok: true, exists: true, file } });
  await h.page.click('#btnEnableLog');
  await until(async () => (await text(h, '#hsLog')) === '已开启，重启炉石后生效：' + file, { what: 'file named' });

  // A status with an error raises an alert with its text; the folder pick reloads the log list.
  const alerts = [];
  h.page.on('dialog', (d) => {
    alerts.push([d.type(), d.message()]);
    d.dismiss();
  });
  h.answer('hs:pick-dir', { installDir: 'E:\\HS', logConfig: { ok: true }, error: '这个文件夹里没有 Hearthstone.exe' });
  const logsBefore = h.invokes('hs:logs').length;
  await h.page.click('#btnPickDir');
  await until(() => alerts.length === 1 && h.invokes('hs:logs').length === logsBefore + 1, { what: 'alert and reload' });
  assert.deepEqual(alerts, [['alert', '这个文件夹里没有 Hearthstone.exe']]);
  assert.equal(await text(h, '#hsDir'), 'E:\\HS');
  await h.close();
});

test('a status line makes the page read the Hearthstone status again, one read at a time', async () => {
  const idle = { title: 'Corvenna', badge: '待命', text: '打开游戏后自动开始 · Alt+Q 截图提问', live: false, warn: false };
  let st = { installDir: null, logConfig: { ok: false, exists: false }, latestLog: null };
  let held = null;
  const h = await openSettings(browser, { answers: { 'hs:status': () => (held ? held.promise.then(() => st) : st) } });
  await games(h);
  await until(async () => (await text(h, '#hsDir')) === '没找到，请手动选择包含 Hearthstone.exe 的文件夹', { what: 'first status' });

  // Found, logging on and a log file: the status line the back end sends then brings all three.
  st = { installDir: 'D:\\HS', logConfig: { ok: true, exists: true }, latestLog: 'D:\\HS\\Logs\\Power.log' };
  const logs = h.invokes('hs:logs').length;
  await h.emit('cv:status', idle);
  await until(async () => (await text(h, '#hsDir')) === 'D:\\HS', { what: 'the found install' });
  assert.equal(await text(h, '#hsLog'), '已开启');
  assert.equal(await text(h, '#hsLatest'), 'D:\\HS\\Logs\\Power.log');
  assert.deepEqual(await texts(h, '#hmSources .src'), ['Hearthstone.exe 已绑定', 'Power.log 已开启', '本地规则', '本地神经语音']);
  // A new install has its own logs to list.
  await until(() => h.invokes('hs:logs').length === logs + 1, { what: 'the log list read again' });

  // A burst of lines while a read is out: one more read after it, not one per line.
  held = deferred();
  const reads = h.invokes('hs:status').length;
  await h.emit('cv:status', { ...idle, live: true, title: '酒馆战棋', text: '第 1 回合' });
  await until(() => h.invokes('hs:status').length === reads + 1, { what: 'the read' });
  for (let n = 2; n <= 6; n++) await h.emit('cv:status', { ...idle, live: true, title: '酒馆战棋', text: `第 ${n} 回合` });
  const release = held;
  held = null;
  release.resolve();
  await until(() => h.invokes('hs:status').length === reads + 2, { what: 'the one read after the burst' });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(h.invokes('hs:status').length, reads + 2);
  assert.equal(h.invokes('hs:logs').length, logs + 1, 'the same install: no new log list');
  assert.deepEqual(await texts(h, '#hmSources .src'), ['Hearthstone.exe 已绑定', 'Power.log 实时解析', '本地规则', '本地神经语音']);
  await h.close();
});

test('feature switches show on unless false and save one key each', async () => {
  const features = { heroPick: false, combatPlan: true, genericHp: false, detectGames: true }; // review and others missing
  const h = await openSettings(browser, { answers: { 'settings:get': view({ features }) } });
  await games(h);
  const state = () =>
    h.page.evaluate(() =>
      ['featHero', 'featPlan', 'featReview', 'featGenericHp', 'featGenericScene', 'featGenericStuck', 'featDetect'].map(
        (id) => document.getElementById(id).checked,
      ),
    );
  assert.deepEqual(await state(), [false, true, true, false, true, true, true]);
  await h.page.click('label:has(#featReview)');
  await h.page.click('label:has(#featHero)');
  await h.waitForCall('invoke', 'settings:set', 2);
  assert.deepEqual(
    h.invokes('settings:set').map((c) => c.args),
    [[{ features: { review: false } }], [{ features: { heroPick: true } }]],
  );
  await h.close();
});

test('recognised game: game:current, then cv:session with and without a pack', async () => {
  const h = await openSettings(browser, {
    answers: { 'game:current': { detection: '已开启', game: { name: '原神', kind: '通用', foreground: false } } },
  });
  await games(h);
  assert.equal(await text(h, '#detState'), '游戏识别已开启');
  assert.equal(await text(h, '#nowGame'), '原神');
  assert.equal(await text(h, '#nowMode'), '通用');
  assert.equal(await text(h, '#nowDetail'), '在后台（通用模式暂停观察）');

  await h.emit('cv:session', { name: '炉石传说', kind: 'hearthstone', pack: { name: '炉石传说', tier: 'L2' }, foreground: true });
  assert.equal(await text(h, '#nowMode'), '炉石传说 · 深度适配');
  assert.equal(await text(h, '#nowDetail'), '在前台');
  await h.emit('cv:session', { name: 'X', pack: { name: '某包', tier: 'L9' }, foreground: true });
  assert.equal(await text(h, '#nowMode'), '某包 · L9');
  await h.emit('cv:session', { name: 'Y', pack: null, foreground: true });
  assert.equal(await text(h, '#nowMode'), '通用模式');
  await h.emit('cv:session', null);
  assert.equal(await text(h, '#nowGame'), '还没识别到游戏');
  assert.equal(await visible(h, '#nowMode'), false);
  assert.equal(await text(h, '#nowDetail'), '打开游戏后自动识别');
  await h.close();
});

test('a Hearthstone game reads as its pack and tier, and is not said to pause in the back', async () => {
  // game:current names the pack's game by its tier code; the page shows the pack instead.
  const h = await openSettings(browser, {
    answers: {
      'game:current': {
        detection: '已开启',
        game: { name: '炉石传说', kind: 'L2', foreground: false, pack: { id: 'hearthstone', name: '炉石传说', tier: 'L2' } },
      },
    },
  });
  await games(h);
  assert.equal(await text(h, '#nowMode'), '炉石传说 · 深度适配');
  assert.equal(await text(h, '#nowDetail'), '在后台');
  await h.emit('cv:session', { name: '炉石传说', kind: 'pack', pack: { id: 'hearthstone', name: '炉石传说', tier: 'L2' }, foreground: false });
  assert.equal(await text(h, '#nowMode'), '炉石传说 · 深度适配');
  assert.equal(await text(h, '#nowDetail'), '在后台');
  await h.emit('cv:session', { name: '原神', kind: 'generic', pack: { id: 'generic', name: '通用', tier: 'L0' }, foreground: false });
  assert.equal(await text(h, '#nowDetail'), '在后台（通用模式暂停观察）');
  await h.close();
});

test('during a replay the games, diagnostics and home pages agree with the status line', async () => {
  const h = await openSettings(browser, {
    answers: { 'game:current': { detection: '已开启', game: null } },
  });
  const replaying = { title: '酒馆战棋 · 回放', badge: '8×', text: '回放中 40%', live: true, warn: false };
  await h.emit('cv:status', replaying);
  assert.equal(await text(h, '#footTitle'), '酒馆战棋 · 回放');
  assert.deepEqual(await texts(h, '#hmSources .src'), ['Hearthstone.exe 已绑定', '历史日志回放中', '本地规则', '本地神经语音']);
  assert.equal(await text(h, '#pipeLog .p-detail'), '正在读取历史日志');
  assert.equal(await text(h, '#pipeParse .p-detail'), '酒馆战棋');

  await games(h);
  assert.equal(await text(h, '#nowGame'), '酒馆战棋 · 回放');
  assert.equal(await text(h, '#nowMode'), '回放 · 8×');
  assert.equal(await text(h, '#nowDetail'), '回放中 40%');

  h.answer('diag:get', {
    cpu: 1,
    memMB: 100,
    hs: {},
    state: { detection: '已开启', game: null, state: { turn: 1 } },
    server: {},
    cards: 0,
  });
  await h.page.click('.nav-btn[data-page="diag"]');
  await h.waitForCall('invoke', 'diag:get');
  await h.settle();
  const row = await h.page.evaluate(() => {
    const dt = [...document.querySelectorAll('#dgAdapter dt')].find((d) => d.textContent === '当前游戏');
    return [dt.nextElementSibling.textContent, dt.nextElementSibling.className];
  });
  assert.deepEqual(row, ['酒馆战棋 · 回放', 'ok']);

  // The replay ends: the pages fall back to what the detection says.
  await h.emit('cv:status', { title: '炉石传说', badge: '待命', text: '进入酒馆战棋自动开始', live: false });
  assert.equal(await text(h, '#nowGame'), '还没识别到游戏');
  assert.equal(await visible(h, '#nowMode'), false);
  assert.equal((await texts(h, '#hmSources .src'))[1], 'Power.log 已开启');
  await h.close();
});

test('packs: rows, meta line, the re-trust button and errors', async () => {
  const h = await openSettings(browser);
  await games(h);
  assert.deepEqual(await texts(h, '#packList .game .m'), ['炉石传说 1.0.0', '通用 1.0.0（没有适配包的游戏都用它）']);
  assert.deepEqual(await texts(h, '#packList .game .s'), ['深度适配 · 内置', '通用 · 内置']);
  assert.equal(await h.page.getAttribute('#packList .game', 'title'), '酒馆战棋深度适配');
  assert.equal(await text(h, '#packsMeta'), '还没连接服务器，使用内置适配包');
  assert.equal(await visible(h, '#btnSrvRetrust'), false);

  const server = { id: 'x', tier: 'L1', name: '<i>某游戏</i>', version: '2', fallback: false, source: 'server', description: '' };
  await h.emit('cv:packs', { ...PACKS, packs: [server], syncing: true, keyId: 'ab12cd34ef56ab78', keyMismatch: true });
  assert.deepEqual(await texts(h, '#packList .game .m'), ['<i>某游戏</i> 2']);
  assert.equal(await h.page.locator('#packList i').count(), 0);
  assert.deepEqual(await texts(h, '#packList .game .s'), ['轻适配 · 服务器']);
  assert.equal(await text(h, '#packsMeta'), '同步中… · 签名指纹 ab12cd34ef56ab78');
  await h.page.click('.nav-btn[data-page="settings"]');
  assert.equal(await visible(h, '#btnSrvRetrust'), true);

  await h.emit('cv:packs', { packs: [], syncing: false, lastSync: Date.UTC(2026, 11, 14, 12, 0, 0), keyId: '', keyMismatch: false, error: '服务器签名不对' });
  assert.deepEqual(await texts(h, '#packList .empty'), ['没有适配包']);
  assert.match(await text(h, '#packsMeta'), /^上次同步 2026\/12\/14 20:00:00$/);
  assert.equal(await visible(h, '#btnSrvRetrust'), false);
  assert.equal(await text(h, '#srvResult'), '✗ 服务器签名不对');
  assert.equal(await classes(h, '#srvResult'), 'result bad');
  await h.close();
});

const LOGS = [
  { path: 'C:\\HS\\Logs\\Hearthstone_2024_05_01_20_15_03\\Power.log', size: 3250000, mtime: 1 },
  { path: '/home/u/old/Power.log', size: 52429, mtime: 0 },
];
const GAMES = [
  { index: 0, time: '20:16', type: 'GT_RANKED', sizeMB: 0.4 },
  { index: 1, time: '20:40', type: 'GT_BATTLEGROUNDS', sizeMB: 1.5 },
  { index: 2, time: '21:30', type: 'GT_BATTLEGROUNDS_DUO', sizeMB: 1.3 },
  { index: 3, time: '', type: 'SOMETHING_NEW', sizeMB: 0.1 },
];

test('replay: log labels, game rows, choosing a game and the start, stop and speed arguments', async () => {
  const h = await openSettings(browser, {
    answers: { 'hs:logs': LOGS, 'replay:list': (args) => (args[0] === LOGS[0].path ? GAMES : []) },
  });
  await games(h);
  await h.waitForCall('invoke', 'replay:list');
  assert.deepEqual(h.invokes('replay:list')[0].args, [LOGS[0].path]);
  assert.deepEqual(await texts(h, '#selLog option'), ['2024-05-01 20:15 启动（3.1 MB）', '/home/u/old/Power.log（0.1 MB）']);
  await until(async () => (await h.page.locator('#games .game').count()) === 4, { what: 'game rows' });
  assert.deepEqual(await texts(h, '#games .game .t'), ['#1  20:16', '#2  20:40', '#3  21:30', '#4  ']);
  assert.deepEqual(await texts(h, '#games .game .m'), ['天梯', '酒馆战棋', '双人酒馆战棋', 'SOMETHING_NEW']);
  assert.deepEqual(await texts(h, '#games .game .s'), ['暂不支持回放', '1.5 MB', '1.3 MB', '暂不支持回放']);
  const rowClasses = () => h.page.evaluate(() => [...document.querySelectorAll('#games .game')].map((r) => r.className));
  assert.deepEqual(await rowClasses(), ['game dim', 'game active', 'game', 'game dim']);
  assert.equal(await h.page.isEnabled('#btnReplay'), true);

  await h.page.click('#games .game >> nth=0'); // not Battlegrounds: nothing
  await h.page.click('#games .game >> nth=2');
  assert.deepEqual(await rowClasses(), ['game dim', 'game', 'game active', 'game dim']);
  await h.page.selectOption('#selSpeed', '16');
  await h.page.click('#btnReplay');
  await h.page.click('#btnReplayStop');
  await h.waitForCall('invoke', 'replay:stop');
  assert.deepEqual(h.invokes('replay:speed').map((c) => c.args), [[16]]);
  assert.deepEqual(h.invokes('replay:start').map((c) => c.args), [[{ file: LOGS[0].path, index: 2, speed: 16 }]]);

  // A log without Battlegrounds games leaves the start disabled.
  await h.page.selectOption('#selLog', LOGS[1].path);
  await until(async () => (await texts(h, '#games .empty'))[0] === '这份日志里没有对局', { what: 'empty list' });
  assert.equal(await h.page.isEnabled('#btnReplay'), false);
  h.answer('replay:list', [GAMES[0]]);
  await h.page.selectOption('#selLog', LOGS[0].path);
  await until(async () => (await h.page.locator('#games .game').count()) === 1, { what: 'one row' });
  assert.equal(await h.page.isEnabled('#btnReplay'), false);
  await h.close();
});

// The back end keeps the settings between windows, as the program does.
test('replay: the chosen file and speed are there again in the next window; a file chosen twice is listed once', async () => {
  let stored = view();
  const backEnd = {
    'settings:get': () => ({ ...stored, providers: PROVIDERS }),
    'settings:set': (args) => (stored = merge(stored, args[0])),
    'hs:logs': LOGS,
    'replay:list': () => GAMES,
  };
  const labels = ['2024-05-01 20:15 启动（3.1 MB）', '/home/u/old/Power.log（0.1 MB）'];
  const first = await openSettings(browser, { answers: backEnd });
  await games(first);
  first.answer('replay:pick-file', '/picked/Power.log');
  for (let n = 1; n <= 2; n++) {
    await first.page.click('#btnPickLog');
    await first.waitForCall('invoke', 'replay:pick-file', n);
  }
  first.answer('replay:pick-file', LOGS[1].path); // a found log, through the dialog
  await first.page.click('#btnPickLog');
  await first.waitForCall('invoke', 'replay:pick-file', 3);
  await first.settle();
  assert.deepEqual(await texts(first, '#selLog option'), ['/picked/Power.log', ...labels]);
  assert.equal(await first.page.inputValue('#selLog'), LOGS[1].path);
  await first.page.selectOption('#selLog', '/picked/Power.log');
  await first.page.selectOption('#selSpeed', '16');
  await until(() => stored.replay && stored.replay.speed === 16, { what: 'the speed saved' });
  assert.deepEqual(stored.replay, { file: '/picked/Power.log', speed: 16 });
  await first.close();

  const second = await openSettings(browser, { answers: backEnd });
  await games(second);
  await until(async () => (await second.page.inputValue('#selLog')) === '/picked/Power.log', { what: 'the file chosen again' });
  assert.equal(await second.page.inputValue('#selSpeed'), '16');
  assert.deepEqual(await texts(second, '#selLog option'), ['/picked/Power.log', ...labels]);
  await until(() => second.page.isEnabled('#btnReplay'), { what: 'a game chosen' });
  await second.page.click('#btnReplay');
  await second.waitForCall('invoke', 'replay:start');
  assert.deepEqual(second.invokes('replay:start')[0].args, [{ file: '/picked/Power.log', index: 1, speed: 16 }]);
  await second.close();
});

test('replay: picking a file, cancelling, a failed list and a late answer for another log', async () => {
  const slow = deferred();
  const h = await openSettings(browser, {
    answers: { 'hs:logs': [], 'replay:list': (args) => (args[0] === '/slow/Power.log' ? slow.promise : Promise.reject('无法读取日志：权限不够')) },
  });
  await games(h);
  assert.deepEqual(await texts(h, '#selLog option'), ['没有找到历史日志']);
  assert.equal(await h.page.inputValue('#selLog'), '');
  assert.equal(h.invokes('replay:list').length, 0);

  h.answer('replay:pick-file', null);
  await h.page.click('#btnPickLog');
  await h.waitForCall('invoke', 'replay:pick-file');
  await h.settle();
  assert.deepEqual(await texts(h, '#selLog option'), ['没有找到历史日志'], 'cancel changes nothing');
  assert.deepEqual(await texts(h, '#games .empty'), ['选择日志后显示其中的对局']);

  h.answer('replay:pick-file', '/slow/Power.log');
  await h.page.click('#btnPickLog');
  await h.waitForCall('invoke', 'replay:list');
  assert.deepEqual(await texts(h, '#games .empty'), ['读取中…']);
  h.answer('replay:pick-file', '/bad/Power.log');
  await h.page.click('#btnPickLog');
  await until(async () => (await texts(h, '#games .empty'))[0] === '读取失败：无法读取日志：权限不够', { what: 'failure' });
  assert.deepEqual(await texts(h, '#selLog option'), ['/bad/Power.log', '/slow/Power.log', '没有找到历史日志']);
  // The first log's answer comes late: it must not replace the list shown now.
  slow.resolve(GAMES);
  await h.settle();
  assert.deepEqual(await texts(h, '#games .empty'), ['读取失败：无法读取日志：权限不够']);
  await h.page.click('#btnReplay', { force: true });
  await h.settle();
  assert.equal(h.invokes('replay:start').length, 0);
  // The lists read again (the page shown again): the picked files stay, the one shown too.
  const lists = h.invokes('hs:logs').length;
  await h.page.click('.nav-btn[data-page="home"]');
  await games(h);
  await until(() => h.invokes('hs:logs').length === lists + 1, { what: 'the log list read again' });
  await h.settle();
  assert.deepEqual(await texts(h, '#selLog option'), ['/bad/Power.log', '/slow/Power.log', '没有找到历史日志']);
  assert.equal(await h.page.inputValue('#selLog'), '/bad/Power.log');
  await h.close();
});

test('the stored games are read again when the games page is shown and when a game ends; the choice stays', async () => {
  let logs = [LOGS[0]];
  let stored = [GAMES[0], GAMES[1], GAMES[2]];
  const h = await openSettings(browser, {
    answers: { 'hs:logs': () => logs, 'replay:list': (args) => (args[0] === LOGS[0].path ? stored : [GAMES[1]]) },
  });
  await games(h);
  await until(async () => (await h.page.locator('#games .game').count()) === 3, { what: 'game rows' });
  await h.page.click('#games .game >> nth=2'); // the user's choice: the duo game
  const active = () => h.page.evaluate(() => [...document.querySelectorAll('#games .game.active .t')].map((t) => t.textContent));
  assert.deepEqual(await active(), ['#3  21:30']);

  // A game is played while the window is open: it ends, and its row appears.
  stored = [...stored, { index: 3, time: '22:05', type: 'GT_BATTLEGROUNDS', sizeMB: 1.1 }];
  const lists = h.invokes('replay:list').length;
  await h.emit('cv:status', { title: '酒馆战棋', badge: '实时', text: '第 9 回合 · 招募 · 5 本', live: true, warn: false });
  await h.settle();
  assert.equal(h.invokes('replay:list').length, lists, 'nothing new while the game runs');
  await h.emit('cv:status', { title: '炉石传说', badge: '待命', text: '进入酒馆战棋自动开始', live: false, warn: false });
  await until(async () => (await h.page.locator('#games .game').count()) === 4, { what: 'the new game listed' });
  assert.deepEqual((await texts(h, '#games .game .t')).at(-1), '#4  22:05');
  assert.deepEqual(await active(), ['#3  21:30'], 'the chosen game stays chosen');
  assert.equal(await h.page.isEnabled('#btnReplay'), true);

  // The game started again meanwhile: a new log, listed when the page is shown again.
  logs = [{ path: 'C:\\HS\\Logs\\Hearthstone_2024_05_02_19_00_00\\Power.log', size: 1048576, mtime: 2 }, LOGS[0]];
  await h.page.click('.nav-btn[data-page="home"]');
  await games(h);
  await until(async () => (await texts(h, '#selLog option')).length === 2, { what: 'the new log listed' });
  assert.deepEqual(await texts(h, '#selLog option'), ['2024-05-02 19:00 启动（1.0 MB）', '2024-05-01 20:15 启动（3.1 MB）']);
  assert.equal(await h.page.inputValue('#selLog'), LOGS[0].path, 'the log the user was choosing in stays shown');
  await h.settle();
  assert.deepEqual(await active(), ['#3  21:30']);
  await h.page.click('#btnReplay');
  await h.waitForCall('invoke', 'replay:start');
  assert.deepEqual(h.invokes('replay:start').at(-1).args, [{ file: LOGS[0].path, index: 2, speed: 8 }]);
  await h.close();
});

test('a status line naming a new log lists it and shows its games while the user has chosen nothing', async () => {
  const NEW = { path: 'C:\\HS\\Logs\\Hearthstone_2024_05_02_19_00_00\\Power.log', size: 1048576, mtime: 2 };
  let st = { installDir: 'C:\\HS', logConfig: { ok: true, exists: true }, latestLog: LOGS[0].path };
  let logs = [LOGS[0]];
  const h = await openSettings(browser, {
    answers: { 'hs:status': () => st, 'hs:logs': () => logs, 'replay:list': (args) => (args[0] === NEW.path ? [GAMES[1]] : GAMES) },
  });
  await games(h);
  await until(async () => (await h.page.locator('#games .game').count()) === 4, { what: 'game rows' });

  // The client started again while the page is open: the next status line names its new log.
  logs = [NEW, LOGS[0]];
  st = { ...st, latestLog: NEW.path };
  const lists = h.invokes('hs:logs').length;
  await h.emit('cv:status', { title: '炉石传说', badge: '待命', text: '进入酒馆战棋自动开始', live: false, warn: false });
  await until(() => h.invokes('hs:logs').length === lists + 1, { what: 'the log list read for the new log' });
  await until(async () => (await h.page.inputValue('#selLog')) === NEW.path, { what: 'the new log shown' });
  await until(async () => (await h.page.locator('#games .game').count()) === 1, { what: "the new log's games" });
  assert.deepEqual(await texts(h, '#selLog option'), ['2024-05-02 19:00 启动（1.0 MB）', '2024-05-01 20:15 启动（3.1 MB）']);
  assert.deepEqual(h.invokes('replay:list').at(-1).args, [NEW.path]);
  await h.close();
});

test('an older answer for the log shown never replaces a newer one', async () => {
  const first = deferred();
  let reads = 0;
  const h = await openSettings(browser, {
    answers: { 'hs:logs': [LOGS[0]], 'replay:list': () => (++reads === 1 ? first.promise : GAMES) },
  });
  await h.waitForCall('invoke', 'replay:list', 1);
  await games(h); // the same log read again, answered at once
  await until(async () => (await h.page.locator('#games .game').count()) === 4, { what: 'the newer answer' });
  first.resolve([GAMES[1]]);
  await h.settle();
  await h.settle();
  assert.equal(await h.page.locator('#games .game').count(), 4);
  await h.close();
});
