// Settings window, settings sub-page: voices, rate and volume, the model
// form and its tests, the account and the server buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, until, deferred } from './support/harness.mjs';
import { openSettings, text, texts, visible, classes, view, PROVIDERS, PACKS } from './settings-fixtures.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function settingsPage(h) {
  await h.page.click('.nav-btn[data-page="settings"]');
}

const withLlm = (llm) => ({ ...view({ llm: { ...view().llm, ...llm } }), providers: PROVIDERS });
const selected = (h, sel) => h.page.evaluate((s) => {
  const e = document.querySelector(s);
  return e.selectedIndex < 0 ? null : e.options[e.selectedIndex].textContent;
}, sel);
const slide = (h, sel, values) =>
  h.page.evaluate(([s, vs]) => {
    const e = document.querySelector(s);
    for (const v of vs) {
      e.value = String(v);
      e.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }, [sel, values]);

test('voices: groups, labels and the chosen voice; a failed list', async () => {
  const h = await openSettings(browser, { answers: { 'settings:get': { ...view({ voice: 'sys:huihui' }), providers: PROVIDERS } } });
  const groups = await h.page.evaluate(() =>
    [...document.querySelectorAll('#selVoice optgroup')].map((g) => [g.label, [...g.children].map((o) => [o.value, o.textContent])]),
  );
  assert.deepEqual(groups, [
    ['本地神经语音', [['neural:xiaoyi', '晓伊'], ['neural:yunjian', '云健（下载中，先用慧慧）']]],
    ['系统语音（兜底）', [['sys:huihui', '慧慧（普通话 · 女声）'], ['Microsoft Kangkang', '康康（系统 · 男声）']]],
  ]);
  assert.equal(await h.page.inputValue('#selVoice'), 'sys:huihui');
  assert.equal((await texts(h, '#hmSources .src'))[3], '系统语音');
  await h.close();

  const f = await openSettings(browser, { answers: { 'tts:voices': () => Promise.reject('语音服务没响应') } });
  assert.deepEqual(await texts(f, '#selVoice option'), ['系统语音不可用']);
  assert.equal(await text(f, '#pipeVoice .p-detail'), '语音就绪');
  await f.close();
});

test('system voices read in Chinese: 慧慧, and languages as 普通话 or 粤语, never codes', async () => {
  const sys = (name, lang, gender) => ({ id: name, name, engine: 'system', group: '', gender, lang, ready: true });
  const cases = [
    [sys('Microsoft Huihui', 'zh-CN', 'Female'), '慧慧（普通话 · 女声）'],
    [sys('粤语', 'yue', 'Male'), '粤语（男声）'],
    [sys('普通话', 'cmn', 'Female'), '普通话（女声）'],
    [sys('粤拼粤语', 'yue-Latn-jyutping', 'Male'), '粤拼粤语（粤语 · 男声）'],
    [sys('客家话', 'hak', ''), '客家话'],
    [sys('Other', 'xx', ''), 'Other（xx）'],
  ];
  const h = await openSettings(browser, { answers: { 'tts:voices': cases.map(([v]) => v) } });
  assert.deepEqual(await texts(h, '#selVoice option'), cases.map(([, label]) => label));
  await h.close();
});

test('a refused look at the voice list does not end the polling for the download', async () => {
  const neural = (status) => ({
    id: 'neural:0', name: '本地音色 1', engine: 'neural', group: '本地神经语音', lang: 'zh-CN', ready: status === 'ready', status,
  });
  let answer = () => [neural('downloading')];
  const h = await openSettings(browser, {
    answers: { 'settings:get': { ...view({ voice: 'neural:0' }), providers: PROVIDERS }, 'tts:voices': () => answer() },
  });
  const chip = async () => (await texts(h, '#hmSources .src'))[3];
  assert.equal(await chip(), '系统语音（神经语音下载中）');
  answer = () => Promise.reject('引擎没响应');
  await h.tick(3000);
  await h.waitForCall('invoke', 'tts:voices', 2);
  await h.settle();
  assert.equal(await chip(), '系统语音（神经语音下载中）', 'a refusal tells nothing new');
  answer = () => [neural('ready')];
  await h.tick(3000);
  await h.waitForCall('invoke', 'tts:voices', 3);
  await until(async () => (await chip()) === '本地神经语音', { what: 'home reading the voice as ready' });
  await h.tick(9000);
  assert.equal(h.invokes('tts:voices').length, 3, 'ready ends the polling');
  await h.close();
});

test('rate and volume show at once and save once, 300 ms after the last move', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  const rates = [0.85, 0.9, 0.95, 1.0, 1.05, 1.1, 1.15, 1.2, 1.25, 1.3];
  await slide(h, '#rngRate', rates);
  assert.equal(await text(h, '#rateVal'), '1.30×');
  await h.tick(299);
  assert.equal(h.invokes('settings:set').length, 0);
  await h.tick(1);
  await h.waitForCall('invoke', 'settings:set');
  assert.deepEqual(h.invokes('settings:set').map((c) => c.args), [[{ rate: 1.3 }]]);

  await slide(h, '#rngVol', [0.5]);
  await h.tick(200);
  await slide(h, '#rngVol', [0.35]);
  assert.equal(await text(h, '#volVal'), '35%');
  await h.tick(299);
  assert.equal(h.invokes('settings:set').length, 1, 'each move restarts the wait');
  await h.tick(1);
  await h.waitForCall('invoke', 'settings:set', 2);
  assert.deepEqual(h.invokes('settings:set')[1].args, [{ volume: 0.35 }]);

  await h.page.click('#btnNaturalRate');
  assert.equal(await text(h, '#rateVal'), '1.00×');
  assert.equal(await h.page.inputValue('#rngRate'), '1');
  await h.tick(300);
  await h.waitForCall('invoke', 'settings:set', 3);
  assert.deepEqual(h.invokes('settings:set')[2].args, [{ rate: 1 }]);

  await h.page.click('label:has(#chkMuted)');
  await h.waitForCall('invoke', 'settings:set', 4);
  assert.deepEqual(h.invokes('settings:set')[3].args, [{ muted: true }]);
  await h.close();
});

test('preview uses the unsaved voice and rate; a failure raises an alert and re-enables the button', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  const alerts = [];
  h.page.on('dialog', (d) => {
    alerts.push(d.message());
    d.dismiss();
  });
  await h.page.selectOption('#selVoice', 'neural:yunjian');
  await slide(h, '#rngRate', [1.45]);
  h.fail('tts:synth', '语音合成失败：模型没就绪');
  await h.page.click('#btnPreview');
  await until(() => alerts.length === 1, { what: 'alert' });
  assert.deepEqual(alerts, ['试听失败：语音合成失败：模型没就绪']);
  assert.deepEqual(h.invokes('tts:synth')[0].args, [
    '注意血线！下个对手最多能打你十二点，这回合优先补战力。',
    { voice: 'neural:yunjian', rate: 1.45 },
  ]);
  await until(() => h.page.isEnabled('#btnPreview'), { what: 'button back' });
  await h.close();
});

test('model form: presets, custom models, provider switch without saving, and the patch shape', async () => {
  const cases = [
    // current model outside the preset: custom with the id
    { llm: { provider: 'deepseek', model: 'my-model', visionModel: '' }, model: ['自定义…', false, 'my-model'], vision: ['自定义…', false, ''] },
    // a preset without models and no current model: custom, empty
    { llm: { provider: 'custom', model: '', visionModel: '' }, model: ['自定义…', false, ''], vision: ['自定义…', false, ''] },
    // current among the preset's; an empty vision model takes the first entry
    { llm: { provider: 'qwen', model: 'qwen-max', visionModel: '' }, model: ['qwen-max', true, ''], vision: ['Qwen VL Max', true, ''] },
  ];
  for (const c of cases) {
    const h = await openSettings(browser, { answers: { 'settings:get': withLlm({ ...c.llm, mode: 'direct' }) } });
    await settingsPage(h);
    const label = JSON.stringify(c.llm);
    assert.deepEqual([await selected(h, '#llmModel'), await h.page.isHidden('#llmModelCustom'), await h.page.inputValue('#llmModelCustom')], c.model, label);
    assert.deepEqual([await selected(h, '#llmVision'), await h.page.isHidden('#llmVisionCustom'), await h.page.inputValue('#llmVisionCustom')], c.vision, label);
    await h.close();
  }

  const h = await openSettings(browser, { answers: { 'settings:get': withLlm({ mode: 'direct', hasKey: true, model: 'my-model' }) } });
  await settingsPage(h);
  assert.deepEqual(await texts(h, '#llmProvider option'), ['DeepSeek', '通义千问', '自定义']);
  assert.equal(await h.page.getAttribute('#llmKey', 'placeholder'), '已保存（留空表示不修改）');
  assert.equal(await visible(h, '#btnLlmSave'), true);

  await h.page.selectOption('#llmProvider', 'qwen');
  assert.equal(await h.page.inputValue('#llmBaseURL'), 'https://dashscope.aliyuncs.com/compatible-mode/v1');
  assert.equal(await h.page.inputValue('#llmModel'), 'qwen-plus');
  assert.equal(await h.page.inputValue('#llmVision'), 'qwen-vl-max');
  assert.deepEqual(await texts(h, '#llmModel option'), ['Qwen Plus', 'qwen-max', '自定义…']);
  assert.equal(h.invokes('settings:set').length, 0, 'switching saves nothing');

  // Choosing the custom entry shows and focuses its field.
  await h.page.selectOption('#llmVision', '__custom__');
  assert.equal(await h.page.evaluate(() => document.activeElement.id), 'llmVisionCustom');
  await h.page.fill('#llmVisionCustom', '  qwen-vl-plus-latest ');
  await h.page.fill('#llmBaseURL', ' https://example.com/v1 ');
  await h.page.click('#btnLlmSave');
  await until(async () => (await text(h, '#llmResult')) === '已保存', { what: 'saved' });
  assert.deepEqual(h.invokes('settings:set')[0].args, [
    { llm: { provider: 'qwen', baseURL: 'https://example.com/v1', model: 'qwen-plus', visionModel: 'qwen-vl-plus-latest' } },
  ]);
  assert.equal(await classes(h, '#llmResult'), 'result ok');

  // A typed key goes into the patch once, then leaves the field; the placeholder follows the reply.
  h.answer('settings:set', (args) => ({ ...view(), llm: { ...args[0].llm, mode: 'direct', hasKey: true, keyVolatile: true } }));
  await h.page.fill('#llmKey', ' sk-secret ');
  await h.page.click('#btnLlmSave');
  await h.waitForCall('invoke', 'settings:set', 2);
  assert.equal(h.invokes('settings:set')[1].args[0].llm.apiKey, 'sk-secret');
  await until(async () => (await h.page.inputValue('#llmKey')) === '', { what: 'key emptied' });
  assert.equal(await h.page.getAttribute('#llmKey', 'placeholder'), '已填写（系统加密不可用，只在本次运行有效）');
  // With the key held in memory the source hint no longer promises encrypted storage.
  await h.page.click('#segLlmMode [data-v="direct"]');
  assert.equal(await text(h, '#llmModeHint'), '用你自己的服务商 API Key 直连。系统加密不可用，Key 只在本次运行有效。');
  await h.close();
});

test('without a keyring the source hint says, before any save, that a key lasts only this run', async () => {
  const VOLATILE = '用你自己的服务商 API Key 直连。系统加密不可用，Key 只在本次运行有效。';
  const STORED = '用你自己的服务商 API Key 直连，Key 用系统凭据加密后存在本机。';
  // A fresh start without a keyring: no key held, nothing saved yet.
  const h = await openSettings(browser, { answers: { 'settings:get': withLlm({ mode: 'direct', hasKey: false, keyVolatile: false, keyStorable: false }) } });
  await settingsPage(h);
  assert.equal(await text(h, '#llmModeHint'), VOLATILE);
  assert.equal(await h.page.getAttribute('#llmKey', 'placeholder'), '粘贴 API Key');
  // The keyring answers later: the next view says so, and so does the hint.
  await h.emit('cv:settings', { llm: { ...view().llm, mode: 'direct', keyStorable: true } });
  assert.equal(await text(h, '#llmModeHint'), STORED);
  await h.close();
});

test('a saved key that cannot be read now is not called saved; the hint says what to do', async () => {
  const UNREADABLE = '已保存的 API Key 现在读不出来（系统钥匙环没有解锁或没有应答）：解锁钥匙环后重启 Corvenna，或者重新填写 Key。';
  const h = await openSettings(browser, {
    answers: { 'settings:get': withLlm({ mode: 'direct', hasKey: true, keyVolatile: false, keyStorable: false, keyUnreadable: true }) },
  });
  await settingsPage(h);
  assert.equal(await h.page.getAttribute('#llmKey', 'placeholder'), '已保存的 Key 现在读不出来，请重新粘贴');
  assert.equal(await text(h, '#llmModeHint'), UNREADABLE);
  // A key pasted again, kept in memory for the run: no longer the unreadable one.
  h.answer('settings:set', () => withLlm({ mode: 'direct', hasKey: true, keyVolatile: true, keyStorable: false, keyUnreadable: false }));
  await h.page.fill('#llmKey', 'sk-new');
  await h.page.click('#btnLlmSave');
  await until(async () => (await h.page.getAttribute('#llmKey', 'placeholder')) !== '已保存的 Key 现在读不出来，请重新粘贴', { what: 'the saved view' });
  assert.equal(await h.page.getAttribute('#llmKey', 'placeholder'), '已填写（系统加密不可用，只在本次运行有效）');
  assert.equal(await text(h, '#llmModeHint'), '用你自己的服务商 API Key 直连。系统加密不可用，Key 只在本次运行有效。');
  await h.close();
});

test('model source switch, tests with their result lines, and a failed save that starts no test', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  assert.equal(await text(h, '#llmModeHint'), '走 Corvenna 服务器：不用填 Key，服务器负责选模型和配额。需要先在上面连上服务器。');
  assert.equal(await visible(h, '#llmDirect'), false);
  await h.page.click('#segLlmMode [data-v="direct"]');
  assert.equal(await visible(h, '#llmDirect'), true);
  assert.equal(await text(h, '#llmModeHint'), '用你自己的服务商 API Key 直连，Key 用系统凭据加密后存在本机。');
  await h.waitForCall('invoke', 'settings:set');
  assert.deepEqual(h.invokes('settings:set')[0].args, [{ llm: { mode: 'direct' } }]);

  h.answer('llm:test', (args) =>
    args[0].vision ? { ok: false, error: '截图失败' } : { ok: true, model: 'deepseek-chat', ms: 812, text: '准备好了！' },
  );
  await h.page.click('#btnLlmTest');
  await until(async () => (await text(h, '#llmResult')).startsWith('✓'), { what: 'text test' });
  assert.equal(await text(h, '#llmResult'), '✓ deepseek-chat · 812ms：准备好了！');
  const calls = h.invokes().map((c) => c.channel).slice(-2);
  assert.deepEqual(calls, ['settings:set', 'llm:test'], 'saved before testing');
  assert.deepEqual(h.invokes('settings:set').at(-1).args[0], {
    llm: { provider: 'deepseek', baseURL: 'https://api.deepseek.com/v1', model: 'deepseek-chat', visionModel: '' },
  });
  assert.equal(Object.hasOwn(h.invokes('settings:set').at(-1).args[0].llm, 'apiKey'), false, 'no apiKey when the field is empty');
  await h.page.click('#btnLlmVision');
  await until(async () => (await text(h, '#llmResult')).startsWith('✗'), { what: 'vision test' });
  assert.equal(await text(h, '#llmResult'), '✗ 截图失败');
  assert.deepEqual(h.invokes('llm:test').map((c) => c.args), [[{ vision: false }], [{ vision: true }]]);

  // The save before a test fails: no test, and the refusal instead of the
  // last test's line.
  h.fail('settings:set', '设置格式不对：llm.baseURL');
  await h.page.click('#btnLlmTest');
  await h.waitForCall('invoke', 'settings:set', 4);
  await h.settle();
  assert.equal(h.invokes('llm:test').length, 2);
  assert.equal(await text(h, '#llmResult'), '✗ 设置格式不对：llm.baseURL');
  await h.close();
});

test('a test or account button stays off until its call answers; a click meanwhile neither saves nor calls again', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  await h.page.click('#segLlmMode [data-v="direct"]');
  const disabled = (ids) => h.page.evaluate((xs) => xs.map((id) => document.getElementById(id).disabled), ids);
  const ACCOUNT = ['btnLogin', 'btnRegister', 'btnLogout'];
  const loggedIn = view({ server: { ...view().server, loggedIn: true, username: '小明' } });
  const cases = [
    // button, its channel, the buttons off meanwhile, the buttons left on, its answer, saves before the call
    ['btnLlmTest', 'llm:test', ['btnLlmTest', 'btnLlmVision'], ['btnSrvSave', ...ACCOUNT], { ok: true, model: 'm', ms: 1, text: '好' }, 1],
    ['btnLlmVision', 'llm:test', ['btnLlmTest', 'btnLlmVision'], ['btnSrvSave'], { ok: false, error: '截图失败' }, 1],
    ['btnSrvSave', 'server:test', ['btnSrvSave'], ['btnLlmTest', 'btnLlmVision', ...ACCOUNT], { ok: false, error: '连不上服务器' }, 1],
    // The account's three buttons: one call at a time (the login shows the logout).
    ['btnLogin', 'auth:login', ACCOUNT, ['btnLlmTest', 'btnSrvSave'], loggedIn, 1],
    ['btnLogout', 'auth:logout', ACCOUNT, ['btnLlmTest', 'btnSrvSave'], view(), 0],
    ['btnRegister', 'auth:register', ACCOUNT, ['btnLlmTest', 'btnSrvSave'], loggedIn, 1],
  ];
  for (const [button, channel, off, on, answer, saved] of cases) {
    const held = deferred();
    h.answer(channel, () => held.promise);
    const saves = h.invokes('settings:set').length;
    const tests = h.invokes(channel).length;
    if (channel === 'auth:login' || channel === 'auth:register') {
      await h.page.fill('#acctUser', '小明');
      await h.page.fill('#acctPass', 'secret');
    }
    await h.page.click('#' + button);
    await h.waitForCall('invoke', channel, tests + 1);
    assert.deepEqual(await disabled(off), off.map(() => true), `${button}: off while its call runs`);
    assert.deepEqual(await disabled(on), on.map(() => false), `${button}: the others stay on`);
    await h.page.click('#' + button, { force: true });
    await h.settle();
    assert.equal(h.invokes(channel).length, tests + 1, `${button}: no second test`);
    assert.equal(h.invokes('settings:set').length, saves + saved, `${button}: no second save`);
    held.resolve(answer);
    await until(async () => !(await disabled(off)).some(Boolean), { what: `${button} back on` });
  }

  // A save that fails starts no test and leaves the button usable.
  const held = deferred();
  h.answer('settings:set', () => held.promise);
  const saves = h.invokes('settings:set').length;
  await h.page.click('#btnLlmTest');
  await h.waitForCall('invoke', 'settings:set', saves + 1);
  assert.deepEqual(await disabled(['btnLlmTest', 'btnLlmVision']), [true, true], 'off during the save too');
  held.reject('设置格式不对：llm.baseURL');
  await until(async () => !(await disabled(['btnLlmTest']))[0], { what: 'back on after a failed save' });
  await h.close();
});

test('account: log in, register failure, log out', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  assert.equal(await visible(h, '#acctOut'), true);
  assert.equal(await visible(h, '#acctIn'), false);
  await h.page.fill('#srvUrl', ' https://my.server ');
  await h.page.fill('#srvCode', ' CODE ');
  await h.page.fill('#acctUser', '  小明 ');
  await h.page.fill('#acctPass', ' p a ss ');
  h.answer('auth:login', () => view({ server: { url: 'https://my.server', registrationCode: 'CODE', loggedIn: true, username: '小明' } }));
  await h.page.click('#btnLogin');
  await until(async () => (await text(h, '#acctResult')) === '✓ 已登录', { what: 'login' });
  assert.equal(await visible(h, '#acctResult'), true, 'the result stays in sight after the form hides');
  const tail = h.invokes().slice(-2);
  assert.deepEqual(tail.map((c) => [c.channel, c.args]), [
    ['settings:set', [{ server: { url: 'https://my.server', registrationCode: 'CODE' } }]],
    ['auth:login', ['小明', ' p a ss ']],
  ]);
  assert.equal(await h.page.inputValue('#acctPass'), '');
  assert.equal(await visible(h, '#acctIn'), true);
  assert.equal(await visible(h, '#acctOut'), false);
  assert.equal(await text(h, '#acctName'), '已登录 小明');

  h.answer('auth:logout', view());
  await h.page.click('#btnLogout');
  await until(() => h.page.isVisible('#acctOut'), { what: 'logged out' });
  assert.equal(await text(h, '#acctResult'), '已退出');
  assert.equal(await h.page.inputValue('#srvUrl'), 'https://corvenna.example', 'the returned view is applied');

  h.fail('auth:register', '用户名已被占用');
  await h.page.fill('#acctUser', 'x');
  await h.page.fill('#acctPass', 'secret');
  await h.page.click('#btnRegister');
  await until(async () => (await text(h, '#acctResult')).startsWith('✗'), { what: 'register failure' });
  assert.equal(await text(h, '#acctResult'), '✗ 用户名已被占用');
  assert.equal(await classes(h, '#acctResult'), 'result bad');
  assert.equal(await h.page.inputValue('#acctPass'), 'secret', 'kept for another try');
  await h.close();
});

test('log in or register without a name or a password asks for it and sends nothing', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  const before = h.invokes().length;
  const cases = [
    ['btnLogin', '', '', '请输入用户名和密码', '#acctUser'],
    ['btnLogin', '  ', 'secret', '请输入用户名', '#acctUser'],
    ['btnRegister', '小明', '', '请输入密码', '#acctPass'],
  ];
  for (const [button, user, pass, said, focus] of cases) {
    await h.page.fill('#acctUser', user);
    await h.page.fill('#acctPass', pass);
    await h.page.click('#' + button);
    await h.settle();
    assert.equal(await text(h, '#acctResult'), said, `${button} with ${JSON.stringify([user, pass])}`);
    assert.equal(await classes(h, '#acctResult'), 'result bad');
    assert.equal(await h.page.evaluate((sel) => document.activeElement === document.querySelector(sel), focus), true, `focus on ${focus}`);
  }
  assert.deepEqual(h.invokes().slice(before).map((c) => c.channel), [], 'no save and no request');
  // Both given: the request goes.
  h.answer('auth:login', () => view({ server: { ...view().server, loggedIn: true, username: '小明' } }));
  await h.page.fill('#acctUser', '小明');
  await h.page.fill('#acctPass', 'secret');
  await h.page.click('#btnLogin');
  await until(async () => (await text(h, '#acctResult')) === '✓ 已登录', { what: 'login' });
  await h.close();
});

test('server buttons: connect texts, sync, and re-trust only after a yes', async () => {
  const h = await openSettings(browser, { answers: { 'server:status': { backend: {}, packs: { ...PACKS, keyMismatch: true } } } });
  await settingsPage(h);
  const answers = [
    [{ ok: true, info: { llm: { enabled: true, providers: ['A', 'B'] } }, quota: { requests: 3, requestsLimit: 50 }, packs: PACKS }, '✓ 已连接 · 大模型可用（A、B） · 今天已用 3/50 次', 'result ok'],
    [{ ok: true, info: { llm: { enabled: false } } }, '✓ 已连接 · 服务器没配大模型 · 今天已用 0/- 次', 'result ok'],
    [{ ok: true, info: { llm: { enabled: false } }, quota: { requests: 3, requestsLimit: 0 } }, '✓ 已连接 · 服务器没配大模型 · 今天已用 3/- 次', 'result ok'],
    [{ ok: false, error: '连不上服务器' }, '✗ 连不上服务器', 'result bad'],
  ];
  for (const [answer, shown, cls] of answers) {
    h.answer('server:test', answer);
    const n = h.invokes('server:test').length;
    await h.page.click('#btnSrvSave');
    await h.waitForCall('invoke', 'server:test', n + 1);
    await until(async () => (await text(h, '#srvResult')) === shown, { what: shown });
    assert.equal(await classes(h, '#srvResult'), cls);
  }
  assert.deepEqual(h.invokes('settings:set')[0].args, [{ server: { url: 'https://corvenna.example', registrationCode: '' } }]);

  h.answer('server:sync', { ...PACKS, keyMismatch: true });
  await h.page.click('#btnSrvSync');
  await until(async () => (await text(h, '#srvResult')) === '✓ 适配包已是最新', { what: 'sync' });

  // Declined: nothing is sent.
  const asked = [];
  h.page.once('dialog', (d) => {
    asked.push([d.type(), d.message()]);
    d.dismiss();
  });
  await h.page.click('#btnSrvRetrust');
  await until(() => asked.length === 1, { what: 'confirm' });
  await h.settle();
  assert.deepEqual(asked, [['confirm', '服务器的签名钥匙变了。只有确认服务器是你自己的、确实换过钥匙时才继续。继续吗？']]);
  assert.equal(h.invokes('server:retrust').length, 0);

  h.answer('server:retrust', { ...PACKS, keyMismatch: false });
  h.page.once('dialog', (d) => d.accept());
  await h.page.click('#btnSrvRetrust');
  await until(async () => (await text(h, '#srvResult')) === '✓ 已重新信任服务器', { what: 'retrust' });
  assert.equal(h.invokes('server:retrust').length, 1);
  assert.equal(await visible(h, '#btnSrvRetrust'), false);
  await h.close();
});

test('a sync click during a run shows 同步中… until that run ends, then its result; a refused address is a failure', async () => {
  const running = { ...PACKS, syncing: true };
  const h = await openSettings(browser);
  await settingsPage(h);
  h.answer('server:sync', running);
  h.answer('server:status', { backend: {}, packs: running });

  const clickDuringRun = async () => {
    const n = h.invokes('server:sync').length;
    await h.page.click('#btnSrvSync');
    await h.waitForCall('invoke', 'server:sync', n + 1);
    await h.settle();
    assert.equal(await text(h, '#srvResult'), '同步中…');
  };
  // The run fails: its error, never a ✓ first; an earlier run's error is
  // not shown while it runs.
  await clickDuringRun();
  await h.emit('cv:packs', { ...running, error: '上一次的错误' });
  assert.equal(await text(h, '#srvResult'), '同步中…');
  await h.emit('cv:packs', { ...PACKS, error: '连不上服务器（Connection refused）' });
  assert.equal(await text(h, '#srvResult'), '✗ 连不上服务器（Connection refused）');
  assert.equal(await classes(h, '#srvResult'), 'result bad');

  // The run succeeds.
  await clickDuringRun();
  await h.emit('cv:packs', { ...PACKS, lastSync: 1 });
  assert.equal(await text(h, '#srvResult'), '✓ 适配包已是最新');
  assert.equal(await classes(h, '#srvResult'), 'result ok');

  // Its end was announced before the answer came: the status tells.
  h.answer('server:status', { backend: {}, packs: { ...PACKS, error: '服务器返回 500' } });
  await h.page.click('#btnSrvSync');
  await until(async () => (await text(h, '#srvResult')) === '✗ 服务器返回 500', { what: 'the ended run' });

  // An address no request can go to comes back as the run's error.
  h.answer('server:sync', { ...PACKS, error: '服务器地址 127.0.0.1:8080 用不了：要以 http:// 或 https:// 开头' });
  await h.page.click('#btnSrvSync');
  await until(async () => (await text(h, '#srvResult')).startsWith('✗ 服务器地址 127.0.0.1:8080'), { what: 'address' });
  await h.settle();
  assert.equal(await classes(h, '#srvResult'), 'result bad');
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('first start: a sync nobody asked for against the shipped address is no red error; a press tells, a refused save too', async () => {
  const unreached = { ...PACKS, error: '连不上服务器（连接被拒绝，地址或端口不对，或服务没有启动）', serverSetUp: false };
  const h = await openSettings(browser, { answers: { 'server:status': { backend: {}, packs: unreached } } });
  await settingsPage(h);
  assert.equal(await text(h, '#srvResult'), '');
  await h.emit('cv:packs', unreached);
  assert.equal(await text(h, '#srvResult'), '');
  assert.notEqual(await classes(h, '#srvResult'), 'result bad');

  // Pressed for: the same failure is the answer.
  h.answer('server:sync', unreached);
  await h.page.click('#btnSrvSync');
  await until(async () => (await text(h, '#srvResult')).startsWith('✗ 连不上服务器'), { what: 'the asked run' });
  assert.equal(await classes(h, '#srvResult'), 'result bad');
  // A new address typed: the old line is not left under it.
  await h.page.fill('#srvUrl', 'http://127.0.0.1:18432');
  assert.equal(await text(h, '#srvResult'), '');

  // The save the page's check refuses says why where the user pressed.
  await h.page.click('#segLlmMode [data-v="direct"]');
  await h.waitForCall('invoke', 'settings:set');
  await h.settle();
  h.fail('settings:set', '设置格式不对：server.url');
  await h.page.click('#btnSrvSave');
  await until(async () => (await text(h, '#srvResult')).startsWith('✗'), { what: 'refused connect' });
  assert.equal(await text(h, '#srvResult'), '✗ 设置格式不对：server.url');
  h.fail('settings:set', '设置格式不对：llm.baseURL');
  await h.page.click('#btnLlmSave');
  await until(async () => (await text(h, '#llmResult')).startsWith('✗'), { what: 'refused save' });
  assert.equal(await text(h, '#llmResult'), '✗ 设置格式不对：llm.baseURL');
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('a login held only for this run is not called kept on this computer', async () => {
  for (const [volatile, said] of [[true, '登录状态只在这次运行里有效（没有可用的系统钥匙环），重启后要重新登录'], [false, '登录状态保存在这台电脑上']]) {
    const server = { ...view().server, loggedIn: true, username: 'bob', loginVolatile: volatile };
    const h = await openSettings(browser, { answers: { 'settings:get': { ...view({ server }), providers: PROVIDERS } } });
    await settingsPage(h);
    assert.equal(await text(h, '#acctKept'), said);
    await h.close();
  }
});

test('a saved login the keyring cannot open now says so, not an empty form; logging in again ends that', async () => {
  const server = { ...view().server, loggedIn: false, loginUnreadable: true, username: 'bob' };
  const h = await openSettings(browser, { answers: { 'settings:get': { ...view({ server }), providers: PROVIDERS } } });
  await settingsPage(h);
  assert.equal(await visible(h, '#acctOut'), true);
  assert.equal(await text(h, '#acctResult'), '已保存的登录现在读不出来（系统钥匙环没有解锁或没有应答）：解锁钥匙环后重启 Corvenna，或者重新登录');
  assert.equal(await classes(h, '#acctResult'), 'result bad');
  assert.equal(await h.page.inputValue('#acctUser'), 'bob');
  h.answer('auth:login', () => view({ server: { ...view().server, loggedIn: true, username: 'bob', loginVolatile: true } }));
  await h.page.fill('#acctPass', 'secret');
  await h.page.click('#btnLogin');
  await until(async () => (await text(h, '#acctResult')) === '✓ 已登录', { what: 'login' });
  assert.equal(await text(h, '#acctName'), '已登录 bob');
  await h.close();
});

test('the account and server lines follow the login: a connect that wanted one is redone, a login the server ended shows ended', async () => {
  const h = await openSettings(browser);
  await settingsPage(h);
  h.answer('server:test', { ok: false, error: '请先登录账号' });
  await h.page.click('#btnSrvSave');
  await until(async () => (await text(h, '#srvResult')) === '✗ 请先登录账号', { what: 'connect before login' });

  h.answer('server:test', { ok: true, info: { llm: { enabled: true, providers: ['A'] } }, quota: { requests: 1, requestsLimit: 50 } });
  h.answer('auth:login', () => view({ server: { ...view().server, loggedIn: true, username: '小明' } }));
  await h.page.fill('#acctUser', '小明');
  await h.page.fill('#acctPass', 'secret');
  await h.page.click('#btnLogin');
  await until(async () => (await text(h, '#srvResult')) === '✓ 已连接 · 大模型可用（A） · 今天已用 1/50 次', { what: 'the line after login' });
  assert.equal(h.invokes('server:test').length, 2);
  assert.equal(await text(h, '#acctName'), '已登录 小明');

  // The server refused the login later (an expired session): the back end
  // forgot it and tells every page.
  await h.emit('cv:settings', view({ server: { ...view().server, loggedIn: false } }));
  await until(() => h.page.isVisible('#acctOut'), { what: 'the form back' });
  assert.equal(await visible(h, '#acctIn'), false);
  // With no failed line there is nothing to redo after a login.
  h.answer('auth:login', () => view({ server: { ...view().server, loggedIn: true, username: '小明' } }));
  await h.page.fill('#acctPass', 'secret');
  await h.page.click('#btnLogin');
  await until(async () => (await text(h, '#acctResult')) === '✓ 已登录', { what: 'second login' });
  await h.settle();
  assert.equal(h.invokes('server:test').length, 2);
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('the neural voice reads the same on home, voice list and diagnostics, and follows the download', async () => {
  const neural = (status, reason) => [0, 1].map((n) => ({
    id: `neural:${n}`, name: `本地音色 ${n + 1}`, engine: 'neural', group: '本地神经语音', lang: 'zh-CN', ready: status === 'ready', status,
    ...(reason ? { reason } : {}),
  }));
  const system = { id: 'Microsoft Huihui', name: 'Microsoft Huihui', engine: 'system', group: '系统语音（兜底）', gender: '', lang: 'zh-CN', ready: true };
  let status = 'downloading';
  let reason = '';
  const h = await openSettings(browser, {
    answers: {
      'settings:get': { ...view({ voice: 'neural:0' }), providers: PROVIDERS },
      'tts:voices': () => [...neural(status, reason), system],
    },
  });
  const seen = async () => ({
    chip: await h.page.evaluate(() => {
      const c = document.querySelectorAll('#hmSources .src')[3];
      return [c.textContent, c.className];
    }),
    voice: await selected(h, '#selVoice'),
    pipe: await text(h, '#pipeVoice .p-detail'),
  });
  assert.deepEqual(await seen(), {
    chip: ['系统语音（神经语音下载中）', 'src off'],
    voice: '本地音色 1（下载中，先用慧慧）',
    pipe: '本地音色 1（下载中，先用慧慧）',
  });

  // The download fails: the next look at the list says so everywhere, and why.
  status = 'failed';
  reason = '下载失败：连不上下载服务器';
  await h.tick(3000);
  await h.waitForCall('invoke', 'tts:voices', 2);
  await h.settle();
  assert.deepEqual(await seen(), {
    chip: ['系统语音（神经语音下载失败：连不上下载服务器）', 'src off'],
    voice: '本地音色 1（下载失败：连不上下载服务器，改用慧慧）',
    pipe: '本地音色 1（下载失败：连不上下载服务器，改用慧慧）',
  });
  h.answer('diag:get', {
    cpu: 1, memMB: 10, hs: {}, state: { detection: '已开启', game: null }, server: {}, cards: 0, neural: false,
    neuralStatus: 'failed', neuralReason: '下载失败：连不上下载服务器',
  });
  await h.page.click('.nav-btn[data-page="diag"]');
  await h.waitForCall('invoke', 'diag:get');
  await h.settle();
  const row = await h.page.evaluate(() => {
    const dt = [...document.querySelectorAll('#dgAdapter dt')].find((d) => d.textContent === '语音');
    return [dt.nextElementSibling.textContent, dt.nextElementSibling.className];
  });
  assert.deepEqual(row, ['系统语音（神经语音下载失败：连不上下载服务器）', '']);
  // A reason that names the neural voice itself: the word once, not twice.
  h.answer('diag:get', {
    cpu: 1, memMB: 10, hs: {}, state: { detection: '已开启', game: null }, server: {}, cards: 0, neural: false,
    neuralStatus: 'failed', neuralReason: '缺少神经语音运行库',
  });
  await h.tick(2000);
  await h.waitForCall('invoke', 'diag:get', 2);
  await h.settle();
  assert.deepEqual((await seen()).chip, ['系统语音（缺少神经语音运行库）', 'src off']);
  // Failed holds for the run: no more asking.
  await h.tick(9000);
  assert.equal(h.invokes('tts:voices').length, 2);
  await h.close();

  // Ready: the neural voice is what speaks, on every page.
  status = 'ready';
  const r = await openSettings(browser, {
    answers: {
      'settings:get': { ...view({ voice: 'neural:1' }), providers: PROVIDERS },
      'tts:voices': () => [...neural('ready'), system],
      'diag:get': { cpu: 1, memMB: 10, hs: {}, state: { detection: '已开启', game: null }, server: {}, cards: 0, neural: true, neuralStatus: 'ready' },
    },
  });
  assert.deepEqual(await r.page.evaluate(() => [...document.querySelectorAll('#hmSources .src')].map((c) => c.className)).then((c) => c[3]), 'src');
  assert.equal((await texts(r, '#hmSources .src'))[3], '本地神经语音');
  assert.equal(await selected(r, '#selVoice'), '本地音色 2');
  await r.page.click('.nav-btn[data-page="diag"]');
  await r.waitForCall('invoke', 'diag:get');
  await r.settle();
  assert.ok((await texts(r, '#dgAdapter dd')).includes('本地神经语音'));
  await r.close();
});
