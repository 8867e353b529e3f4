// The page-test harness itself: the fake shell, the clock and the silent audio
// behave as the page tests rely on.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, deferred, T0 } from './support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('invoke and send are recorded and answered per test, errors arrive as their text', async () => {
  const h = await openPage(browser, 'tests/support/blank.html', {
    answers: { 'status:get': { title: 'x', live: true }, 'echo:args': (args) => args },
  });
  h.fail('auth:login', '引擎没响应');
  const r = await h.page.evaluate(async () => {
    const out = {};
    out.status = await cv.invoke('status:get');
    out.echo = await cv.invoke('echo:args', 'a', 2, { b: true });
    out.unset = await cv.invoke('nothing:set');
    try {
      await cv.invoke('auth:login', 'u', 'p');
    } catch (e) {
      out.err = [e instanceof Error, e.message];
    }
    cv.send('overlay:mouse', { x: 1 });
    return out;
  });
  assert.deepEqual(r, {
    status: { title: 'x', live: true },
    echo: ['a', 2, { b: true }],
    unset: null,
    err: [true, '引擎没响应'],
  });
  await h.waitForCall('send', 'overlay:mouse');
  assert.deepEqual(
    h.calls.map((c) => [c.kind, c.channel, c.args]),
    [
      ['invoke', 'status:get', []],
      ['invoke', 'echo:args', ['a', 2, { b: true }]],
      ['invoke', 'nothing:set', []],
      ['invoke', 'auth:login', ['u', 'p']],
      ['send', 'overlay:mouse', [{ x: 1 }]],
    ],
  );
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('events reach listeners; a held answer, the clock and audio are under the test', async () => {
  const held = deferred();
  const h = await openPage(browser, 'tests/support/blank.html', { answers: { 'tts:synth': () => held.promise } });
  await h.page.evaluate(() => {
    window.got = [];
    cv.on('speak', (p) => got.push(p));
    window.late = null;
    cv.invoke('tts:synth', '你好').then((u) => {
      window.late = u;
    });
    window.fired = 0;
    setTimeout(() => fired++, 1000);
  });
  assert.equal(await h.emit('cv:speak', { id: 1, text: '<b>x</b>' }), 1);
  assert.deepEqual(await h.page.evaluate(() => got), [{ id: 1, text: '<b>x</b>' }]);

  assert.equal(await h.page.evaluate(() => Date.now()), T0);
  await h.tick(999);
  assert.equal(await h.page.evaluate(() => fired), 0);
  await h.tick(1);
  assert.equal(await h.page.evaluate(() => fired), 1);

  assert.equal(await h.page.evaluate(() => late), null);
  held.resolve('data:audio/wav;base64,AAAA');
  await h.settle();
  assert.equal(await h.page.evaluate(() => late), 'data:audio/wav;base64,AAAA');

  await h.page.evaluate(() => {
    const a = new Audio('data:audio/wav;base64,AAAA');
    a.volume = 0.5;
    window.ended = 0;
    a.addEventListener('ended', () => ended++);
    return a.play();
  });
  await h.audioEvent(0, 'ended');
  assert.equal(await h.page.evaluate(() => ended), 1);
  const [a] = await h.audios();
  assert.equal(a.volume, 0.5);
  assert.equal(a.playCalls, 1);
  await h.close();
});
