// The overlay page in Chromium with a fake shell: queueing by priority,
// speaking and its timing, captions, history, the question box and the
// controls.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, deferred, until, T0 } from './support/harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

let nextId = 1;
function tip(p, text, extra = {}) {
  return { id: nextId++, p, text, speak: true, reason: null, speech: '', at: T0, ...extra };
}

const WAV = 'data:audio/wav;base64,UklGRgAAAABXQVZF';

/** Opens the overlay; tts:synth answers a WAV URL at once unless told otherwise. */
async function overlay(answers = {}, on = browser) {
  const h = await openPage(on, 'overlay.html', {
    answers: {
      'settings:get': { muted: false, volume: 0.9, verbosity: 'standard' },
      'status:get': { title: '酒馆战棋', badge: '3 本', text: '第 5 回合', live: true },
      'tts:synth': () => WAV,
      ...answers,
    },
  });
  await h.waitForCall('invoke', 'status:get');
  await until(() => h.listenerCount('cv:hotkey'), { what: 'the page listening' });
  await h.settle();
  return h;
}

/** What the page shows, in one object. */
function snap(h) {
  return h.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const spoken = $('capText').querySelector('.spoken');
    return {
      state: $('mate').dataset.state,
      cls: $('mate').className,
      caption: $('caption').className,
      chip: $('capChip').textContent,
      chipCls: $('capChip').className,
      who: $('capWho').textContent,
      q: $('capQ').hidden ? null : $('capQ').textContent,
      text: $('capText').textContent,
      spoken: spoken ? spoken.textContent : null,
      detail: $('capDetail').hidden ? null : $('capDetail').textContent,
      unread: $('btnExpand').getAttribute('data-unread'),
      history: [...$('history').children].map((li) => ({
        cls: li.className,
        text: li.querySelector('.h-text')?.textContent ?? li.textContent,
        skip: li.querySelector('.h-skip')?.textContent ?? null,
      })),
    };
  });
}

/** The texts sent to tts:synth, in order: the order things were played. */
const synthTexts = (h) => h.invokes('tts:synth').map((c) => c.args[0]);

test('start: asks settings and status, shows them, reports the card', async () => {
  const h = await overlay({
    'settings:get': { muted: true, volume: null, verbosity: 'quiet' },
    'status:get': { title: '', badge: '', text: '等待游戏', live: false, warn: false },
  });
  await h.waitForCall('send', 'overlay:mouse');
  const rect = h.sends('overlay:mouse')[0].args[0];
  assert.equal(rect.x, 10);
  assert.equal(rect.y, 10);
  assert.equal(rect.width, 356);
  assert.ok(rect.height > 40, `card height ${rect.height}`);
  const s = await h.page.evaluate(() => ({
    game: document.getElementById('mateGame').textContent,
    tierHidden: document.getElementById('mateTier').hidden,
    status: document.getElementById('mateStatus').textContent,
    active: [...document.querySelectorAll('#segVerbosity .active')].map((b) => b.dataset.v),
    muted: document.getElementById('mate').classList.contains('muted'),
    state: document.getElementById('mate').dataset.state,
    history: document.getElementById('history').textContent,
  }));
  assert.deepEqual(s, {
    game: 'Corvenna',
    tierHidden: true,
    status: '等待游戏',
    active: ['quiet'],
    muted: true,
    state: 'idle',
    history: '还没有提示。进入酒馆战棋对局后，关键时刻我会提醒你。',
  });

  await h.emit('cv:status', { title: '酒馆战棋', badge: '4 本', text: '', live: true, warn: true });
  const t = await h.page.evaluate(() => ({
    game: document.getElementById('mateGame').textContent,
    tier: document.getElementById('mateTier').textContent,
    warn: document.getElementById('mateTier').classList.contains('warn'),
    state: document.getElementById('mate').dataset.state,
  }));
  assert.deepEqual(t, { game: '酒馆战棋', tier: '4 本', warn: true, state: 'watching' });
  await h.emit('cv:status', null); // a missing payload keeps the line
  assert.equal((await snap(h)).state, 'watching');
  assert.deepEqual(h.errors, []);
  await h.close();
});

test('failed first requests leave the initial markup', async () => {
  const h = await openPage(browser, 'overlay.html', { answers: {} });
  h.fail('settings:get', '引擎没响应');
  h.fail('status:get', '引擎没响应');
  await h.waitForCall('invoke', 'status:get');
  await h.settle();
  const s = await h.page.evaluate(() => [
    document.getElementById('mateTier').textContent,
    document.getElementById('mateStatus').textContent,
  ]);
  assert.deepEqual(s, ['启动中', '正在加载…']);
  assert.deepEqual(h.errors, []);
  await h.close();
});

describe('priority queue', () => {
  test('P0 drops queued P1 and P3, interrupts the playing P2 and turns the card alert', async () => {
    const h = await overlay();
    await h.emit('cv:speak', tip('P2', '二号提示'));
    await h.emit('cv:speak', tip('P1', '一号建议'));
    await h.emit('cv:speak', tip('P3', '三号复盘'));
    await h.waitForCall('invoke', 'tts:synth', 1);
    assert.equal((await snap(h)).state, 'speaking');

    await h.emit('cv:speak', tip('P0', '紧急情况'));
    await h.waitForCall('invoke', 'tts:synth', 2);
    assert.deepEqual(synthTexts(h), ['二号提示', '紧急情况']);
    const s = await snap(h);
    assert.equal(s.state, 'alert');
    assert.equal(s.chip, '紧急');
    assert.match(s.caption, /\bp0\b/);
    assert.deepEqual(
      s.history.map((r) => [r.text, r.cls, r.skip]),
      [
        ['紧急情况', 'h-item', null],
        ['三号复盘', 'h-item skipped', '被紧急提示顶掉'],
        ['一号建议', 'h-item skipped', '被紧急提示顶掉'],
        ['二号提示', 'h-item skipped', '被打断'],
      ],
    );
    // The interrupted item's audio is stopped and its end no longer counts.
    const audios = await h.audios();
    assert.equal(audios[0].paused, true);
    await h.audioEvent(0, 'ended');
    assert.equal((await snap(h)).state, 'alert');

    await h.audioEvent(1, 'ended');
    await h.settle();
    assert.equal(h.invokes('tts:synth').length, 2, 'the dropped items are never spoken');
    assert.equal((await snap(h)).state, 'watching');
    assert.deepEqual(h.errors, []);
    await h.close();
  });

  // Arrivals while the first item plays, and the order everything is spoken in.
  const cases = [
    { name: 'a second P0 waits behind the playing P0', arrive: ['P0', 'P0'], order: [0, 1] },
    { name: 'an ANSWER waits behind the playing P0', arrive: ['P0', 'ANSWER'], order: [0, 1] },
    { name: 'a P1 goes between a queued P0 and P2', arrive: ['P0', 'P0', 'P2', 'P1'], order: [0, 1, 3, 2] },
    { name: 'equal ranks keep their order; unknown p ranks as P2', arrive: ['P1', 'P2', 'weird', 'P2', 'P1'], order: [0, 4, 1, 2, 3] },
    {
      name: 'an ANSWER interrupts a playing P1 and drops a queued P2',
      arrive: ['P1', 'P2', 'ANSWER'],
      order: [0, 2],
      skipped: { 0: '被打断', 1: '被紧急提示顶掉' },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const h = await overlay();
      const items = c.arrive.map((p, i) => tip(p, `条目${i}`));
      // The first arrives alone so that it is the one playing.
      await h.emit('cv:speak', items[0]);
      await h.waitForCall('invoke', 'tts:synth', 1);
      for (const it of items.slice(1)) await h.emit('cv:speak', it);
      for (let n = 1; n <= c.order.length; n++) {
        await h.waitForCall('invoke', 'tts:synth', n);
        await h.settle();
        const audios = await h.audios();
        await h.audioEvent(audios.length - 1, 'ended');
      }
      await h.settle();
      assert.deepEqual(
        synthTexts(h),
        c.order.map((i) => `条目${i}`),
      );
      const s = await snap(h);
      // Only the listed rows carry a reason: an interrupted P0 would show "被打断".
      for (let i = 0; i < c.arrive.length; i++) {
        const row = s.history.find((r) => r.text === `条目${i}`);
        assert.equal(row.skip, c.skipped?.[i] ?? null, `条目${i}`);
      }
      await h.close();
    });
  }

  test('a tip with speak false is only put in the history; speech falls back to text', async () => {
    const h = await overlay();
    await h.emit('cv:speak', tip('P1', '只记录的', { speak: false, reason: '太频繁' }));
    await h.emit('cv:speak', tip('P1', '显示文字', { speech: '念出来的' }));
    await h.emit('cv:speak', tip('P1', '没有念法', { speech: null }));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.audioEvent(0, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 2);
    assert.deepEqual(synthTexts(h), ['念出来的', '没有念法']);
    const s = await snap(h);
    assert.deepEqual(s.history[2], { cls: 'h-item skipped', text: '只记录的', skip: '太频繁' });
    await h.close();
  });
});

describe('speaking and caption timing', () => {
  test('muted: no synthesis, 97 % for the estimate, then done, held 9 s and faded in 650 ms', async () => {
    const h = await overlay({ 'settings:get': { muted: true, volume: 0.5, verbosity: 'standard' } });
    const text = '一二三四五六七八九十一二三四五六七八九十'; // 20 units: estimate 4,600 ms
    await h.emit('cv:speak', tip('P2', text));
    await h.tick(4500);
    let s = await snap(h);
    assert.equal(s.spoken.length, Math.round(20 * 0.97));
    assert.equal(s.state, 'speaking');
    await h.tick(100); // 4,600 ms
    s = await snap(h);
    assert.equal(s.spoken, text);
    assert.equal(s.state, 'watching');
    assert.equal(h.invokes('tts:synth').length, 0);
    assert.equal((await h.audios()).length, 0);

    await h.tick(8999);
    assert.equal((await snap(h)).caption, 'caption show p2');
    await h.tick(1);
    assert.equal((await snap(h)).caption, 'caption show p2 fading');
    await h.tick(649);
    assert.equal((await snap(h)).caption, 'caption show p2 fading');
    await h.tick(1);
    assert.equal((await snap(h)).caption, 'caption');
    await h.close();
  });

  for (const p of ['P0', 'ANSWER']) {
    test(`${p} holds its caption for 14 s`, async () => {
      const h = await overlay({ 'settings:get': { muted: true } });
      await h.emit('cv:speak', tip(p, '短句'));
      await h.tick(1500 + 13999);
      assert.doesNotMatch((await snap(h)).caption, /fading/);
      await h.tick(1);
      assert.match((await snap(h)).caption, /fading/);
      await h.tick(650);
      assert.equal((await snap(h)).caption, 'caption');
      await h.close();
    });
  }

  test('synthesis failing after 1,400 ms finishes a 3-unit text 400 ms later', async () => {
    const synth = deferred();
    const h = await overlay({ 'tts:synth': () => synth.promise });
    await h.emit('cv:speak', tip('P1', '三个字'));
    await h.waitForCall('invoke', 'tts:synth');
    await h.tick(1400);
    synth.reject('语音线程已停止');
    await h.settle();
    await h.tick(399);
    assert.equal((await snap(h)).state, 'speaking');
    await h.tick(1);
    const s = await snap(h);
    assert.equal(s.state, 'watching');
    assert.equal(s.spoken, '三个字');
    assert.ok(
      h.console.some((m) => m.type === 'warning' && m.text.includes('语音合成失败') && m.text.includes('语音线程已停止')),
      JSON.stringify(h.console),
    );
    await h.close();
  });

  test('no voice at all: every tip is still captioned, each timed as if muted', async () => {
    // What the back end answers when neither the neural nor the system voice can speak.
    const h = await overlay({
      'tts:synth': () => {
        throw '系统语音出错：No such file or directory (0x00000002)';
      },
    });
    const first = '一二三四五六七八九十'; // 10 units: estimate 2,300 ms
    const second = '再来一句提示';
    await h.emit('cv:speak', tip('P1', first));
    await h.emit('cv:speak', tip('P2', second));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.settle();
    let s = await snap(h);
    assert.equal(s.state, 'speaking');
    assert.match(s.caption, /show/);
    assert.equal(s.text, first);
    await h.tick(2299);
    assert.equal((await snap(h)).state, 'speaking');
    await h.tick(1);
    await h.waitForCall('invoke', 'tts:synth', 2);
    await h.settle();
    s = await snap(h);
    assert.match(s.caption, /show/);
    assert.equal(s.text, second, 'the next tip follows once the first one is done');
    await h.tick(5000);
    s = await snap(h);
    assert.equal(s.state, 'watching');
    assert.equal(s.spoken, second);
    assert.deepEqual(synthTexts(h), [first, second]);
    assert.equal((await h.audios()).length, 0, 'nothing was played');
    assert.deepEqual(h.errors, []);
    await h.close();
  });

  test('an audio error or a refused start plays silent for the rest of the estimate', async () => {
    for (const how of ['error', 'reject']) {
      const h = await overlay();
      if (how === 'reject') await h.audioPlay('reject');
      await h.emit('cv:speak', tip('P1', '一二三四五六七八九十')); // 2,300 ms
      await h.waitForCall('invoke', 'tts:synth');
      await h.settle();
      if (how === 'error') {
        await h.tick(1000);
        await h.audioEvent(0, 'error');
        await h.tick(1299);
      } else {
        await h.tick(2299);
      }
      assert.equal((await snap(h)).state, 'speaking', how);
      await h.tick(1);
      assert.equal((await snap(h)).state, 'watching', how);
      assert.equal((await h.audios())[0].paused, true);
      await h.close();
    }
  });

  test('audio plays at the set volume and drives the progress; its end finishes the item', async () => {
    const h = await overlay();
    await h.emit('cv:settings', { muted: false, volume: 0.3, verbosity: 'detailed' });
    await h.emit('cv:speak', tip('P1', '一二三四五六七八九十'));
    await h.waitForCall('invoke', 'tts:synth');
    await h.settle();
    let [a] = await h.audios();
    assert.equal(a.src, WAV);
    assert.equal(a.volume, 0.3);
    assert.equal(a.playCalls, 1);
    await h.audioTime(0, 1, 4);
    assert.equal((await snap(h)).spoken, '一二三'); // round(10 × 0.25)
    // With a known duration the ticker leaves the progress to the audio.
    await h.tick(3000);
    assert.equal((await snap(h)).spoken, '一二三');
    await h.audioEvent(0, 'ended');
    const s = await snap(h);
    assert.equal(s.spoken, '一二三四五六七八九十');
    assert.equal(s.state, 'watching');
    await h.close();
  });

  test('muting while audio plays stops it and lets the caption run at least 400 ms more', async () => {
    const h = await overlay();
    await h.emit('cv:speak', tip('P1', '一二三四五六七八九十')); // 2,300 ms
    await h.waitForCall('invoke', 'tts:synth');
    await h.settle();
    await h.tick(2200);
    await h.emit('cv:settings', { muted: true, volume: 0.9 });
    assert.equal((await h.audios())[0].paused, true);
    await h.tick(399);
    assert.equal((await snap(h)).state, 'speaking');
    await h.tick(1);
    assert.equal((await snap(h)).state, 'watching');
    await h.close();
  });

  test('muting while the audio renders keeps the item silent when the audio arrives', async () => {
    const synth = deferred();
    const h = await overlay({ 'tts:synth': () => synth.promise });
    await h.emit('cv:speak', tip('P1', '一二三四五六七八九十')); // 2,300 ms
    await h.waitForCall('invoke', 'tts:synth');
    await h.emit('cv:settings', { muted: true, volume: 0.9 });
    synth.resolve(WAV);
    await h.settle();
    const audios = await h.audios();
    assert.ok(audios.every((a) => a.paused), 'no sound after mute');
    await h.tick(2299);
    assert.equal((await snap(h)).state, 'speaking', 'the caption runs its estimate');
    await h.tick(1);
    assert.equal((await snap(h)).state, 'watching');
    await h.close();
  });

  test('an item interrupted while its audio renders never gets audio', async () => {
    const first = deferred();
    let n = 0;
    const h = await overlay({ 'tts:synth': () => (n++ === 0 ? first.promise : WAV) });
    await h.emit('cv:speak', tip('P2', '慢慢合成'));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.emit('cv:speak', tip('P0', '马上'));
    await h.waitForCall('invoke', 'tts:synth', 2);
    await h.settle();
    first.resolve(WAV);
    await h.settle();
    const audios = await h.audios();
    assert.equal(audios.length, 1, 'only the P0 got an audio element');
    assert.equal(audios[0].paused, false);
    assert.equal((await snap(h)).state, 'alert');
    await h.close();
  });
});

/**
 * A WAV data URL: `frames` frames of alternating ±0.5 samples on the left
 * (or only) channel and ∓0.25 on the right. `format` 1 is PCM; `dataLen`
 * overrides the data chunk's stated length; `extra` puts a chunk of that many
 * bytes (and its pad byte when odd) between the format and the samples.
 */
function wavUrl({ frames = 88200, rate = 22050, channels = 1, bits = 16, format = 1, dataLen, extra } = {}) {
  const bytes = frames * channels * (bits / 8);
  const skip = extra === undefined ? 0 : 8 + extra + (extra & 1);
  const b = Buffer.alloc(44 + skip + bytes);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + skip + bytes, 4);
  b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(format, 20);
  b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * (bits / 8), 28);
  b.writeUInt16LE(channels * (bits / 8), 32);
  b.writeUInt16LE(bits, 34);
  if (extra !== undefined) {
    b.write('LIST', 36);
    b.writeUInt32LE(extra, 40);
  }
  const data = 36 + skip;
  b.write('data', data);
  b.writeUInt32LE(dataLen ?? bytes, data + 4);
  const sample = (i, c) => (c === 0 ? (i % 2 ? -16384 : 16384) : i % 2 ? 8192 : -8192);
  if (bits === 16) {
    for (let i = 0; i < frames; i++) {
      for (let c = 0; c < channels; c++) b.writeInt16LE(sample(i, c), data + 8 + 2 * (i * channels + c));
    }
  }
  return 'data:audio/wav;base64,' + b.toString('base64');
}

describe('sound through the audio context', () => {
  test('a PCM tip plays at the set volume; the clock drives the progress, its end finishes it, then the context rests', async () => {
    const h = await overlay({ 'tts:synth': () => wavUrl({ frames: 88200 }) }); // 4 s
    await h.tick(3000);
    const rested = await h.soundSuspends();
    assert.ok(rested >= 1, 'the context rests from the start');
    await h.emit('cv:settings', { muted: false, volume: 0.3, verbosity: 'detailed' });
    await h.emit('cv:speak', tip('P1', '一二三四五六七八九十'));
    await h.waitForCall('invoke', 'tts:synth');
    await h.settle();
    const [s] = await h.sounds();
    assert.deepEqual(
      { started: s.started, contextState: s.contextState, volume: s.volume, audible: s.audible, duration: s.duration },
      { started: true, contextState: 'running', volume: 0.3, audible: true, duration: 4 },
    );
    assert.deepEqual(s.head, [0.5, -0.5, 0.5, -0.5]);
    assert.equal((await h.audios()).length, 0, 'no audio element');
    await h.soundClock(1);
    assert.equal((await snap(h)).spoken, '一二三'); // round(10 × 0.25)
    await h.tick(2000);
    assert.equal((await snap(h)).spoken, '一二三', 'the estimate does not overrule the sound');
    assert.equal(await h.soundSuspends(), rested, 'no rest while it plays');
    await h.soundEnd(0);
    const after = await snap(h);
    assert.equal(after.spoken, '一二三四五六七八九十');
    assert.equal(after.state, 'watching');
    await h.tick(3000);
    assert.equal(await h.soundSuspends(), rested + 1, 'rests again 3 s after the last sound');
    assert.deepEqual(h.errors, []);
    await h.close();
  });

  test("an interrupted tip's sound stops at once and its late end does not count", async () => {
    let n = 0;
    const h = await overlay({ 'tts:synth': () => wavUrl({ frames: 22050 * (++n === 1 ? 8 : 2) }) });
    await h.emit('cv:speak', tip('P1', '先升本再说'));
    await h.waitForCall('invoke', 'tts:synth');
    await h.settle();
    await h.emit('cv:speak', tip('P0', '快卖掉'));
    await h.waitForCall('invoke', 'tts:synth', 2);
    await h.settle();
    await h.tick(10); // the stopped source's own "ended"
    const [first, second] = await h.sounds();
    assert.equal(first.stopped, true);
    assert.equal(first.audible, false);
    assert.equal(second.started, true);
    const s = await snap(h);
    assert.equal(s.text, '快卖掉', 'the urgent tip still speaks');
    assert.equal(s.state, 'alert');
    await h.close();
  });

  test('a refused resume plays the tip silent for the rest of its estimate', async () => {
    const h = await overlay({ 'tts:synth': () => wavUrl() });
    await h.audioPlay('reject');
    await h.emit('cv:speak', tip('P1', '一二三四五六七八九十')); // 2,300 ms
    await h.waitForCall('invoke', 'tts:synth');
    await h.settle();
    await h.tick(2299);
    assert.equal((await snap(h)).state, 'speaking');
    await h.tick(1);
    assert.equal((await snap(h)).state, 'watching');
    assert.deepEqual(await h.sounds(), [], 'nothing started');
    await h.close();
  });

  test('a tip whose sound never starts or never ends finishes 2 s after max(estimate, duration) and lets the next one speak', async () => {
    // The first tip's estimate is 2,300 ms; a PCM sound here lasts 4 s.
    const MPEG = 'data:audio/mpeg;base64,SUQz';
    const cases = [
      ['resume() never settles', wavUrl(), 'pending', null, 6000],
      ['the sound never ends', wavUrl(), 'resolve', null, 6000],
      // Not cut short: its 4 s count from when it began.
      ['the sound begins 3 s late and never ends', wavUrl(), 'hold', null, 9000, 3000],
      ['play() never settles', MPEG, 'pending', null, 4300],
      ['the element never ends, 5 s long', MPEG, 'resolve', 5, 7000],
    ];
    for (const [what, url, mode, duration, endsAt, late = 0] of cases) {
      let n = 0;
      const h = await overlay({ 'tts:synth': () => (++n === 1 ? url : WAV) });
      await h.audioPlay(mode);
      await h.emitAll('cv:speak', [tip('P1', '一二三四五六七八九十'), tip('P2', '下一条')]);
      await h.waitForCall('invoke', 'tts:synth');
      await h.settle();
      if (duration) await h.audioTime(0, 0, duration);
      if (late) {
        await h.tick(late);
        await h.soundRelease();
      }
      if (mode !== 'pending' && url !== MPEG) assert.equal((await h.sounds())[0].started, true, what);
      await h.tick(endsAt - late - 1);
      let s = await snap(h);
      assert.deepEqual([s.state, s.text], ['speaking', '一二三四五六七八九十'], what);
      assert.equal(h.invokes('tts:synth').length, 1, what);
      await h.tick(1);
      await h.waitForCall('invoke', 'tts:synth', 2);
      await h.settle();
      s = await snap(h);
      assert.deepEqual([s.state, s.text, s.caption], ['speaking', '下一条', 'caption show p2'], what);
      assert.equal(s.history.find((r) => r.text === '一二三四五六七八九十').skip, null, `${what}: finished, not skipped`);
      await h.close();
    }
  });

  test('only plain 16-bit PCM goes through the context; anything else is left to an audio element', async () => {
    const LEFT = [0.5, -0.5, 0.5, -0.5];
    const RIGHT = [-0.25, 0.25, -0.25, 0.25];
    const cases = [
      ['mono', wavUrl({ frames: 1000 }), { channels: 1, rate: 22050, frames: 1000, heads: [LEFT] }],
      ['stereo at 48 kHz, each channel its own samples', wavUrl({ frames: 960, channels: 2, rate: 48000 }), { channels: 2, rate: 48000, frames: 960, heads: [LEFT, RIGHT] }],
      ['a chunk of odd length and its pad byte before the samples', wavUrl({ frames: 1000, extra: 3 }), { channels: 1, rate: 22050, frames: 1000, heads: [LEFT] }],
      ['data length never filled in', wavUrl({ frames: 500, dataLen: 0xffffffff }), { channels: 1, rate: 22050, frames: 500, heads: [LEFT] }],
      ['8-bit', wavUrl({ frames: 1000, bits: 8 }), null],
      ['float samples', wavUrl({ frames: 1000, format: 3 }), null],
      ['no chunks', WAV, null],
      ['not Base64', 'data:audio/wav;base64,@@@@', null],
      ['another type', 'data:audio/mpeg;base64,SUQz', null],
    ];
    for (const [what, url, want] of cases) {
      const h = await overlay({ 'tts:synth': () => url });
      await h.emit('cv:speak', tip('P1', '看看对手'));
      await h.waitForCall('invoke', 'tts:synth');
      await h.settle();
      const sounds = await h.sounds();
      const audios = await h.audios();
      if (want) {
        assert.equal(audios.length, 0, what);
        assert.equal(sounds.length, 1, what);
        assert.deepEqual(
          { channels: sounds[0].channels, rate: sounds[0].rate, frames: Math.round(sounds[0].duration * sounds[0].rate), heads: sounds[0].heads },
          want,
          what,
        );
      } else {
        assert.equal(sounds.length, 0, what);
        assert.equal(audios.length, 1, what);
        assert.equal(audios[0].src, url, what);
      }
      assert.deepEqual(h.errors, [], what);
      await h.close();
    }
  });
});

describe('caption and history content', () => {
  test('chip, turn, question and detail; outside text shows as literal text', async () => {
    const h = await overlay({ 'settings:get': { muted: true } });
    const nasty = '<img src=x onerror="window.pwned=1">';
    await h.emit('cv:speak', tip('ANSWER', nasty, { source: 'ai', q: '<b>问</b>', detail: '<i>细节</i>', turn: 0 }));
    let s = await snap(h);
    assert.equal(s.chip, '回答');
    assert.equal(s.chipCls, 'chip ai');
    assert.match(s.caption, /\bpa\b/);
    assert.equal(s.who, '第 0 回合');
    assert.equal(s.q, '你问：<b>问</b>');
    assert.equal(s.text, nasty);
    assert.equal(s.detail, '<i>细节</i>');
    assert.equal(s.history[0].text, nasty);
    const dom = await h.page.evaluate(() => ({
      imgs: document.querySelectorAll('#caption *:is(img, b, i), #history *:is(img, b, i)').length,
      pwned: window.pwned === 1,
      hq: document.querySelector('.h-q').textContent,
    }));
    assert.deepEqual(dom, { imgs: 0, pwned: false, hq: '你问：<b>问</b>' });

    await h.tick(10000); // the answer ends (silent, estimated from its length)
    await h.emit('cv:speak', tip('P1', '升本', { source: 'ai' }));
    s = await snap(h);
    assert.equal(s.chip, 'AI 建议');
    assert.equal(s.who, 'Corvenna');
    assert.equal(s.q, null);
    assert.equal(s.detail, null);
    await h.tick(1500);
    await h.emit('cv:speak', tip('constructor', '未知级别'));
    s = await snap(h);
    assert.equal(s.chip, '提示');
    assert.equal(s.chipCls, 'chip p2');
    assert.deepEqual(h.errors, []);
    await h.close();
  });

  test('history row: local time and turn, skip reason, newest first', async () => {
    const h = await overlay();
    // 12:00:05 UTC is 20:00:05 in the page's Asia/Shanghai zone.
    await h.emit('cv:speak', tip('P2', '记一笔', { speak: false, reason: '安静模式', at: T0 + 5000, turn: 7 }));
    const row = await h.page.evaluate(() => {
      const li = document.querySelector('#history .h-item');
      return {
        meta: li.querySelector('.h-meta').textContent,
        replay: [li.querySelector('.h-replay').title, li.querySelector('.h-replay').textContent],
      };
    });
    assert.equal(row.meta, '提示20:00:05 · 第 7 回合安静模式▶');
    assert.deepEqual(row.replay, ['再听一遍', '▶']);
    await h.close();
  });

  test('81 tips keep 80; unread counts closed-panel silent tips up to "9+"', async () => {
    const h = await overlay();
    for (let i = 0; i < 3; i++) await h.emit('cv:speak', tip('P2', `静${i}`, { speak: false }));
    assert.equal((await snap(h)).unread, '3');
    for (let i = 3; i < 9; i++) await h.emit('cv:speak', tip('P2', `静${i}`, { speak: false }));
    assert.equal((await snap(h)).unread, '9');
    await h.emit('cv:speak', tip('P2', '静9', { speak: false }));
    assert.equal((await snap(h)).unread, '9+');

    await h.page.click('#btnExpand');
    await h.settle();
    assert.equal((await snap(h)).unread, null);
    const more = [];
    for (let i = 10; i < 81; i++) more.push(tip('P2', `静${i}`, { speak: false }));
    await h.emitAll('cv:speak', more);
    const s = await snap(h);
    assert.equal(s.unread, null, 'tips while the panel is open are not counted');
    assert.equal(s.history.length, 80);
    assert.equal(s.history[0].text, '静80');
    assert.equal(s.history[79].text, '静1');

    await h.page.click('#btnExpand');
    await h.emit('cv:speak', tip('P2', '又一个', { speak: false }));
    assert.equal((await snap(h)).unread, '1');
    await h.close();
  });

  test('a tip adds one row and a skip redraws one: the other rows stay the same elements', async () => {
    const h = await overlay({ 'tts:synth': () => new Promise(() => {}) });
    await h.emitAll('cv:speak', [tip('P2', '旧的', { speak: false }), tip('P1', '在念')]);
    await h.page.evaluate(() => {
      for (const li of document.querySelectorAll('#history li')) li.dataset.mark = li.querySelector('.h-text').textContent;
    });
    await h.emit('cv:speak', tip('P0', '紧急')); // the playing P1 is cut off
    const rows = await h.page.evaluate(() =>
      [...document.querySelectorAll('#history li')].map((li) => [li.querySelector('.h-text').textContent, li.dataset.mark ?? null]),
    );
    assert.deepEqual(rows, [
      ['紧急', null],
      ['在念', null], // redrawn with its skip reason
      ['旧的', '旧的'],
    ]);
    assert.equal((await snap(h)).history[1].skip, '被打断');
    await h.close();
  });

  test('the unread badge sits clear of the chevron', async () => {
    const h = await overlay();
    for (let i = 0; i < 10; i++) await h.emit('cv:speak', tip('P2', `静${i}`, { speak: false }));
    const r = await h.page.evaluate(() => {
      const btn = document.getElementById('btnExpand');
      const b = btn.getBoundingClientRect();
      const cs = getComputedStyle(btn, '::after');
      const w = parseFloat(cs.width) + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight);
      const right = b.right - parseFloat(cs.right);
      const top = b.top + parseFloat(cs.top);
      const badge = { left: right - w, right, top, bottom: top + parseFloat(cs.height) };
      // The path's box leaves out its stroke (2 of 24 units on an 18 px icon).
      const c = btn.querySelector('path').getBoundingClientRect();
      const s = 1;
      return { badge, chevron: { left: c.left - s, right: c.right + s, top: c.top - s, bottom: c.bottom + s }, content: cs.content };
    });
    assert.equal(r.content, '"9+"');
    const { badge, chevron } = r;
    const overlap = badge.left < chevron.right && chevron.left < badge.right && badge.top < chevron.bottom && chevron.top < badge.bottom;
    assert.ok(!overlap, `badge ${JSON.stringify(badge)} over chevron ${JSON.stringify(chevron)}`);
    await h.close();
  });

  test('the replay button and the repeat hotkey play urgently, interrupting P1–P3', async () => {
    const h = await overlay();
    await h.emit('cv:speak', tip('P3', '老提示'));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.audioEvent(0, 'ended');
    await h.emit('cv:speak', tip('P2', '正在说'));
    await h.emit('cv:speak', tip('P1', '排队中'));
    await h.waitForCall('invoke', 'tts:synth', 2);

    await h.page.click('#btnExpand');
    // Rows: 排队中, 正在说, 老提示 (newest first).
    await h.page.locator('#history .h-item').nth(2).locator('.h-replay').click();
    await h.waitForCall('invoke', 'tts:synth', 3);
    assert.deepEqual(synthTexts(h), ['老提示', '正在说', '老提示']);
    let s = await snap(h);
    assert.equal(s.history.length, 3, 'a replay adds no history row');
    assert.deepEqual(
      s.history.map((r) => r.skip),
      ['被紧急提示顶掉', '被打断', null],
    );
    assert.equal(s.state, 'speaking', 'a replayed P3 is urgent but not an alert');

    // repeat: the replay is now lastSpoken; a playing P2 gives way again.
    await h.audioEvent(2, 'ended');
    await h.emit('cv:speak', tip('P2', '新的'));
    await h.waitForCall('invoke', 'tts:synth', 4);
    await h.emit('cv:hotkey', 'repeat');
    await h.waitForCall('invoke', 'tts:synth', 5);
    assert.deepEqual(synthTexts(h).slice(3), ['新的', '新的']);
    s = await snap(h);
    assert.equal(s.history[0].skip, '被打断');
    // Each tip cut off or pushed out is told to the back end once.
    assert.deepEqual(
      h.invokes('tip:skipped').map((c) => c.args[0].reason),
      ['被紧急提示顶掉', '被打断', '被打断'],
    );
    await h.close();
  });

  test('once the history scrolls, its bar keeps clear of ▶ and the skip reasons, and ▶ replays its row', async () => {
    const shown = await launchBrowser({ scrollbars: true });
    const h = await overlay({}, shown);
    const reasons = ['回放太快，没来得及播', '详细模式才播报'];
    for (let i = 0; i < 14; i++) {
      await h.emit('cv:speak', tip('P3', `第${i}条只记录的提示`, { speak: false, reason: reasons[i % 2], turn: 12 }));
    }
    await h.page.click('#btnExpand');
    await h.settle();
    const r = await h.page.evaluate(() => {
      const list = document.getElementById('history');
      const box = list.getBoundingClientRect();
      const rows = [...list.querySelectorAll('.h-item')].slice(0, 3).map((li) => {
        const skip = li.querySelector('.h-skip');
        const s = skip.getBoundingClientRect();
        const again = li.querySelector('.h-replay').getBoundingClientRect();
        return { skipRight: s.right, skipCut: skip.scrollWidth > skip.clientWidth, skipTall: s.height, againLeft: again.left, againRight: again.right };
      });
      const line = parseFloat(getComputedStyle(list.querySelector('.h-skip')).lineHeight) || 16.5;
      return { scrolls: list.scrollHeight > list.clientHeight, bar: list.offsetWidth - list.clientLeft * 2 - list.clientWidth, inner: box.left + list.clientLeft + list.clientWidth, rows, line };
    });
    assert.ok(r.scrolls, 'the history does not scroll');
    // A bar drawn over the rows (WebKitGTK's own) caught the clicks meant for ▶.
    assert.ok(r.bar >= 4, `the scroll bar takes no room of its own (${r.bar} px)`);
    r.rows.forEach((row, i) => {
      assert.ok(row.againRight <= r.inner, `row ${i}: ▶ ends at ${row.againRight}, under the bar from ${r.inner}`);
      assert.ok(row.skipRight <= row.againLeft && !row.skipCut, `row ${i}: the skip reason is cut`);
      assert.ok(row.skipTall < r.line * 1.5, `row ${i}: the skip reason wraps`);
    });

    // A real click at the middle of ▶, twice: each plays the row again.
    const again = h.page.locator('#history .h-item').nth(1).locator('.h-replay');
    for (let n = 1; n <= 2; n++) {
      const b = await again.boundingBox();
      await h.page.mouse.click(b.x + b.width / 2, b.y + b.height / 2);
      await h.waitForCall('invoke', 'tts:synth', n);
      await h.audioEvent(n - 1, 'ended');
    }
    assert.deepEqual(synthTexts(h), ['第12条只记录的提示', '第12条只记录的提示']);
    await h.close();
    await shown.close();
  });

  test('a long answer on the open card with a full history keeps the whole card inside the window', async () => {
    const h = await overlay();
    for (let i = 0; i < 14; i++) {
      await h.emit('cv:speak', tip('P3', `第${i}条只记录的提示，写得长一些，占满两行的宽度才够看清楚`, { speak: false, reason: '详细模式才播报', turn: 12 }));
    }
    await h.page.click('#btnExpand');
    const long = '现在先升级酒馆，然后买下那个嘲讽随从守住血量，下回合再找三连。'.repeat(4);
    await h.emit('cv:speak', tip('ANSWER', long, { q: '我现在该怎么做？', detail: '血量 12，金币 7，酒馆 4 本', source: 'ai', label: '回答' }));
    await h.settle();
    const r = await h.page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const list = $('history');
      return {
        caption: $('caption').classList.contains('show'),
        card: $('mate').getBoundingClientRect().bottom,
        hide: $('btnHide').getBoundingClientRect().bottom,
        keys: document.querySelector('.keys').getBoundingClientRect().bottom,
        scrolls: list.scrollHeight > list.clientHeight,
        window: innerHeight,
      };
    });
    assert.ok(r.caption, 'the answer is not shown');
    assert.ok(r.scrolls, 'the history does not scroll');
    // The window is no taller than this: what lies below it is never seen.
    assert.ok(r.card <= r.window, `the card ends at ${r.card}, below the window's ${r.window}`);
    assert.ok(r.hide <= r.window && r.keys <= r.window, `the buttons end at ${r.hide}, the keys at ${r.keys}`);
    await h.close();
  });

  test('repeat before anything played does nothing', async () => {
    const h = await overlay();
    await h.emit('cv:hotkey', 'repeat');
    await h.tick(100);
    assert.equal(h.invokes('tts:synth').length, 0);
    await h.close();
  });
});

describe("a replay's tips", () => {
  // 40 units: an estimate of 9.2 s, so nothing ends by itself while a test looks.
  const LONG = '一二三四五六七八九十'.repeat(4);
  const replayed = (p, text, turn) => tip(p, text, { turn, fromReplay: true });

  test('a stop drops what the replay queued and cuts its playing tip at once; a live tip still plays', async () => {
    const h = await overlay();
    await h.emit('cv:speak', replayed('P1', LONG, 3));
    await h.emit('cv:speak', replayed('P1', '回放排队', 3));
    await h.emit('cv:speak', tip('P2', '实时排队'));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.emit('cv:replay-end', { stopped: true });
    await h.waitForCall('invoke', 'tts:synth', 2);
    assert.deepEqual(synthTexts(h), [LONG, '实时排队']);
    assert.equal((await h.audios())[0].paused, true, "the cut tip's sound stopped");
    const s = await snap(h);
    assert.deepEqual(
      s.history.map((r) => [r.text, r.skip]),
      [
        ['实时排队', null],
        ['回放排队', '回放已停止'],
        [LONG, '回放已停止'],
      ],
    );
    assert.equal(s.text, '实时排队');
    await h.close();
  });

  test('a stop with only replayed tips leaves the card quiet and hides their caption', async () => {
    const h = await overlay();
    await h.emit('cv:speak', replayed('P1', LONG, 3));
    await h.emit('cv:speak', replayed('P3', '复盘', 8));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.emit('cv:replay-end', { stopped: true });
    assert.equal((await snap(h)).state, 'watching');
    await h.tick(650);
    assert.equal((await snap(h)).caption, 'caption');
    await h.tick(20000);
    assert.equal(h.invokes('tts:synth').length, 1);
    await h.close();
  });

  test('a stop while a question is being answered gives the place back to the thinking caption until the answer is done', async () => {
    const h = await overlay();
    await h.emit('cv:busy', true);
    await h.emit('cv:speak', replayed('P1', LONG, 3));
    await h.waitForCall('invoke', 'tts:synth', 1);
    assert.equal((await snap(h)).text, LONG);
    await h.emit('cv:replay-end', { stopped: true });
    const thinking = (s) => [s.caption, s.chip, s.state];
    assert.deepEqual(thinking(await snap(h)), ['caption show user', '提问', 'thinking']);
    await h.tick(20000);
    assert.deepEqual(thinking(await snap(h)), ['caption show user', '提问', 'thinking'], 'held while the question is answered');
    await h.emit('cv:busy', false);
    await h.tick(9000 + 650);
    assert.equal((await snap(h)).caption, 'caption');
    await h.close();
  });

  test('a later turn drops the earlier turns still queued; a tip that waited past 5 s is dropped when its turn comes', async () => {
    const h = await overlay();
    await h.emit('cv:speak', replayed('P1', LONG, 2));
    await h.waitForCall('invoke', 'tts:synth', 1);
    const queued = replayed('P1', '第二回合排队', 2);
    const early = replayed('P1', '第三回合先到', 3);
    await h.emit('cv:speak', queued);
    await h.emit('cv:speak', early);
    let s = await snap(h);
    assert.equal(s.history[1].skip, '回放已到第 3 回合');
    await h.tick(4000);
    await h.emit('cv:speak', replayed('P2', '第三回合后到', 3));
    await h.tick(1500); // the first of turn 3 has waited 5.5 s, the second 1.5 s
    await h.audioEvent(0, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 2);
    assert.deepEqual(synthTexts(h), [LONG, '第三回合后到']);
    s = await snap(h);
    assert.deepEqual(
      s.history.map((r) => r.skip),
      [null, '回放太快，没来得及播', '回放已到第 3 回合', null],
    );
    // The back end hears which tips were not said, and why.
    assert.deepEqual(
      h.invokes('tip:skipped').map((c) => c.args[0]),
      [
        { id: queued.id, reason: '回放已到第 3 回合' },
        { id: early.id, reason: '回放太快，没来得及播' },
      ],
    );
    await h.close();
  });

  test("a replay's own end lets its last tips be said, however long they wait; earlier turns still go", async () => {
    const h = await overlay();
    await h.emit('cv:speak', replayed('P1', LONG, 7));
    await h.emit('cv:speak', replayed('P1', '第七回合', 7));
    await h.emit('cv:speak', replayed('P1', '第八回合', 8));
    await h.emit('cv:speak', replayed('P3', '本局结束，第 7 名。', 8));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.tick(1500);
    await h.emit('cv:replay-end', { stopped: false });
    await h.tick(5000); // past the 5 s a running replay's tip may wait
    await h.audioEvent(0, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 2);
    await h.audioEvent(1, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 3);
    assert.deepEqual(synthTexts(h), [LONG, '第八回合', '本局结束，第 7 名。']);
    await h.close();
  });

  test("the game's review is said however long it waited, before the replay's end and behind a later turn's tip", async () => {
    const h = await overlay();
    const review = tip('P3', '本局结束，第 7 名。', { turn: 8, key: 'review', fromReplay: true });
    await h.emit('cv:speak', replayed('P1', LONG, 8));
    await h.emit('cv:speak', review);
    await h.emit('cv:speak', replayed('P2', '第九回合', 9));
    await h.waitForCall('invoke', 'tts:synth', 1);
    await h.tick(6000); // past the 5 s a running replay's tip may wait; the replay has not ended
    await h.audioEvent(0, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 2);
    assert.deepEqual(synthTexts(h), [LONG, '本局结束，第 7 名。']);
    const skips = Object.fromEntries((await snap(h)).history.map((r) => [r.text, r.skip]));
    assert.deepEqual(skips, { [LONG]: null, '本局结束，第 7 名。': null, 第九回合: '回放太快，没来得及播' });
    await h.close();
  });

  test("a live game's tips keep waiting, whatever their turn and however long", async () => {
    const h = await overlay();
    await h.emit('cv:speak', tip('P1', LONG, { turn: 2 }));
    await h.emit('cv:speak', tip('P1', '第二回合', { turn: 2 }));
    await h.emit('cv:speak', tip('P1', '第三回合', { turn: 3 }));
    await h.emit('cv:replay-end', { stopped: true });
    await h.tick(9000);
    await h.audioEvent(0, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 2);
    await h.audioEvent(1, 'ended');
    await h.waitForCall('invoke', 'tts:synth', 3);
    assert.deepEqual(synthTexts(h), [LONG, '第二回合', '第三回合']);
    assert.deepEqual((await snap(h)).history.map((r) => r.skip), [null, null, null]);
    await h.close();
  });
});

describe('busy', () => {
  test('thinking caption while busy; hidden 9 s + fade after busy ends', async () => {
    const h = await overlay();
    await h.emit('cv:busy', true);
    let s = await snap(h);
    assert.equal(s.state, 'thinking');
    assert.equal(s.caption, 'caption show user');
    assert.deepEqual([s.chip, s.chipCls, s.who, s.text, s.q, s.detail], [
      '提问',
      'chip user',
      'Corvenna 正在看你的画面',
      '我现在该怎么做？',
      null,
      null,
    ]);
    assert.equal(await h.page.evaluate(() => document.querySelector('#capText .dots').textContent), '我现在该怎么做？');
    await h.tick(30000);
    assert.equal((await snap(h)).caption, 'caption show user', 'the thinking caption stays while busy');
    await h.emit('cv:busy', false);
    assert.equal((await snap(h)).state, 'watching');
    await h.tick(9000);
    assert.match((await snap(h)).caption, /fading/);
    await h.tick(650);
    assert.equal((await snap(h)).caption, 'caption');
    await h.close();
  });

  test('the thinking caption names the question the box asked, and only that one', async () => {
    const h = await overlay();
    const dots = () => h.page.evaluate(() => document.querySelector('#capText .dots')?.textContent ?? null);
    const ask = async (text, n) => {
      await h.page.click('#btnExpand');
      await h.page.fill('#askInput', text);
      await h.page.press('#askInput', 'Enter');
      await h.waitForCall('invoke', 'ask', n);
      await h.page.click('#btnExpand');
    };
    await ask('shall I level now', 1);
    await h.emit('cv:busy', true);
    assert.equal(await dots(), 'shall I level now');
    // Typed while that one is out: the back end drops it, the caption keeps the first.
    await ask('另一个问题', 2);
    await h.emit('cv:busy', false);
    // The hotkey's question comes without the box: the default one.
    await h.emit('cv:busy', true);
    assert.equal(await dots(), '我现在该怎么做？');
    await h.emit('cv:busy', false);
    // Answered at once (no model): the next hotkey question is not this one.
    await ask('要不要卖', 3);
    await h.emit('cv:speak', tip('ANSWER', '还没配置大模型。', { q: '要不要卖', speak: false }));
    await h.emit('cv:busy', true);
    assert.equal(await dots(), '我现在该怎么做？');
    await h.close();
  });

  test('a tip starting while busy replaces the thinking caption', async () => {
    const h = await overlay({ 'settings:get': { muted: true } });
    await h.emit('cv:busy', true);
    await h.emit('cv:speak', tip('ANSWER', '先升本', { source: 'ai', q: '怎么办' }));
    let s = await snap(h);
    assert.equal(s.caption, 'caption show pa');
    assert.equal(s.state, 'speaking');
    // Done while still busy: the hold timer finds the page busy and keeps the caption.
    await h.tick(1500 + 14000 + 650);
    s = await snap(h);
    assert.equal(s.caption, 'caption show pa');
    assert.equal(s.state, 'thinking');
    await h.close();
  });
});

describe('controls', () => {
  test('ask: trimmed, field emptied and blurred, empty text sent too; Escape blurs', async () => {
    const h = await overlay();
    await h.page.click('#btnExpand');
    await h.page.fill('#askInput', '  \u3000 我该升本吗？ \n');
    await h.page.press('#askInput', 'Enter');
    await h.waitForCall('invoke', 'ask', 1);
    let f = await h.page.evaluate(() => [document.getElementById('askInput').value, document.activeElement.id]);
    assert.deepEqual(f, ['', '']);
    await h.page.click('#askForm .ask-btn');
    await h.waitForCall('invoke', 'ask', 2);
    assert.deepEqual(
      h.invokes('ask').map((c) => c.args),
      [['我该升本吗？'], ['']],
    );
    await h.page.focus('#askInput');
    await h.page.press('#askInput', 'Escape');
    f = await h.page.evaluate(() => document.activeElement.id);
    assert.equal(f, '');
    assert.equal(await h.page.getAttribute('#askInput', 'maxlength'), '120');
    await h.close();
  });

  // WebKit drops the word an input method is composing when the card is
  // pressed, before the page hears of the press: the events it sends then.
  test('the send button asks the word WebKit dropped for its press, not an old or let-go one, nor the default question', async () => {
    const h = await overlay();
    await h.page.click('#btnExpand');
    await h.page.focus('#askInput');
    const compose = (word, then) =>
      h.page.evaluate(
        ([word, then]) => {
          const box = document.getElementById('askInput');
          const before = box.value;
          box.dispatchEvent(new CompositionEvent('compositionstart', { data: '' }));
          if (then === 'start') return; // the input method's first key, nothing shown yet
          box.dispatchEvent(new CompositionEvent('compositionupdate', { data: word }));
          box.value = before + word;
          box.dispatchEvent(new InputEvent('input', { data: word, isComposing: true }));
          if (then === 'commit') {
            box.dispatchEvent(new CompositionEvent('compositionend', { data: word }));
            return;
          }
          box.value = before;
          box.dispatchEvent(new InputEvent('input', { data: null, isComposing: true }));
          box.dispatchEvent(new CompositionEvent('compositionend', { data: '' }));
          box.dispatchEvent(new CompositionEvent('compositionend', { data: '' }));
          if (then === 'key') box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
        },
        [word, then],
      );
    // Dropped by the press on the send button: the box showed 我们.
    await compose('我们', 'drop');
    await h.page.click('#askForm .ask-btn');
    await h.waitForCall('invoke', 'ask', 1);
    assert.equal(await h.page.inputValue('#askInput'), '');
    // Committed, then sent: the word is in the box anyway.
    await h.page.focus('#askInput');
    await compose('升本', 'commit');
    await h.page.click('#askForm .ask-btn');
    await h.waitForCall('invoke', 'ask', 2);
    // Dropped with Escape before the press: the user let the word go.
    await h.page.focus('#askInput');
    await compose('打', 'key');
    await h.page.click('#askForm .ask-btn');
    await h.waitForCall('invoke', 'ask', 3);
    // Dropped long before the press (a click elsewhere on the card, then
    // nothing for a while): not the press's doing, so not put back.
    await h.page.focus('#askInput');
    await compose('很久', 'drop');
    await h.tick(600);
    await h.page.click('#askForm .ask-btn');
    await h.waitForCall('invoke', 'ask', 4);
    // Enter on the input method's first key, before it shows anything: no
    // question at all; the word it then commits is the question.
    await h.page.focus('#askInput');
    await compose('', 'start');
    await h.page.press('#askInput', 'Enter');
    await compose('酒馆', 'commit');
    await h.page.press('#askInput', 'Enter');
    await h.waitForCall('invoke', 'ask', 5);
    assert.deepEqual(
      h.invokes('ask').map((c) => c.args),
      [['我们'], ['升本'], [''], [''], ['酒馆']],
    );
    await h.close();
  });

  test('only the question box takes the keyboard; Enter, Escape and closing the panel give it back', async () => {
    const h = await overlay();
    const keyboard = () => h.calls.filter((c) => c.kind === 'keyboard').map((c) => c.take);
    await h.page.click('#btnExpand');
    await h.page.click('#btnMute');
    await h.page.click('#segVerbosity [data-v="quiet"]');
    await h.page.click('#mateStatus');
    await h.waitForCall('invoke', 'settings:set', 2);
    assert.deepEqual(keyboard(), [], 'buttons and the bar leave the keyboard alone');
    await h.page.click('#askInput');
    await h.page.keyboard.type('升本');
    await h.page.press('#askInput', 'Enter');
    await h.waitForCall('invoke', 'ask', 1);
    await h.page.click('#askInput');
    await h.page.press('#askInput', 'Escape');
    // A button that takes the page's focus from the box gives the keys back
    // at once, as Escape does; closing the panel with one says so again.
    await h.page.click('#askInput');
    await h.page.click('#btnMute');
    await h.page.click('#askInput');
    await h.page.click('#btnExpand');
    await until(() => keyboard().length >= 9, { what: 'nine keyboard requests' });
    assert.deepEqual(keyboard(), [true, false, true, false, true, false, true, false, false]);
    await h.close();
  });

  test('type hotkey opens the panel and focuses the question box 30 ms later; an Escape before that ends it', async () => {
    const h = await overlay();
    await h.emit('cv:hotkey', 'type');
    assert.match((await snap(h)).cls, /\bexpanded\b/);
    await h.tick(29);
    assert.notEqual(await h.page.evaluate(() => document.activeElement.id), 'askInput');
    await h.tick(1);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'askInput');
    const keyboard = () => h.calls.filter((c) => c.kind === 'keyboard').map((c) => c.take);
    const focused = () => h.page.evaluate(() => document.activeElement.id);
    await h.page.press('#askInput', 'Escape');
    // An Escape before the box has the focus gives the keys back, and the
    // box does not take them after: as a key, or as the window saw it.
    for (const how of ['key', 'window']) {
      await h.emit('cv:hotkey', 'type');
      await h.tick(10);
      if (how === 'key') await h.page.keyboard.press('Escape');
      else await h.emit('cv:hotkey', 'escape');
      await h.tick(30);
      assert.notEqual(await focused(), 'askInput', how);
    }
    // The window's Escape once the box has the keys too; not while an input
    // method composes there, which takes that Escape for itself.
    const compose = (type) =>
      h.page.evaluate((t) => document.getElementById('askInput').dispatchEvent(new CompositionEvent(t, { data: '' })), type);
    await h.emit('cv:hotkey', 'type');
    await h.tick(30);
    await compose('compositionstart');
    await h.emit('cv:hotkey', 'escape');
    assert.equal(await focused(), 'askInput', 'composing');
    await compose('compositionend');
    await h.emit('cv:hotkey', 'escape');
    assert.notEqual(await focused(), 'askInput');
    await until(() => keyboard().length >= 4, { what: 'four keyboard requests' });
    assert.deepEqual(keyboard(), [false, false, false, false]);
    await h.close();
  });

  test('mute, verbosity, settings and hide buttons send their requests; mute waits for cv:settings', async () => {
    const h = await overlay();
    await h.page.click('#btnMute');
    await h.waitForCall('invoke', 'settings:set', 1);
    assert.doesNotMatch((await snap(h)).cls, /\bmuted\b/, 'the page changes only on cv:settings');
    await h.emit('cv:settings', { muted: true, verbosity: 'standard' });
    assert.match((await snap(h)).cls, /\bmuted\b/);
    await h.page.click('#btnMute');
    await h.page.click('#btnExpand');
    await h.page.click('#segVerbosity [data-v="detailed"]');
    await h.page.click('#btnSettings');
    await h.page.click('#btnHide');
    await h.waitForCall('send', 'overlay:hide');
    await h.waitForCall('invoke', 'open-settings');
    assert.deepEqual(
      h.invokes('settings:set').map((c) => c.args),
      [[{ muted: true }], [{ muted: false }], [{ verbosity: 'detailed' }]],
    );
    assert.deepEqual(h.invokes('open-settings')[0].args, []);
    assert.deepEqual(h.sends('overlay:hide')[0].args, []);
    assert.equal(h.calls.filter((c) => c.kind === 'window').length, 0, 'buttons in the bar start no drag');
    await h.page.click('#mateStatus');
    await until(() => h.calls.some((c) => c.kind === 'window' && c.op === 'startDragging'), {
      what: 'a drag from the bar',
    });
    await h.close();
  });

  test('the card rectangle is reported again on expand, collapse and size changes', async () => {
    const h = await overlay();
    await h.waitForCall('send', 'overlay:mouse');
    const before = h.sends('overlay:mouse').length;
    const first = h.sends('overlay:mouse').at(-1).args[0];
    await h.page.click('#btnExpand');
    // Only the report of the opened panel: a late one of the card alone may come first.
    await until(() => h.sends('overlay:mouse').slice(before).some((c) => c.args[0].height > first.height + 100), {
      what: 'a report after expanding',
    });
    const open = h.sends('overlay:mouse').at(-1).args[0];
    await h.page.click('#btnExpand');
    await until(() => h.sends('overlay:mouse').at(-1).args[0].height < open.height, { what: 'a smaller card' });
    const closed = h.sends('overlay:mouse').at(-1).args[0];
    assert.ok(open.height > closed.height + 100, `${open.height} vs ${closed.height}`);
    // A caption appearing grows the card; the size observer reports it.
    // On a busy machine a late report of the collapsed card can come first:
    // wait for the one that shows the caption.
    const n = h.sends('overlay:mouse').length;
    await h.emit('cv:speak', tip('P1', '出现字幕'));
    await until(() => h.sends('overlay:mouse').slice(n).some((c) => c.args[0].height > closed.height), {
      what: 'a report after the caption grew the card',
    });
    await h.close();
  });
});

describe('the orb', () => {
  // Per animated state: the part of the orb to look at, a time into the state,
  // and what it showed then (each on a step's boundary; the 2nd bar starts a
  // step after the 1st). Every state takes at most 9 frames a second: the
  // wave and the ripple share one clock.
  const looks = [
    { state: 'watching', sel: '.orb-ring', ms: 600, turn: 90, scale: 1, opacity: 1 },
    { state: 'thinking', sel: '.orb-ring', ms: 400, turn: 180, scale: 1, opacity: 1 },
    { state: 'alert', sel: '.orb-ring', ms: 400, turn: 0, scale: 1.05, opacity: 0.6 },
    { state: 'alert', sel: '.orb-ring', ms: 1200, turn: 0, scale: 0.95, opacity: 0.8 },
    { state: 'alert', sel: '.orb-wave i', ms: 400, height: 15 },
    { state: 'speaking', sel: '.orb-wave i', ms: 400, height: 15 },
    { state: 'speaking', sel: '.orb-wave i:nth-child(2)', ms: 400, height: 35 / 3 },
  ];

  // Frames the page rendered for the orb: the moments its parts changed.
  const frames = (h) => h.page.evaluate(() => window.__orbFrames.size);

  test('each state moves in a few steps a second with no animation running, and looks as it did', async () => {
    const h = await overlay();
    await h.page.evaluate(() => {
      window.__orbFrames = new Set();
      new MutationObserver(() => window.__orbFrames.add(performance.now()))
        .observe(document.querySelector('.orb'), { subtree: true, attributes: true, attributeFilter: ['style'] });
    });
    for (const c of looks) {
      for (const state of ['idle', c.state]) {
        await h.page.evaluate((st) => { document.getElementById('mate').dataset.state = st; }, state);
        await h.settle();
      }
      await h.tick(c.ms);
      const got = await h.page.evaluate((sel) => {
        const el = document.querySelector(sel);
        const cs = getComputedStyle(el);
        const m = new DOMMatrix(cs.transform === 'none' ? undefined : cs.transform);
        return {
          // A running animation, stepped or not, renders at every vsync.
          running: document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.target.closest('.orb')).length,
          turn: Math.round((Math.atan2(m.b, m.a) * 180) / Math.PI + 360) % 360,
          scale: Math.round(Math.hypot(m.a, m.b) * 100) / 100,
          opacity: Number(cs.opacity),
          height: parseFloat(cs.height),
        };
      }, c.sel);
      assert.equal(got.running, 0, c.state);
      if (c.height !== undefined) {
        assert.ok(Math.abs(got.height - c.height) < 0.05, `${c.state} ${c.sel}: ${got.height}`);
      } else {
        assert.deepEqual({ turn: got.turn, scale: got.scale, opacity: got.opacity }, { turn: c.turn, scale: c.scale, opacity: c.opacity }, c.state);
      }
      const before = await frames(h);
      await h.tick(1000);
      const steps = (await frames(h)) - before;
      assert.ok(steps >= 5 && steps <= 9, `${c.state}: ${steps} steps a second`);
    }
    // Set again, a state goes on where it was; at rest, the orb stays still.
    await h.page.evaluate(() => { document.getElementById('mate').dataset.state = 'watching'; });
    await h.tick(600);
    await h.page.evaluate(() => { document.getElementById('mate').dataset.state = 'watching'; });
    await h.tick(120);
    const ring = () => h.page.evaluate(() => getComputedStyle(document.querySelector('.orb-ring')).getPropertyValue('--orb-turn').trim());
    assert.equal(await ring(), '108deg');
    await h.page.evaluate(() => { document.getElementById('mate').dataset.state = 'idle'; });
    const still = await frames(h);
    await h.tick(2000);
    assert.equal((await frames(h)) - still, 0);
    assert.equal(await ring(), '0deg');
    assert.deepEqual(h.errors, []);
    await h.close();
  });

  // The window's answer to the page's first report decides who draws the orb.
  for (const draws of [true, false]) {
    test(`told the window ${draws ? 'draws' : 'does not draw'} it, the page ${draws ? 'reports place and state and moves nothing' : 'steps its own orb'}`, async () => {
      // The window answers once the page's own orb is turning.
      let answer;
      const answered = new Promise((resolve) => { answer = resolve; });
      const h = await overlay({ 'shell:orb': () => answered });
      await h.page.evaluate(() => {
        window.__orbFrames = new Set();
        new MutationObserver(() => window.__orbFrames.add(performance.now()))
          .observe(document.querySelector('.orb'), { subtree: true, attributes: true, attributeFilter: ['style'] });
      });
      const look = () => h.page.evaluate(() => {
        const orb = document.querySelector('.orb');
        const r = orb.getBoundingClientRect();
        return {
          drawn: orb.classList.contains('orb-drawn'),
          ring: getComputedStyle(orb.querySelector('.orb-ring')).visibility,
          core: getComputedStyle(orb.querySelector('.orb-core')).visibility,
          rect: { x: r.left, y: r.top, width: r.width, height: r.height },
          turn: getComputedStyle(orb.querySelector('.orb-ring')).getPropertyValue('--orb-turn').trim(),
        };
      });
      const last = () => h.orbReports[h.orbReports.length - 1];
      await h.page.evaluate(() => { document.getElementById('mate').dataset.state = 'watching'; });
      await h.settle();
      await h.tick(600);
      assert.equal((await look()).turn, '90deg', 'the page turns its own orb until the window answers');
      assert.ok(h.orbReports.length >= 1, 'the page asked the window');
      answer(draws);
      if (draws) {
        await until(() => h.page.evaluate(() => document.querySelector('.orb').classList.contains('orb-drawn')), {
          what: 'the page leaving the orb to the window',
        });
      }
      await h.settle();
      await h.page.evaluate(() => window.__orbFrames.clear());
      await h.tick(600);
      const got = await look();
      if (!draws) {
        assert.deepEqual([got.drawn, got.ring, got.turn], [false, 'visible', '180deg']);
        assert.equal(h.orbReports.length, 1, 'told no more once the window said no');
        await h.close();
        return;
      }
      assert.deepEqual([got.drawn, got.ring, got.core, got.turn], [true, 'hidden', 'hidden', '0deg']);
      assert.deepEqual(last(), { ...got.rect, state: 'watching', under: 'rgba(12, 16, 25, 0.9)' });
      assert.equal(got.rect.width, 36);
      // No step of its own, in any state; each change told once.
      for (const state of ['thinking', 'speaking', 'alert', 'alert']) {
        await h.page.evaluate((st) => { document.getElementById('mate').dataset.state = st; }, state);
        await h.settle();
        await h.tick(1000);
        assert.equal(last().state, state);
      }
      assert.deepEqual(h.orbReports.map((r) => r.state).slice(-4), ['watching', 'thinking', 'speaking', 'alert']);
      assert.equal(await h.page.evaluate(() => window.__orbFrames.size), 0, 'the page moved its orb');
      // Hidden: nothing to draw.
      await h.page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { get: () => true, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await h.settle();
      assert.equal(last().state, '');
      assert.deepEqual(h.errors, []);
      await h.close();
    });
  }
});

describe('the thinking caption', () => {
  test('its dots step four times in 1.2 s with no animation running', async () => {
    const h = await overlay();
    await h.emit('cv:busy', true);
    const seen = [];
    for (let i = 0; i < 5; i++) {
      seen.push(await h.page.evaluate(() => {
        const dots = document.querySelector('#capText .dots');
        return getComputedStyle(dots, '::after').content;
      }));
      await h.tick(300);
    }
    assert.deepEqual(seen, ['""', '"."', '".."', '"..."', '""']);
    const running = await h.page.evaluate(() => document.getAnimations().filter((a) => a instanceof CSSAnimation && a.effect.target.closest('#capText')).length);
    assert.equal(running, 0);
    await h.close();
  });
});
