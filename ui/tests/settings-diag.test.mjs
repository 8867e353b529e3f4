// Settings window, diagnostics page: bars, rows, the JSON view, the run log
// and its export, and the 2 s refresh.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, until } from './support/harness.mjs';
import { openSettings, emitMany, text, texts, classes } from './settings-fixtures.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function diag(over = {}) {
  return {
    cpu: 3,
    memMB: 120,
    hs: { installDir: 'C:\\HS', logConfig: { ok: true }, latestLog: 'C:\\HS\\Logs\\Hearthstone_2024_05_01_20_15_03\\Power.log' },
    state: { detection: '已开启', game: { name: '炉石传说', kind: 'hearthstone' }, state: null },
    server: { configured: true, url: 'https://corvenna.example', ok: true },
    packs: { packs: [{ name: '炉石传说', version: '1.0.0' }, { name: '通用', version: '1.0.0' }] },
    cards: 1834,
    neural: true,
    llmReady: true,
    llmModel: 'deepseek-chat',
    ...over,
  };
}

const rows = (h) =>
  h.page.evaluate(() =>
    [...document.querySelectorAll('#dgAdapter dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent, dt.nextElementSibling.classList.contains('ok')]),
  );
const width = (h, id) => h.page.evaluate((id) => document.getElementById(id).style.width, id);

async function showDiag(h, answer) {
  h.answer('diag:get', answer);
  const n = h.invokes('diag:get').length;
  await h.emit('cv:goto', 'diag');
  await h.waitForCall('invoke', 'diag:get', n + 1);
  await h.settle();
}

test('resources and the eleven rows', async () => {
  const h = await openSettings(browser);
  await showDiag(h, diag());
  assert.equal(await text(h, '#dgCpu'), '3%');
  assert.equal(await width(h, 'dgCpuBar'), '3%');
  assert.equal(await text(h, '#dgMem'), '120 MB');
  assert.equal(await width(h, 'dgMemBar'), '15%');
  assert.deepEqual(await rows(h), [
    ['游戏识别', '已开启', true],
    ['当前游戏', '炉石传说（hearthstone）', true],
    ['服务器', 'https://corvenna.example · 已连接', true],
    ['适配包', '炉石传说 1.0.0、通用 1.0.0', true],
    ['炉石数据源', 'Power.log（只读）', false],
    ['安装目录', 'C:\\HS', true],
    ['官方日志', '已开启', true],
    ['正在读取', 'Power.log', false],
    ['卡牌数据', '1834 张', true],
    ['语音', '本地神经语音', true],
    ['大模型', 'deepseek-chat', true],
  ]);
  assert.equal(await text(h, '#dgGpu'), '未使用');
  assert.equal(await text(h, '#dgFpsHit'), '未测量');

  // Several cores and a large process fill the bars; an absent state reads as absent.
  await showDiag(
    h,
    diag({
      cpu: 150,
      memMB: 1200,
      hs: { installDir: null, logConfig: { ok: false }, latestLog: '/home/u/.wine/Hearthstone/Logs/Power_old.log' },
      state: { detection: '不可用', game: null },
      server: { configured: true, url: 'https://s', ok: false, error: '' },
      packs: null,
      cards: 0,
      neural: false,
      llmReady: false,
    }),
  );
  assert.equal(await text(h, '#dgCpu'), '150%');
  assert.equal(await width(h, 'dgCpuBar'), '100%');
  assert.equal(await width(h, 'dgMemBar'), '100%');
  assert.deepEqual(await rows(h), [
    ['游戏识别', '不可用', false],
    ['当前游戏', '没有', false],
    ['服务器', 'https://s · 连不上', false],
    ['适配包', '—', true],
    ['炉石数据源', 'Power.log（只读）', false],
    ['安装目录', '未找到', false],
    ['官方日志', '未开启', false],
    ['正在读取', 'Power_old.log', false],
    ['卡牌数据', '—', false],
    ['语音', '系统语音（兜底）', false],
    ['大模型', '未配置', false],
  ]);

  const serverRow = async (server) => {
    await showDiag(h, diag({ server }));
    return (await rows(h))[2][1];
  };
  assert.equal(await serverRow({ configured: true, url: 'https://s', ok: false, error: '证书不对' }), 'https://s · 证书不对');
  // Reached but refused: there, and what it wants.
  assert.equal(await serverRow({ configured: true, url: 'https://s', ok: true, error: '请先登录账号' }), 'https://s · 已连接（请先登录账号）');
  assert.equal((await rows(h))[2][2], false, 'not green while it refuses');
  assert.equal(await serverRow({ configured: true, url: 'https://s' }), 'https://s', 'never tested: the address alone');
  assert.equal(await serverRow({ configured: false, url: '' }), '未设置');
  await h.close();
});

test('the model row is green only when the model can answer; otherwise it says why', async () => {
  const h = await openSettings(browser);
  const model = async () => (await rows(h)).find((r) => r[0] === '大模型').slice(1);
  const own = { llmModel: '服务器（http://127.0.0.1:8080）' };
  const cases = [
    [{ llmReady: true, llmModel: 'deepseek-chat' }, ['deepseek-chat', true]],
    [{ ...own, llmReady: true, llmIssue: null }, ['服务器（http://127.0.0.1:8080）', true]],
    [{ ...own, llmReady: false, llmIssue: '需要先登录' }, ['服务器（http://127.0.0.1:8080） · 需要先登录', false]],
    [{ ...own, llmReady: false, llmIssue: '连不上服务器（Connection refused）' }, ['服务器（http://127.0.0.1:8080） · 连不上服务器（Connection refused）', false]],
    [{ llmReady: false, llmModel: 'deepseek-chat', llmIssue: null }, ['未配置', false]],
  ];
  for (const [over, want] of cases) {
    await showDiag(h, diag(over));
    assert.deepEqual(await model(), want, JSON.stringify(over));
  }
  await h.close();
});

// The reasons the rows give are long; a row that is cut says nothing.
test('every row is readable whole at the window\'s width and on a 1366×768 screen', async () => {
  const long = diag({
    server: { configured: true, url: 'http://127.0.0.1:8080', ok: false, error: '连不上服务器（Failed to connect to 127.0.0.1 port 8080 after 0 ms: Couldn\'t connect to server）' },
    neural: false,
    neuralStatus: 'failed',
    neuralReason: '下载失败：连不上下载服务器（Could not resolve host: github.com）',
    llmReady: false,
    llmModel: '服务器（http://127.0.0.1:8080）',
    llmIssue: '已保存的 API Key 现在读不出来（系统钥匙环没有解锁或没有应答）：解锁钥匙环后重启 Corvenna，或者重新填写 Key',
    hs: { installDir: 'C:\\Program Files (x86)\\Hearthstone', logConfig: { ok: true }, latestLog: 'C:\\Program Files (x86)\\Hearthstone\\Logs\\Hearthstone_2024_05_01_20_15_03\\Power.log' },
  });
  for (const viewport of [{ width: 900, height: 760 }, { width: 1366, height: 768 }]) {
    const h = await openSettings(browser, { viewport });
    await showDiag(h, long);
    const cut = await h.page.evaluate(() => {
      const out = [];
      const box = document.getElementById('dgAdapter').closest('.box').getBoundingClientRect();
      for (const dd of document.querySelectorAll('#dgAdapter dd')) {
        const r = dd.getBoundingClientRect();
        if (dd.scrollWidth > dd.clientWidth + 1 || r.right > box.right + 0.5 || box.right > window.innerWidth + 0.5)
          out.push(dd.previousElementSibling.textContent + ': ' + dd.textContent);
      }
      return out;
    });
    assert.deepEqual(cut, [], `cut at ${viewport.width}×${viewport.height}`);
    if (process.env.CV_SHOTS) await h.page.screenshot({ path: `${process.env.CV_SHOTS}/diag-${viewport.width}.png`, fullPage: true });
    await h.close();
  }
});

test('JSON view: the snapshot, the game, or waiting; hostile text stays text', async () => {
  const h = await openSettings(browser);
  await showDiag(h, diag({ state: { detection: '已开启', game: null } }));
  assert.deepEqual(JSON.parse(await text(h, '#dgJson')), { status: '等待游戏' });
  await showDiag(h, diag());
  assert.deepEqual(JSON.parse(await text(h, '#dgJson')), { name: '炉石传说', kind: 'hearthstone' });

  const hostile = {
    turn: 7,
    health: -3.5,
    hero: '<img src=x onerror="window.__pwned=1">',
    'a"key': 'x:1 true & <b>',
    ok: true,
    none: null,
    list: [1, 'two'],
  };
  await showDiag(h, diag({ state: { detection: '已开启', game: { name: 'x', kind: 'y' }, state: hostile } }));
  const sorted = Object.fromEntries(Object.keys(hostile).sort().map((k) => [k, hostile[k]]));
  assert.equal(await text(h, '#dgJson'), JSON.stringify(sorted, null, 2));
  assert.equal(await h.page.locator('#dgJson img, #dgJson b').count(), 0);
  assert.equal(await h.page.evaluate(() => window.__pwned), undefined);
  const tokens = await h.page.evaluate(() => [...document.querySelectorAll('#dgJson span')].map((s) => [s.className, s.textContent]));
  assert.deepEqual(tokens, [
    ['j-key', '"a\\"key"'],
    ['j-str', '"x:1 true & <b>"'],
    ['j-key', '"health"'],
    ['j-num', '-3.5'],
    ['j-key', '"hero"'],
    ['j-str', '"<img src=x onerror=\\"window.__pwned=1\\">"'],
    ['j-key', '"list"'],
    ['j-num', '1'],
    ['j-str', '"two"'],
    ['j-key', '"none"'],
    ['j-lit', 'null'],
    ['j-key', '"ok"'],
    ['j-lit', 'true'],
    ['j-key', '"turn"'],
    ['j-num', '7'],
  ]);

  // The same snapshot arriving with its keys (and nested keys) in another order reads the same.
  const a = { turn: 3, phase: 'recruit', me: { hp: 30, gold: 3 }, board: [{ name: 'm', atk: 1 }] };
  const b = { board: [{ atk: 1, name: 'm' }], me: { gold: 3, hp: 30 }, phase: 'recruit', turn: 3 };
  await showDiag(h, diag({ state: { detection: '已开启', game: null, state: a } }));
  const first = await text(h, '#dgJson');
  await showDiag(h, diag({ state: { detection: '已开启', game: null, state: b } }));
  assert.equal(await text(h, '#dgJson'), first);
  await h.close();
});

test('run log: split lines, a 300-row cap', async () => {
  const start = Array.from({ length: 250 }, (_, i) => `[20:00:${String(i % 60).padStart(2, '0')}] 行 ${i}`);
  const h = await openSettings(browser, { answers: { 'log:get': start } });
  assert.equal(await h.page.locator('#log .log').count(), 250);
  await emitMany(h, 'cv:log', Array.from({ length: 50 }, (_, i) => `[21:00:00]   新行 ${i}`));
  assert.equal(await h.page.locator('#log .log').count(), 300);
  await h.emit('cv:log', '没有括号的一行');
  const all = await h.page.evaluate(() => [...document.querySelectorAll('#log .log')].map((r) => [r.querySelector('.l-time').textContent, r.querySelector('.l-msg').textContent]));
  assert.equal(all.length, 300);
  assert.deepEqual(all[0], ['20:00:01', '行 1'], 'the 301st line removed the first');
  assert.deepEqual(all[298], ['21:00:00', '新行 49']);
  assert.deepEqual(all[299], ['', '没有括号的一行']);
  await h.emit('cv:log', '[<i>x</i>] <script>window.__pwned=1</script>');
  assert.equal(await h.page.locator('#log i, #log script').count(), 0);

  // Rows arrived while the page was hidden: opening it shows the newest.
  await h.page.click('.nav-btn[data-page="diag"]');
  const atEnd = await h.page.evaluate(() => {
    const l = document.getElementById('log');
    return l.scrollHeight > l.clientHeight && l.scrollTop + l.clientHeight >= l.scrollHeight - 1;
  });
  assert.ok(atEnd, 'the log list is scrolled to its last row');

  await h.close();
});

test('export: the result stands beside the button, with the file or the reason', async () => {
  const h = await openSettings(browser, { answers: { 'log:get': ['[20:00:00] 一行'] } });
  await h.emit('cv:goto', 'diag');
  const result = async () => [await text(h, '#dgExportResult'), await classes(h, '#dgExportResult')];
  const rowsBefore = await h.page.locator('#log .log').count();

  // Cancelled: nothing to say.
  h.answer('log:export', { ok: false });
  await h.page.click('#dgExport');
  await h.waitForCall('invoke', 'log:export');
  await h.settle();
  assert.deepEqual(await result(), ['', 'result']);

  h.answer('log:export', { ok: true, file: '/home/u/corvenna-2024-05-01-20-15-03.log' });
  await h.page.click('#dgExport');
  await until(async () => (await result())[0] !== '', { what: 'export result' });
  assert.deepEqual(await result(), ['已导出到 /home/u/corvenna-2024-05-01-20-15-03.log', 'result ok']);

  // A folder that refuses the file: the back end's reason, in red, beside the button.
  h.fail('log:export', '没有权限写入这个位置（Permission denied）');
  await h.page.click('#dgExport');
  await until(async () => (await result())[1] === 'result bad', { what: 'export failure' });
  assert.deepEqual(await result(), ['导出失败：没有权限写入这个位置（Permission denied）', 'result bad']);
  assert.equal(await h.page.locator('#log .log').count(), rowsBefore, 'the run log list is not where the answer goes');

  // In sight, next to the button, inside the window and over nothing else.
  const box = await h.page.evaluate(() => {
    const r = (id) => document.getElementById(id).getBoundingClientRect().toJSON();
    return { btn: r('dgExport'), res: r('dgExportResult'), win: [innerWidth, innerHeight] };
  });
  assert.ok(box.res.right <= box.btn.left + 1, 'left of the button');
  assert.ok(Math.abs(box.res.top + box.res.height / 2 - (box.btn.top + box.btn.height / 2)) < box.btn.height, 'on its line');
  assert.ok(box.res.left >= 0 && box.res.bottom <= box.win[1], 'inside the window');
  await h.close();
});

test('the 2 s refresh asks only while the diagnostics page is shown', async () => {
  const h = await openSettings(browser, { answers: { 'diag:get': diag() } });
  await h.tick(6000);
  assert.equal(h.invokes('diag:get').length, 0);
  await h.page.click('.nav-btn[data-page="diag"]');
  assert.equal(h.invokes('diag:get').length, 1);
  await h.tick(2000);
  await h.tick(2000);
  await h.waitForCall('invoke', 'diag:get', 3);
  await h.page.click('.nav-btn[data-page="home"]');
  await h.tick(4000);
  assert.equal(h.invokes('diag:get').length, 3);
  h.fail('diag:get', '引擎没响应');
  await h.page.click('.nav-btn[data-page="diag"]');
  await h.waitForCall('invoke', 'diag:get', 4);
  await h.settle();
  assert.equal(await text(h, '#dgCpu'), '3%', 'a failed refresh keeps the last values');
  assert.deepEqual(h.errors, []);
  await h.close();
});
