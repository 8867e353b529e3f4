// The overlay card: status bar, the caption of the tip being spoken, history,
// the question box. The page owns speaking: tips are queued by priority,
// rendered through tts:synth and played here.
'use strict';

(() => {
  const cv = window.cv;
  if (!cv) return; // the bridge already reported the missing shell

  const RANK = { P0: 0, P1: 1, P2: 2, P3: 3, ANSWER: 0 };
  const LABEL = { P0: '紧急', P1: '建议', P2: '提示', P3: '复盘', ANSWER: '回答' };
  const CLS = { P0: 'p0', P1: 'p1', P2: 'p2', P3: 'p3', ANSWER: 'pa' };
  const HOLD_MS = { P0: 14000, P1: 9000, P2: 9000, P3: 9000, ANSWER: 14000 };
  const HISTORY_MAX = 80;
  const TICK_MS = 90;
  const FADE_MS = 650;
  const MIN_EST_MS = 1500;
  const MS_PER_UNIT = 230;
  const MIN_SILENT_REST_MS = 400;
  // A sound that never starts (resume() or play() left pending) or never
  // reports its end must not hold the queue: this long past its due end,
  // the tip finishes as a silent one would.
  const STUCK_GRACE_MS = 2000;
  const FOCUS_DELAY_MS = 30;
  // How long before the press on the send button WebKit may have dropped the
  // word being composed because of that press.
  const DROPPED_WORD_MS = 500;
  const DEFAULT_VOLUME = 0.9;
  const DEFAULT_QUESTION = '我现在该怎么做？';
  // A replay runs many times faster than its game: a replayed tip that waited
  // this long would be said about a moment the replay has long left.
  const REPLAY_STALE_MS = 5000;
  const REPLAY_STOPPED = '回放已停止';
  const REPLAY_TOO_FAST = '回放太快，没来得及播';
  const EMPTY_HISTORY = '还没有提示。打开游戏后，关键时刻我会提醒你。';
  // Fields the page adds to a received item; a replay starts without them.
  const PLAYBACK_FIELDS = ['rank', 'replay', 'startedAt', 'est', 'ticker', 'audio', 'fallback', 'soundAt', 'queuedAt', 'fromReplay', 'lastOfReplay'];

  const $ = (id) => document.getElementById(id);
  const card = $('mate');
  const mateGame = $('mateGame');
  const mateTier = $('mateTier');
  const mateStatus = $('mateStatus');
  const btnMute = $('btnMute');
  const btnExpand = $('btnExpand');
  const caption = $('caption');
  const capChip = $('capChip');
  const capWho = $('capWho');
  const capQ = $('capQ');
  const capText = $('capText');
  const capDetail = $('capDetail');
  const historyList = $('history');
  const askForm = $('askForm');
  const askInput = $('askInput');
  const segButtons = [...$('segVerbosity').querySelectorAll('button[data-v]')];

  const ui = {
    status: { live: false },
    busy: false,
    muted: false,
    volume: DEFAULT_VOLUME,
    verbosity: 'standard',
    expanded: false,
  };
  let history = [];
  // The box's question until the back end takes it up (busy) or answers it
  // at once (no model); the thinking caption then names it. The hotkey asks
  // the default question.
  let asked = null;
  let thinkingQ = DEFAULT_QUESTION;
  let unread = 0;
  let queue = [];
  let current = null;
  let lastSpoken = null;
  let capTimer = null;
  let fadeTimer = null;
  let capItem = null; // the item whose caption is shown

  // Priority lookups by own keys only: "constructor" is just another unknown p.
  const own = (table, p) => (typeof p === 'string' && Object.prototype.hasOwnProperty.call(table, p) ? table[p] : undefined);
  const rankOf = (p) => own(RANK, p) ?? 2;
  const labelOf = (p) => own(LABEL, p) ?? '提示';
  const clsOf = (p) => own(CLS, p) ?? 'p2';
  const holdOf = (p) => own(HOLD_MS, p) ?? 9000;
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const hasText = (v) => str(v) !== '';
  const hasTurn = (item) => item.turn !== undefined && item.turn !== null && item.turn !== '';
  const now = () => performance.now();
  const spokenText = (item) => (hasText(item.speech) ? str(item.speech) : str(item.text));

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // ---- display state ----

  function baseState() {
    if (current) return current.p === 'P0' ? 'alert' : 'speaking';
    if (ui.busy) return 'thinking';
    return ui.status && ui.status.live === true ? 'watching' : 'idle';
  }

  function refreshState() {
    card.dataset.state = baseState();
  }

  function setStatus(s) {
    if (!s || typeof s !== 'object') return;
    ui.status = s;
    mateGame.textContent = hasText(s.title) ? str(s.title) : 'Corvenna';
    mateTier.textContent = str(s.badge);
    mateTier.hidden = !hasText(s.badge);
    mateTier.classList.toggle('warn', s.warn === true);
    mateStatus.textContent = str(s.text);
    refreshState();
  }

  function applySettings(v) {
    if (!v || typeof v !== 'object') return;
    ui.muted = Boolean(v.muted);
    // The audio element throws on a volume outside 0..1.
    const vol = v.volume === undefined || v.volume === null ? DEFAULT_VOLUME : Number(v.volume);
    ui.volume = Number.isFinite(vol) ? Math.min(1, Math.max(0, vol)) : DEFAULT_VOLUME;
    if (typeof v.verbosity === 'string') ui.verbosity = v.verbosity;
    card.classList.toggle('muted', ui.muted);
    for (const b of segButtons) b.classList.toggle('active', b.dataset.v === ui.verbosity);
    if (ui.muted && current && current.audio) toSilent(current);
  }

  // ---- caption ----

  function chipFor(item, chip) {
    const ai = item.source === 'ai';
    chip.className = 'chip ' + (ai ? 'ai' : clsOf(item.p));
    chip.textContent = ai && item.p !== 'ANSWER' ? 'AI ' + labelOf(item.p) : labelOf(item.p);
  }

  function cancelHide() {
    clearTimeout(capTimer);
    clearTimeout(fadeTimer);
    capTimer = fadeTimer = null;
  }

  function showCaption(item, progress) {
    cancelHide();
    capItem = item;
    caption.className = 'caption show ' + clsOf(item.p);
    chipFor(item, capChip);
    capWho.textContent = hasTurn(item) ? '第 ' + str(item.turn) + ' 回合' : 'Corvenna';
    capQ.hidden = !hasText(item.q);
    capQ.textContent = hasText(item.q) ? '你问：' + str(item.q) : '';
    capDetail.hidden = !hasText(item.detail);
    capDetail.textContent = str(item.detail);
    renderProgress(item, progress);
  }

  function renderProgress(item, progress) {
    if (capItem !== item) return;
    const text = str(item.text);
    const p = Math.min(1, Math.max(0, Number(progress) || 0));
    let n = Math.round(text.length * p);
    // Never split a surrogate pair between the two halves.
    const c = text.charCodeAt(n - 1);
    if (n > 0 && n < text.length && c >= 0xd800 && c <= 0xdbff) n++;
    const spoken = el('span', 'spoken', text.slice(0, n));
    capText.replaceChildren(spoken, document.createTextNode(text.slice(n)));
  }

  function showThinking() {
    cancelHide();
    capItem = null;
    caption.className = 'caption show user';
    capChip.className = 'chip user';
    capChip.textContent = '提问';
    capWho.textContent = 'Corvenna 正在看你的画面';
    capQ.hidden = true;
    capQ.textContent = '';
    capText.replaceChildren(el('span', 'dots', thinkingQ));
    capDetail.hidden = true;
    capDetail.textContent = '';
    dotsSince = performance.now();
    stepDots();
  }

  // The thinking caption's dots, four steps in 1.2 s from a timer: a running
  // CSS animation, even a stepped one, has the page render at every vsync.
  const DOTS = ['', '.', '..', '...'];
  let dotsSince = 0;
  let dotsTimer = null;
  function stepDots() {
    clearTimeout(dotsTimer);
    dotsTimer = null;
    const span = capText.querySelector('.dots');
    if (!span || document.hidden) return;
    const t = performance.now() - dotsSince;
    const k = Math.floor(t / 300 + 1e-9);
    if (span.dataset.dots !== DOTS[k % 4]) span.dataset.dots = DOTS[k % 4];
    dotsTimer = setTimeout(stepDots, Math.ceil(Math.max(0, (k + 1) * 300 - t)));
  }
  document.addEventListener('visibilitychange', stepDots);

  function scheduleHide(item) {
    cancelHide();
    capTimer = setTimeout(() => {
      capTimer = null;
      if (current || ui.busy) return;
      fadeNow();
    }, holdOf(item.p));
  }

  function fadeNow() {
    cancelHide();
    caption.classList.add('fading');
    fadeTimer = setTimeout(() => {
      fadeTimer = null;
      if (caption.classList.contains('fading')) {
        caption.className = 'caption';
        capItem = null;
      }
    }, FADE_MS);
  }

  // ---- sound ----

  // Tips play through one audio context kept for the page's life: an audio
  // element per tip builds a new media pipeline first, about 100 ms before
  // its first sample. The context is suspended while nothing plays, so an
  // idle page costs nothing. An element stays the way for anything that is
  // not plain 16-bit PCM WAV, or where there is no audio context.
  const WAV_URL = 'data:audio/wav;base64,';
  const SUSPEND_AFTER_MS = 3000;
  let soundCtx; // undefined: not made yet; null: none here
  let suspendTimer = null;
  const sounding = new Set();

  function soundContext() {
    if (soundCtx === undefined) {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      try {
        soundCtx = typeof Ctx === 'function' ? new Ctx() : null;
      } catch {
        soundCtx = null;
      }
    }
    return soundCtx;
  }

  function quietLater() {
    clearTimeout(suspendTimer);
    suspendTimer = null;
    if (sounding.size > 0 || !soundCtx) return;
    suspendTimer = setTimeout(() => {
      suspendTimer = null;
      if (sounding.size === 0) soundCtx.suspend().catch(() => {});
    }, SUSPEND_AFTER_MS);
  }

  // The samples of a 16-bit PCM WAV data URL as an audio buffer, or null.
  function wavBuffer(ctx, url) {
    if (!url.startsWith(WAV_URL)) return null;
    let b;
    try {
      b = atob(url.slice(WAV_URL.length));
    } catch {
      return null;
    }
    const u16 = (o) => b.charCodeAt(o) | (b.charCodeAt(o + 1) << 8);
    const u32 = (o) => (u16(o) | (u16(o + 2) << 16)) >>> 0;
    if (b.length < 12 || b.slice(0, 4) !== 'RIFF' || b.slice(8, 12) !== 'WAVE') return null;
    let fmt = -1;
    for (let at = 12; at + 8 <= b.length; ) {
      const id = b.slice(at, at + 4);
      const len = u32(at + 4);
      const body = at + 8;
      if (id === 'fmt ' && len >= 16 && body + 16 <= b.length) {
        fmt = body;
      } else if (id === 'data' && fmt >= 0) {
        const channels = u16(fmt + 2);
        const rate = u32(fmt + 4);
        if (u16(fmt) !== 1 || u16(fmt + 14) !== 16 || channels < 1 || channels > 2) return null;
        // A writer that never filled in the length leaves it too large.
        const frames = Math.floor(Math.min(len, b.length - body) / (2 * channels));
        if (frames < 1) return null;
        const buf = ctx.createBuffer(channels, frames, rate);
        for (let c = 0; c < channels; c++) {
          const out = buf.getChannelData(c);
          for (let i = 0, o = body + 2 * c; i < frames; i++, o += 2 * channels) {
            const v = u16(o);
            out[i] = (v >= 0x8000 ? v - 0x10000 : v) / 0x8000;
          }
        }
        return buf;
      }
      at = body + len + (len & 1);
    }
    return null;
  }

  // Plays a buffer with the part of an audio element the queue uses: volume,
  // play() as a promise, pause(), currentTime and duration, and the events
  // "timeupdate" and "ended" (none after pause()).
  class BufferPlayer extends EventTarget {
    constructor(ctx, buffer) {
      super();
      this.ctx = ctx;
      this.buffer = buffer;
      this.gain = ctx.createGain();
      this.gain.connect(ctx.destination);
      this.source = null;
      this.startedAt = 0;
      this.timer = null;
      this.paused = true;
      this.stopped = false;
    }
    get duration() {
      return this.buffer.duration;
    }
    get currentTime() {
      return this.source ? Math.min(this.duration, Math.max(0, this.ctx.currentTime - this.startedAt)) : 0;
    }
    get volume() {
      return this.gain.gain.value;
    }
    set volume(v) {
      this.gain.gain.value = v;
    }
    play() {
      // Each tip has a player of its own: one that stopped stays stopped.
      if (this.stopped) return Promise.reject(new Error('已停止'));
      this.paused = false;
      sounding.add(this);
      quietLater();
      return this.ctx.resume().then(
        () => {
          if (this.paused || this.source) return;
          const src = this.ctx.createBufferSource();
          src.buffer = this.buffer;
          src.connect(this.gain);
          src.onended = () => {
            if (this.source !== src) return;
            this.release();
            this.dispatchEvent(new Event('ended'));
          };
          this.source = src;
          this.startedAt = this.ctx.currentTime;
          src.start();
          this.dispatchEvent(new Event('playing'));
          this.timer = setInterval(() => this.dispatchEvent(new Event('timeupdate')), 250);
        },
        (err) => {
          this.release();
          throw err;
        },
      );
    }
    pause() {
      const src = this.source;
      this.release();
      if (src) {
        try {
          src.stop();
        } catch {
          // never started
        }
      }
    }
    release() {
      this.stopped = true;
      this.paused = true;
      this.source = null;
      clearInterval(this.timer);
      this.timer = null;
      sounding.delete(this);
      try {
        this.gain.disconnect();
      } catch {
        // already apart
      }
      quietLater();
    }
  }

  function bufferPlayer(url) {
    const ctx = soundContext();
    if (!ctx) return null;
    let buf = null;
    try {
      buf = wavBuffer(ctx, url);
    } catch {
      buf = null; // a sample rate the context refuses
    }
    return buf ? new BufferPlayer(ctx, buf) : null;
  }

  // ---- speaking ----

  function estimateMs(text) {
    return Math.max(MIN_EST_MS, MS_PER_UNIT * text.length);
  }

  // A tip of a stored game being replayed (not the user's own replay of a tip).
  const ofReplay = (item) => item.fromReplay === true && !item.replay;
  const turnOf = (item) => (hasTurn(item) ? Number(item.turn) : NaN);
  // The game's review is its last word: however long it waited behind other
  // tips, nothing later makes it untrue.
  const isReview = (item) => item.key === 'review';

  // The replay has reached a later turn: what it said about earlier ones and
  // is still waiting is no longer true of what the user sees.
  function dropEarlierTurns(turn) {
    if (!Number.isFinite(turn)) return;
    queue = queue.filter((q) => {
      if (!ofReplay(q) || isReview(q) || !(turnOf(q) < turn)) return true;
      markSkipped(q, '回放已到第 ' + turn + ' 回合');
      return false;
    });
  }

  function say(item) {
    item.rank = item.replay ? 0 : rankOf(item.p);
    item.queuedAt = now();
    if (ofReplay(item)) dropEarlierTurns(turnOf(item));
    if (item.rank === 0) {
      for (const q of queue) if (q.rank > 0) markSkipped(q, '被紧急提示顶掉');
      queue = queue.filter((q) => q.rank === 0);
    }
    const at = queue.findIndex((q) => q.rank > item.rank);
    if (at < 0) queue.push(item);
    else queue.splice(at, 0, item);
    if (item.rank === 0 && current && current.rank > 0) {
      finish(current, 'interrupted'); // starts the head of the queue
      return;
    }
    pump();
  }

  function pump() {
    while (!current && queue.length > 0) {
      const next = queue.shift();
      const stale = ofReplay(next) && !next.lastOfReplay && !isReview(next) && now() - next.queuedAt > REPLAY_STALE_MS;
      if (stale) markSkipped(next, REPLAY_TOO_FAST);
      else play(next);
    }
  }

  // The replay is over: stopped, everything it left is dropped and its tip
  // being said is cut; ended by itself, its last tips are still said.
  function replayEnded(stopped) {
    if (!stopped) {
      const last = Math.max(-Infinity, ...queue.filter(ofReplay).map(turnOf).filter(Number.isFinite));
      dropEarlierTurns(last);
      // Nothing newer can come: these are the last words on the game.
      for (const q of queue) if (ofReplay(q)) q.lastOfReplay = true;
      return;
    }
    queue = queue.filter((q) => {
      if (!ofReplay(q)) return true;
      markSkipped(q, REPLAY_STOPPED);
      return false;
    });
    if (current && ofReplay(current)) finish(current, 'stopped');
  }

  function play(item) {
    current = item;
    lastSpoken = item;
    const spoken = spokenText(item);
    item.startedAt = now();
    item.est = estimateMs(spoken);
    showCaption(item, 0);
    refreshState();
    item.ticker = setInterval(() => {
      const a = item.audio;
      if (a && !a.paused && Number.isFinite(a.duration) && a.duration > 0) return;
      renderProgress(item, Math.min(0.97, (now() - item.startedAt) / item.est));
    }, TICK_MS);
    if (ui.muted) {
      toSilent(item);
      return;
    }
    cv.invoke('tts:synth', spoken).then(
      (url) => {
        if (current !== item) return; // interrupted while rendering
        // Muted while the audio was rendered: the mute holds for it too.
        if (ui.muted) toSilent(item);
        else startAudio(item, url);
      },
      (err) => {
        console.warn('语音合成失败', err && err.message ? err.message : err);
        if (current === item) toSilent(item);
      },
    );
  }

  function startAudio(item, url) {
    let a;
    try {
      a = bufferPlayer(str(url)) || new Audio(str(url));
      a.volume = ui.volume;
    } catch {
      toSilent(item);
      return;
    }
    item.audio = a;
    const mine = () => current === item && item.audio === a;
    let guardFor = durationOf(a);
    guardEnd(item);
    const reguard = () => {
      if (!mine() || durationOf(a) === guardFor) return;
      guardFor = durationOf(a);
      guardEnd(item);
    };
    a.addEventListener('playing', () => {
      if (!mine()) return;
      item.soundAt = now();
      guardEnd(item);
    });
    a.addEventListener('durationchange', reguard);
    a.addEventListener('timeupdate', () => {
      if (!mine()) return;
      reguard();
      const d = a.duration;
      if (Number.isFinite(d) && d > 0) renderProgress(item, a.currentTime / d);
    });
    a.addEventListener('ended', () => {
      if (mine()) finish(item, 'done');
    });
    a.addEventListener('error', () => {
      if (mine()) toSilent(item);
    });
    let started;
    try {
      started = a.play();
    } catch {
      toSilent(item);
      return;
    }
    if (started && typeof started.catch === 'function') {
      started.catch(() => {
        if (mine()) toSilent(item);
      });
    }
  }

  const durationOf = (a) => (Number.isFinite(a.duration) && a.duration > 0 ? a.duration * 1000 : 0);

  // The end a playing tip gets if its sound never says it has ended: the
  // estimate from the tip's start, or the sound's length from when it began
  // (the tip's start while it has not), whichever is later, plus the grace.
  function guardEnd(item) {
    const a = item.audio;
    if (!a) return;
    clearTimeout(item.fallback);
    const soundAt = item.soundAt ?? item.startedAt;
    const due = Math.max(item.startedAt + item.est, soundAt + durationOf(a)) + STUCK_GRACE_MS;
    item.fallback = setTimeout(() => finish(item, 'done'), Math.max(0, due - now()));
  }

  // Drops the item's audio so that none of its events count any more.
  function stopAudio(item) {
    const a = item.audio;
    if (!a) return;
    item.audio = null;
    try {
      a.pause();
      if (typeof a.load === 'function') {
        a.removeAttribute('src');
        a.load();
      }
    } catch {
      // already gone
    }
  }

  function toSilent(item) {
    stopAudio(item);
    clearTimeout(item.fallback);
    const rest = Math.max(MIN_SILENT_REST_MS, item.est - (now() - item.startedAt));
    item.fallback = setTimeout(() => finish(item, 'done'), rest);
  }

  function finish(item, reason) {
    if (current !== item) return;
    clearInterval(item.ticker);
    clearTimeout(item.fallback);
    item.ticker = item.fallback = null;
    stopAudio(item);
    current = null;
    if (reason === 'done') renderProgress(item, 1);
    else markSkipped(item, reason === 'stopped' ? REPLAY_STOPPED : '被打断');
    // A stopped replay's caption goes with its sound; while a question is
    // being answered, the thinking caption takes its place again.
    if (reason !== 'stopped') scheduleHide(item);
    else if (ui.busy) showThinking();
    else fadeNow();
    refreshState();
    pump();
  }

  function replayOf(item) {
    const copy = {};
    for (const k of Object.keys(item)) if (!PLAYBACK_FIELDS.includes(k)) copy[k] = item[k];
    copy.replay = true;
    copy.speak = true;
    return copy;
  }

  // ---- history ----

  // Rows change one at a time: rebuilding all 80 per tip, for hours, gave
  // the web process a steady stream of garbage to keep up with.
  const rowOf = new WeakMap();

  function addHistory(item) {
    history.unshift(item);
    if (history.length > HISTORY_MAX) history.length = HISTORY_MAX;
    if (!ui.expanded && item.speak !== true) unread++;
    if (history.length === 1) historyList.replaceChildren(); // the empty-history line
    historyList.prepend(historyRow(item));
    while (historyList.children.length > history.length) historyList.lastElementChild.remove();
    renderBadge();
  }

  function markSkipped(item, reason) {
    item.speak = false;
    item.reason = reason;
    // The back end counted it as said: tell it, so the pages count what was
    // heard. A replay of an old tip is the user's own, not the game's.
    if (!item.replay && Number.isInteger(item.id) && item.id > 0) {
      cv.invoke('tip:skipped', { id: item.id, reason }).catch(ignore);
    }
    const row = rowOf.get(item);
    if (row && row.parentNode === historyList) row.replaceWith(historyRow(item));
  }

  const TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', {
    hour12: false,
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });

  function timeOf(at) {
    const ms = Number(at);
    if (!Number.isFinite(ms)) return '';
    return TIME_FORMAT.format(new Date(ms));
  }

  function historyRow(item) {
    const li = el('li', item.speak === true ? 'h-item' : 'h-item skipped');
    const meta = el('div', 'h-meta');
    const chip = el('span');
    chipFor(item, chip);
    meta.append(chip, el('span', 'h-time', timeOf(item.at) + (hasTurn(item) ? ' · 第 ' + str(item.turn) + ' 回合' : '')));
    if (item.speak !== true && hasText(item.reason)) meta.append(el('span', 'h-skip', str(item.reason)));
    const replay = el('button', 'h-replay', '▶');
    replay.type = 'button';
    replay.title = '再听一遍';
    replay.addEventListener('click', () => say(replayOf(item)));
    meta.append(replay);
    li.append(meta);
    if (hasText(item.q)) li.append(el('div', 'h-q', '你问：' + str(item.q)));
    li.append(el('div', 'h-text', str(item.text)));
    if (hasText(item.detail)) li.append(el('div', 'h-detail', str(item.detail)));
    rowOf.set(item, li);
    return li;
  }

  function renderHistory() {
    if (history.length === 0) historyList.replaceChildren(el('li', 'empty', EMPTY_HISTORY));
    else historyList.replaceChildren(...history.map(historyRow));
    renderBadge();
  }

  function renderBadge() {
    if (unread > 0 && !ui.expanded) btnExpand.setAttribute('data-unread', unread > 9 ? '9+' : String(unread));
    else btnExpand.removeAttribute('data-unread');
  }

  function setExpanded(on) {
    ui.expanded = Boolean(on);
    if (!ui.expanded) cv.keyboard(false);
    card.classList.toggle('expanded', ui.expanded);
    if (ui.expanded) unread = 0;
    renderHistory();
    reportRect();
  }

  function reportRect() {
    const r = card.getBoundingClientRect();
    cv.send('overlay:mouse', { x: r.left, y: r.top, width: r.width, height: r.height });
  }

  // ---- events and controls ----

  const ignore = () => {};

  cv.on('speak', (item) => {
    if (!item || typeof item !== 'object' || Array.isArray(item)) return;
    addHistory(item);
    if (item.p === 'ANSWER' && !ui.busy) asked = null;
    if (item.speak === true) say(item);
  });
  cv.on('status', setStatus);
  cv.on('replay-end', (e) => replayEnded(Boolean(e && e.stopped)));
  cv.on('busy', (b) => {
    const was = ui.busy;
    ui.busy = b === true;
    if (ui.busy && !was) {
      thinkingQ = asked || DEFAULT_QUESTION;
      asked = null;
    } else if (!ui.busy) {
      thinkingQ = DEFAULT_QUESTION;
    }
    if (!current) {
      if (ui.busy) showThinking();
      else scheduleHide({ p: 'P2' });
    }
    refreshState();
  });
  cv.on('settings', applySettings);
  let focusTimer = null; // the question box's focus, due after the hotkey
  cv.on('hotkey', (what) => {
    if (what === 'type') {
      setExpanded(true);
      clearTimeout(focusTimer);
      focusTimer = setTimeout(() => {
        focusTimer = null;
        askInput.focus();
      }, FOCUS_DELAY_MS);
    } else if (what === 'escape') {
      // An Escape the window saw, which may never come here as a key (right
      // after the hotkey): the keys go back, unless an input method is
      // composing in the box and takes the Escape for itself.
      if (!composing) endTyping();
    } else if (what === 'repeat' && lastSpoken) {
      say(replayOf(lastSpoken));
    }
  });

  btnExpand.addEventListener('click', () => setExpanded(!ui.expanded));
  btnMute.addEventListener('click', () => {
    cv.invoke('settings:set', { muted: !ui.muted }).catch(ignore);
  });
  for (const b of segButtons) {
    b.addEventListener('click', () => {
      cv.invoke('settings:set', { verbosity: b.dataset.v }).catch(ignore);
    });
  }
  $('btnSettings').addEventListener('click', () => {
    cv.invoke('open-settings').catch(ignore);
  });
  $('btnHide').addEventListener('click', () => cv.send('overlay:hide'));
  // A word an input method is composing stands in the box's text until it
  // is committed. A press on the card makes WebKit drop it, before the page
  // hears of the press: the send button puts back what the box showed, when
  // the word was dropped just then and no key came since (an Escape that
  // dropped it on purpose comes earlier).
  let composing = false;
  let composed = null; // the box's text with the word being composed
  let dropped = null; // { text, at }: the box's text before a word was dropped
  askInput.addEventListener('compositionstart', () => {
    composing = true;
    composed = dropped = null;
  });
  askInput.addEventListener('compositionupdate', (e) => {
    if (!e.data) composed = null; // the word deleted letter by letter
  });
  askInput.addEventListener('input', (e) => {
    if (e.isComposing && e.data) composed = askInput.value;
  });
  askInput.addEventListener('compositionend', (e) => {
    composing = false;
    // WebKit may end a dropped word twice: the second end says nothing new.
    if (!e.data && composed !== null) dropped = { text: composed, at: now() };
    else if (e.data) dropped = null;
    composed = null;
  });
  const sendButton = askForm.querySelector('.ask-btn');
  sendButton.addEventListener('mousedown', (e) => {
    // The box keeps the page's focus until the question is sent.
    e.preventDefault();
    if (dropped && now() - dropped.at < DROPPED_WORD_MS) askInput.value = dropped.text;
    dropped = null;
  });
  askForm.addEventListener('submit', (e) => {
    e.preventDefault();
    const text = askInput.value.trim();
    // Nothing composed yet but the input method's start: no question, and
    // not the default one in its place.
    if (composing && text === '') return;
    askInput.value = '';
    composing = false;
    giveKeysBack();
    // While a question is out the back end drops a new one.
    if (!ui.busy) asked = text || null;
    cv.invoke('ask', text).catch(ignore);
  });
  // Once, not again from the box's blur: a second call would hand the keys
  // on from whoever the first gave them to.
  let givingBack = false;
  function giveKeysBack() {
    givingBack = true;
    askInput.blur();
    givingBack = false;
    cv.keyboard(false);
  }
  // Only the question box needs the keyboard; the game gets it back once
  // the question is sent or dismissed.
  askInput.addEventListener('mousedown', () => cv.keyboard(true));
  askInput.addEventListener('keydown', (e) => {
    dropped = null;
    if (e.key === 'Escape') giveKeysBack();
  });
  // The window has the keys from the hotkey on, the box only a moment later
  // (later still on a busy machine): an Escape in between ends it as well.
  function endTyping() {
    clearTimeout(focusTimer);
    focusTimer = null;
    giveKeysBack();
  }
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && focusTimer !== null) endTyping();
  });
  // Another part of the card took the page's focus from the box (a button,
  // the bar): the keys go back as on Escape, or Enter and Space would press
  // that button again. Not when the whole window lost the focus: the
  // keyboard has gone already.
  askInput.addEventListener('blur', () => {
    if (!givingBack && document.hasFocus()) cv.keyboard(false);
  });

  cv.invoke('settings:get').then(applySettings, ignore);
  cv.invoke('status:get').then(setStatus, ignore);
  // The first sample of the evening's first tip would wait for the sound
  // pipeline: set it up now, and let it rest until then.
  if (soundContext()) quietLater();
  reportRect();
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => reportRect()).observe(card);
})();
