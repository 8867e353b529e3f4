// The settings window: the state and helpers its sub-pages share (home,
// games, history, settings and diagnostics each live in their own
// settings-*.js), navigation, and the start. It keeps nothing of its own:
// every value comes from the back end through window.cv, and every text from
// outside goes into the page as text.
(() => {
  'use strict';
  const cv = window.cv;
  const subPages = window.cvSettingsPages || [];
  delete window.cvSettingsPages;
  if (!cv) return;

  const $ = (id) => document.getElementById(id);

  // ---- shared state ---------------------------------------------------------

  // What more than one sub-page reads; each keeps the rest to itself.
  const state = {
    s: null, // the last settings view
    lastHs: null,
    lastStatus: { live: false },
    busy: false,
    speakingUntil: 0,
    wasLive: false,
    gameStart: 0,
    neuralStatus: null, // the neural voice's, unknown until the voice list or the diagnostics tell
    syncWaiting: false,
  };
  const DIAG_MS = 2000;

  const PAGE = {
    home: 'home',
    games: 'games', game: 'games', replay: 'games',
    history: 'history',
    settings: 'settings', llm: 'settings', server: 'settings', voice: 'settings',
    diag: 'diag', about: 'diag',
  };
  const ANCHOR = { llm: 'llm', server: 'server', voice: 'voice', replay: 'replay' };

  const TIER = { L0: '通用', L1: '轻适配', L2: '深度适配' };

  // ---- small helpers --------------------------------------------------------

  const own = (o, k) => o != null && Object.prototype.hasOwnProperty.call(o, k);
  const str = (v) => (v == null ? '' : String(v));
  const errText = (e) => (e && typeof e.message === 'string' ? e.message : str(e));

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = str(text);
    return e;
  }

  function emptyRow(text) {
    return el('div', 'empty', text);
  }

  // One formatter for every row: building one per call is slow.
  const TIME_FORMAT = new Intl.DateTimeFormat('zh-CN', { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false });
  function localTime(ms) {
    return TIME_FORMAT.format(new Date(ms));
  }

  function save(patch) {
    return cv.invoke('settings:set', patch).then((view) => {
      mergeView(view);
      return view;
    });
  }

  function mergeView(view) {
    if (!view || typeof view !== 'object') return;
    state.s = Object.assign(state.s || {}, view);
  }

  function debounce(fn, ms = 300) {
    let timer = null;
    return (...args) => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn(...args);
      }, ms);
    };
  }

  // A result line: "ok" green, "bad" red, anything else a progress text.
  function showResult(node, text, verdict) {
    node.textContent = str(text);
    node.className = 'result' + (verdict === 'ok' ? ' ok' : verdict === 'bad' ? ' bad' : '');
  }
  const srvResult = (text, verdict) => showResult($('srvResult'), text, verdict);

  // A call may wait on the network for a long time: its buttons stay off
  // until it answers, so clicks do not pile up saves and requests.
  async function whileBusy(ids, work) {
    const buttons = ids.map($);
    for (const b of buttons) b.disabled = true;
    try {
      return await work();
    } finally {
      for (const b of buttons) b.disabled = false;
    }
  }

  // A replay feeds a stored log through the companion; only its status line
  // tells, so every page reads it from there.
  const isReplay = (st) => str(st && st.title).includes('回放');

  // Each sub-page adds the functions the others call to this object.
  const page = {
    cv, $, state, TIER, own, str, errText, el, emptyRow, localTime, save, mergeView, debounce,
    showResult, srvResult, whileBusy, isReplay,
  };

  // ---- navigation -----------------------------------------------------------

  function showPage(name) {
    const key = str(name);
    const shown = own(PAGE, key) ? PAGE[key] : 'home';
    for (const sec of document.querySelectorAll('section.page')) sec.hidden = sec.dataset.page !== shown;
    for (const b of document.querySelectorAll('.nav-btn')) b.classList.toggle('active', b.dataset.page === shown);
    const pages = $('pages');
    const anchor = own(ANCHOR, key) ? $(ANCHOR[key]) : null;
    if (anchor) {
      pages.scrollTop += anchor.getBoundingClientRect().top - pages.getBoundingClientRect().top;
    } else {
      pages.scrollTop = 0;
    }
    if (shown === 'games') page.loadLogs();
    if (shown === 'diag') {
      // Scrolling while hidden does nothing: follow the log's end now.
      const log = $('log');
      log.scrollTop = log.scrollHeight;
      page.refreshDiag();
    }
  }

  function diagVisible() {
    const sec = document.querySelector('section.page[data-page="diag"]');
    return !!sec && !sec.hidden;
  }
  page.showPage = showPage;

  // ---- start ----------------------------------------------------------------

  // Each sub-page's controls answer the user from here on.
  for (const make of subPages) make(page);

  // 1. frame and navigation
  for (const b of document.querySelectorAll('.nav-btn')) b.addEventListener('click', () => showPage(b.dataset.page));
  $('winMin').addEventListener('click', () => cv.send('win:min'));
  $('winClose').addEventListener('click', () => cv.send('win:close'));
  cv.on('goto', (name) => showPage(name));
  if (location.hash.length > 1) {
    // The shell percent-encodes the page name in the address.
    let name = location.hash.slice(1);
    try { name = decodeURIComponent(name); } catch (e) { /* keep it as written */ }
    showPage(name);
  }

  // 2. what the back end tells: each subscription before the first request for the same data
  cv.on('packs', page.renderPacks);
  cv.on('session', (sess) => page.renderSession(sess));
  cv.invoke('game:current').then(page.renderCurrentGame, () => {});
  cv.invoke('tts:voices').then(page.fillVoices, page.voicesFailed);
  cv.on('log', page.appendLog);
  cv.invoke('log:get').then((lines) => {
    for (const l of Array.isArray(lines) ? lines : []) page.appendLog(l);
  }, () => {});
  setInterval(() => {
    if (diagVisible()) page.refreshDiag();
  }, DIAG_MS);
  cv.on('status', (st) => {
    page.renderStatus(st);
    page.rereadHs();
  });
  cv.invoke('status:get').then((st) => {
    page.renderStatus(st);
    page.takeRunTips(st);
  }, () => {});
  cv.on('busy', (b) => {
    state.busy = Boolean(b);
    page.paintState();
    page.paintHome();
  });
  cv.on('speak', page.onTip);
  cv.on('tip-skipped', page.onTipSkipped);
  cv.on('settings', page.onSettings);

  // 3. settings, then the Hearthstone, server and log lists
  cv.invoke('settings:get').then(page.render, () => {});
  page.refreshHs();
  page.refreshServer();
  page.loadLogs();
})();
