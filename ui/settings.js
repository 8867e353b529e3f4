// The settings window: home, games, history, settings and diagnostics. It
// keeps nothing of its own: every value comes from the back end through
// window.cv, and every text from outside goes into the page as text.
(() => {
  'use strict';
  const cv = window.cv;
  if (!cv) return;

  const $ = (id) => document.getElementById(id);

  // ---- shared state ---------------------------------------------------------

  let s = null; // the last settings view
  let providers = {};
  let lastHs = null;
  let lastStatus = { live: false };
  let busy = false;
  let speakingUntil = 0;
  let wasLive = false;
  let gameStart = 0;
  const history = [];
  let histFilter = 'all';
  const HISTORY_MAX = 200;
  const LOG_MAX = 300;
  const SPEAKING_MS = 4000;
  const DIAG_MS = 2000;

  const PAGE = {
    home: 'home',
    games: 'games', game: 'games', replay: 'games',
    history: 'history',
    settings: 'settings', llm: 'settings', server: 'settings', voice: 'settings',
    diag: 'diag', about: 'diag',
  };
  const ANCHOR = { llm: 'llm', server: 'server', voice: 'voice', replay: 'replay' };

  const VERBOSITY_HINT = {
    detailed: '全部播报，并附带理由（如下个对手信息、估算依据）。',
    standard: '播报紧急、建议和普通提示；对手信息等只记录在浮窗里。',
    quiet: '只播报紧急提示、关键建议和你主动提问的回答。',
  };
  const CHIP = {
    P0: { cls: 'p0', label: '紧急' },
    P1: { cls: 'p1', label: '建议' },
    P2: { cls: 'p2', label: '提示' },
    P3: { cls: 'p3', label: '复盘' },
    ANSWER: { cls: 'pa', label: '问答' },
  };
  const EMPTY_HISTORY = '还没有提示。对局里的播报会记在这里。';

  const FEATURES = {
    featHero: 'heroPick',
    featPlan: 'combatPlan',
    featReview: 'review',
    featGenericHp: 'genericHp',
    featGenericScene: 'genericScene',
    featGenericStuck: 'genericStuck',
    featDetect: 'detectGames',
  };
  const GAME_TYPES = {
    GT_BATTLEGROUNDS: '酒馆战棋',
    GT_BATTLEGROUNDS_FRIENDLY: '酒馆战棋（好友）',
    GT_BATTLEGROUNDS_DUO: '双人酒馆战棋',
    GT_BATTLEGROUNDS_DUO_FRIENDLY: '双人酒馆战棋（好友）',
    GT_BATTLEGROUNDS_AI_VS_AI: '酒馆战棋（AI）',
    GT_BATTLEGROUNDS_PLAYER_VS_AI: '酒馆战棋（练习）',
    GT_RANKED: '天梯',
    GT_CASUAL: '休闲',
    GT_VS_AI: '练习模式',
    GT_ARENA: '竞技场',
    GT_TAVERNBRAWL: '乱斗',
    GT_VS_FRIEND: '好友对战',
  };
  const TIER = { L0: '通用', L1: '轻适配', L2: '深度适配' };

  // The neural voice's status as the back end reports it, one text for every
  // page; unknown (null) until the voice list or the diagnostics tell.
  const NEURAL_STATE = { idle: '准备中', loading: '准备中', downloading: '下载中', failed: '不可用', ready: '就绪' };
  const VOICE_POLL_MS = 3000;
  let neuralStatus = null;
  let neuralReason = ''; // why it failed, from the voice list or the diagnostics
  let lastVoices = null;
  let voicePoll = null;

  const CUSTOM_MODEL = '__custom__';
  const LLM_MODE_HINT = {
    server: '走 Corvenna 服务器：不用填 Key，服务器负责选模型和配额。需要先在上面连上服务器。',
    direct: '用你自己的服务商 API Key 直连，Key 用系统凭据加密后存在本机。',
  };
  // Without a keyring the key lives only in memory: say so instead.
  const LLM_DIRECT_VOLATILE_HINT = '用你自己的服务商 API Key 直连。系统加密不可用，Key 只在本次运行有效。';
  const LLM_KEY_UNREADABLE_HINT = '已保存的 API Key 现在读不出来（系统钥匙环没有解锁或没有应答）：解锁钥匙环后重启 Corvenna，或者重新填写 Key。';
  const PREVIEW_TEXT = '注意血线！下个对手最多能打你十二点，这回合优先补战力。';
  const RETRUST_QUESTION = '服务器的签名钥匙变了。只有确认服务器是你自己的、确实换过钥匙时才继续。继续吗？';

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
    s = Object.assign(s || {}, view);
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
  const acctResult = (text, verdict) => showResult($('acctResult'), text, verdict);
  const llmResult = (text, verdict) => showResult($('llmResult'), text, verdict);

  // ---- navigation -----------------------------------------------------------

  function showPage(name) {
    const key = str(name);
    const page = own(PAGE, key) ? PAGE[key] : 'home';
    for (const sec of document.querySelectorAll('section.page')) sec.hidden = sec.dataset.page !== page;
    for (const b of document.querySelectorAll('.nav-btn')) b.classList.toggle('active', b.dataset.page === page);
    const pages = $('pages');
    const anchor = own(ANCHOR, key) ? $(ANCHOR[key]) : null;
    if (anchor) {
      pages.scrollTop += anchor.getBoundingClientRect().top - pages.getBoundingClientRect().top;
    } else {
      pages.scrollTop = 0;
    }
    if (page === 'games') loadLogs();
    if (page === 'diag') {
      // Scrolling while hidden does nothing: follow the log's end now.
      const log = $('log');
      log.scrollTop = log.scrollHeight;
      refreshDiag();
    }
  }

  function diagVisible() {
    const sec = document.querySelector('section.page[data-page="diag"]');
    return !!sec && !sec.hidden;
  }

  // ---- home -----------------------------------------------------------------

  function isHsPlay(st) {
    return st.live === true && (st.title === '酒馆战棋' || st.title === '炉石传说');
  }

  // A replay feeds a stored log through the companion; only its status line
  // tells, so every page reads it from there.
  const isReplay = (st) => str(st && st.title).includes('回放');

  function renderStatus(st) {
    if (!st || typeof st !== 'object') return;
    const wasReplay = isReplay(lastStatus);
    // A game that ends has just been stored: list it.
    const ended = lastStatus.live === true && st.live !== true;
    lastStatus = st;
    if (ended) loadLogs();
    if (wasReplay || isReplay(st)) drawNowPlaying();
    const title = str(st.title);
    const badge = str(st.badge);
    const text = str(st.text);
    const hs = isHsPlay(st);
    $('hmGame').textContent = hs ? '正在陪你玩：炉石传说' : title || 'Corvenna';
    const tier = $('hmTier');
    tier.textContent = hs && title === '酒馆战棋' ? '深度适配' : badge || '待命';
    tier.classList.toggle('warn', st.warn === true);
    $('hmStatus').textContent = text;
    $('footTitle').textContent = title || 'Corvenna';
    const sub = $('footSub');
    sub.textContent = badge ? `${badge} · ${text}` : text;
    sub.title = sub.textContent;
    paintState();
    paintHome();
  }

  function paintState() {
    let state = 'idle';
    if (Date.now() < speakingUntil) state = 'speaking';
    else if (busy) state = 'thinking';
    else if (lastStatus.live === true) state = 'watching';
    $('statusCard').dataset.state = state;
  }

  function setPipe(id, state, detail) {
    const node = $(id);
    node.className = 'pipe' + (state ? ' ' + state : '');
    const d = node.querySelector('.p-detail');
    d.textContent = str(detail) || '—';
    d.title = d.textContent;
  }

  function selectedVoiceLabel() {
    const sel = $('selVoice');
    const opt = sel.selectedIndex >= 0 ? sel.options[sel.selectedIndex] : null;
    return opt && opt.value ? opt.textContent : '';
  }

  function paintHome() {
    const hsBound = !!(lastHs && lastHs.installDir);
    const logOn = !!(lastHs && lastHs.logConfig && lastHs.logConfig.ok);
    const neural = !s || str(s.voice).startsWith('neural');
    // Chosen but not ready: the system voice speaks, and the chip says why.
    const neuralOn = neural && (neuralStatus === null || neuralStatus === 'ready');
    const live = lastStatus.live === true;
    const title = str(lastStatus.title);
    const replaying = isReplay(lastStatus);
    const bg = title === '酒馆战棋' || replaying;
    const speaking = Date.now() < speakingUntil;
    const voiceName = selectedVoiceLabel() || '语音就绪';

    const chips = $('hmSources');
    chips.replaceChildren(
      el('span', hsBound ? 'src' : 'src off', hsBound ? 'Hearthstone.exe 已绑定' : '未找到炉石'),
      replaying
        ? el('span', 'src', '历史日志回放中')
        : el('span', logOn ? 'src' : 'src off', logOn ? (live ? 'Power.log 实时解析' : 'Power.log 已开启') : 'Power.log 未开启'),
      el('span', 'src', '本地规则'),
      el('span', neuralOn ? 'src' : 'src off', neuralOn ? '本地神经语音' : neural ? neuralLabel() : '系统语音'),
    );

    if (replaying) setPipe('pipeLog', 'done', '正在读取历史日志');
    else setPipe('pipeLog', logOn ? 'done' : '', logOn ? 'Power.log 已连接' : '还没开启官方日志');
    setPipe('pipeParse', live ? 'done' : logOn ? 'active' : '', live ? (bg ? '酒馆战棋' : '炉石对局') : '等待进入对局');
    setPipe('pipeState', live ? 'done' : '', live ? str(lastStatus.text) || '对局中' : '—');
    setPipe('pipeMoment', live ? 'active' : '', live ? '本地规则监听中' : '—');
    setPipe('pipeDecide', busy ? 'active' : live ? 'done' : '', busy ? '大模型思考中' : live ? '本地规则' : '—');
    setPipe('pipeVoice', speaking ? 'active' : live ? 'done' : '', speaking ? '正在播报' : voiceName);

    if (live && !wasLive) gameStart = history.length;
    wasLive = live;
    const game = history.slice(gameStart);
    $('uTips').textContent = String(game.length);
    $('uSpoken').textContent = String(game.filter((t) => t.speak === true).length);
    $('uSkip').textContent = String(game.filter((t) => t.speak !== true).length);
    $('uAi').textContent = String(game.filter((t) => t.source === 'ai').length);
  }

  // ---- history --------------------------------------------------------------

  function chipOf(item) {
    const c = own(CHIP, item.p) ? CHIP[item.p] : CHIP.P2;
    const label = item.source === 'ai' && item.p !== 'ANSWER' ? 'AI ' + c.label : c.label;
    return el('span', 'chip ' + c.cls, label);
  }

  function tipItem(item) {
    const row = el('div', item.speak === true ? 'h-item' : 'h-item skipped');
    const meta = el('div', 'h-meta');
    const at = typeof item.at === 'number' ? item.at : Date.now();
    meta.append(chipOf(item), el('span', 'h-time', localTime(at) + (item.speak === true ? '' : ' · 仅记录')));
    row.append(meta, el('div', 'h-text', str(item.text)));
    return row;
  }

  function renderHistory() {
    const shown = history.filter((t) => histFilter === 'all' || t.p === histFilter).reverse();
    const list = $('hsList');
    if (shown.length) list.replaceChildren(...shown.map(tipItem));
    else list.replaceChildren(emptyRow(history.length ? '这个分类下还没有记录' : EMPTY_HISTORY));
    const recent = history.slice(-3).reverse();
    const box = $('hmRecent');
    if (recent.length) box.replaceChildren(...recent.map(tipItem));
    else box.replaceChildren(emptyRow(EMPTY_HISTORY));
    paintHome();
  }

  // The tips the back end gave this run before the page loaded come with
  // the status; those heard since are kept, in their places after them.
  function takeRunTips(st) {
    if (!st || !Array.isArray(st.tips)) return;
    const given = st.tips.filter((t) => t && typeof t === 'object' && !Array.isArray(t));
    const heard = new Set(history.map((t) => t.id));
    const merged = given.filter((t) => !heard.has(t.id)).concat(history);
    let start = gameStart;
    if (Number.isInteger(st.gameStart) && st.gameStart >= 0) {
      const ids = new Set(given.map((t) => t.id));
      const first = given[st.gameStart];
      if (first) start = merged.findIndex((t) => t.id === first.id);
      else start = merged.reduce((end, t, i) => (ids.has(t.id) ? i + 1 : end), 0);
      // The status that started this game has been seen.
      wasLive = st.live === true;
    }
    const over = Math.max(0, merged.length - HISTORY_MAX);
    history.splice(0, history.length, ...merged.slice(over));
    gameStart = Math.max(0, start - over);
    renderHistory();
  }

  function onTip(item) {
    if (!item || typeof item !== 'object') return;
    history.push(item);
    if (history.length > HISTORY_MAX) {
      history.shift();
      if (gameStart > 0) gameStart--;
    }
    if (item.speak === true) {
      speakingUntil = Date.now() + SPEAKING_MS;
      paintState();
      setTimeout(() => {
        paintState();
        paintHome(); // the pipeline's "正在播报" ends with the card's
      }, SPEAKING_MS + 100);
    }
    renderHistory();
  }

  function renderVerbosity(v) {
    for (const b of document.querySelectorAll('[data-setting="verbosity"] button')) {
      b.classList.toggle('active', b.dataset.v === v);
    }
    const hint = own(VERBOSITY_HINT, v) ? VERBOSITY_HINT[v] : '';
    $('hmVerbosityHint').textContent = hint;
    $('verbosityHint').textContent = hint;
  }

  // ---- games ----------------------------------------------------------------

  function setSpacer(node, text, ok) {
    node.textContent = str(text);
    node.title = node.textContent; // long paths are cut with an ellipsis
    node.className = 'spacer ' + (ok ? 'ok' : 'bad');
  }

  function renderHs(st) {
    if (!st || typeof st !== 'object') return;
    lastHs = st;
    if (st.installDir) setSpacer($('hsDir'), st.installDir, true);
    else setSpacer($('hsDir'), '没找到，请手动选择包含 Hearthstone.exe 的文件夹', false);
    const lc = st.logConfig || {};
    // The file is named: a game in its own Wine prefix reads only the one there.
    const where = lc.file ? '：' + str(lc.file) : '';
    if (lc.ok) {
      setSpacer($('hsLog'), '已开启' + where, true);
      const b = $('btnEnableLog');
      b.textContent = '重新写入';
      b.classList.remove('primary');
    } else {
      setSpacer($('hsLog'), (lc.exists ? '日志配置缺少 [Power] 段，Corvenna 读不到对局' : '还没有日志配置文件，Corvenna 读不到对局') + where, false);
    }
    const latest = $('hsLatest');
    latest.textContent = st.latestLog ? str(st.latestLog) : '还没有 Power.log（开启日志后重启炉石，进一局即可）';
    latest.title = latest.textContent;
    if (st.error) window.alert(str(st.error));
    paintHome();
  }

  function refreshHs() {
    return cv.invoke('hs:status').then(renderHs, () => {});
  }

  // A status line comes whenever the game's state may have moved (found,
  // logging, a game started); one read at a time, and one more after it
  // when another line came meanwhile.
  let hsReading = null;
  let hsAgain = false;
  function rereadHs() {
    if (hsReading) {
      hsAgain = true;
      return;
    }
    const dir = lastHs && lastHs.installDir;
    const latest = lastHs && lastHs.latestLog;
    hsReading = refreshHs().then(() => {
      hsReading = null;
      // A new install has its own logs to replay; a new log file its own games.
      if ((lastHs && lastHs.installDir) !== dir || (lastHs && lastHs.latestLog) !== latest) loadLogs();
      if (hsAgain) {
        hsAgain = false;
        rereadHs();
      }
    });
  }

  let lastSession = null; // [session, kind text from game:current]

  function renderSession(sess, kind) {
    lastSession = sess && typeof sess === 'object' ? [sess, kind] : null;
    drawNowPlaying();
  }

  function drawNowPlaying() {
    const mode = $('nowMode');
    if (isReplay(lastStatus)) {
      $('nowGame').textContent = str(lastStatus.title);
      mode.hidden = false;
      mode.textContent = str(lastStatus.badge) ? '回放 · ' + str(lastStatus.badge) : '回放';
      $('nowDetail').textContent = str(lastStatus.text) || '正在回放历史日志';
      return;
    }
    const [sess, kind] = lastSession || [null, undefined];
    if (!sess) {
      $('nowGame').textContent = '还没识别到游戏';
      mode.hidden = true;
      $('nowDetail').textContent = '打开游戏后自动识别';
      return;
    }
    $('nowGame').textContent = str(sess.name);
    mode.hidden = false;
    if (sess.pack) {
      const tier = own(TIER, sess.pack.tier) ? TIER[sess.pack.tier] : str(sess.pack.tier);
      mode.textContent = `${str(sess.pack.name)} · ${tier}`;
    } else {
      mode.textContent = '通用模式';
    }
    if (kind !== undefined) mode.textContent = str(kind);
    $('nowDetail').textContent = sess.foreground ? '在前台' : '在后台（通用模式暂停观察）';
  }

  function renderCurrentGame(cur) {
    if (!cur || typeof cur !== 'object') return;
    $('detState').textContent = cur.detection ? '游戏识别' + str(cur.detection) : '—';
    if (cur.game) renderSession({ name: cur.game.name, foreground: cur.game.foreground }, cur.game.kind);
  }

  // A sync click that found a run under way (another click's, the periodic
  // one) waits for that run: the first state showing it ended gives the result.
  let syncWaiting = false;
  function renderPacks(st) {
    if (!st || typeof st !== 'object') return;
    const packs = Array.isArray(st.packs) ? st.packs : [];
    const list = $('packList');
    if (packs.length) {
      list.replaceChildren(
        ...packs.map((p) => {
          const row = el('div', 'game');
          row.title = str(p.description);
          const name = `${str(p.name)} ${str(p.version)}` + (p.fallback ? '（没有适配包的游戏都用它）' : '');
          const tier = own(TIER, p.tier) ? TIER[p.tier] : '';
          row.append(el('span', 't', p.tier), el('span', 'm', name),
            el('span', 's', `${tier} · ${p.source === 'server' ? '服务器' : '内置'}`));
          return row;
        }),
      );
    } else {
      list.replaceChildren(emptyRow('没有适配包'));
    }
    const meta = [];
    if (st.syncing) meta.push('同步中…');
    else if (st.lastSync) meta.push('上次同步 ' + new Date(st.lastSync).toLocaleString('zh-CN', { hour12: false }));
    if (st.keyId) meta.push('签名指纹 ' + str(st.keyId));
    $('packsMeta').textContent = meta.length ? meta.join(' · ') : '还没连接服务器，使用内置适配包';
    $('btnSrvRetrust').hidden = st.keyMismatch !== true;
    // The error of an earlier run is not the news while another one runs.
    if (st.error && !st.syncing) srvResult('✗ ' + str(st.error), 'bad');
    if (syncWaiting && !st.syncing) {
      syncWaiting = false;
      if (!st.error) srvResult('✓ 适配包已是最新', 'ok');
    }
  }

  function refreshServer() {
    return cv.invoke('server:status').then((r) => renderPacks(r && r.packs), () => {});
  }

  const replay = { file: null, games: [], index: -1 };

  function logLabel(log) {
    const p = str(log.path);
    const m = /Hearthstone_(\d{4})_(\d{2})_(\d{2})_(\d{2})_(\d{2})/.exec(p);
    const name = m ? `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]} 启动` : p;
    const mb = (Number(log.size) || 0) / 1048576;
    return `${name}（${mb.toFixed(1)} MB）`;
  }

  // Files the user picked stay listed above the found logs; a choice the
  // user made (a log, a file, a game) survives a fresh read of the lists.
  const pickedLogs = [];
  let replayChosen = false;

  // Read whenever games may have been stored meanwhile (the page shown, a
  // game ended, a new log file), not only at start.
  function loadLogs() {
    return cv.invoke('hs:logs').then((logs) => {
      const sel = $('selLog');
      const list = Array.isArray(logs) ? logs : [];
      const found = list.map((l) => new Option(logLabel(l), str(l.path)));
      const picked = pickedLogs.filter((p) => !found.some((o) => o.value === p)).map((p) => new Option(p, p));
      sel.replaceChildren(...picked, ...(found.length ? found : [new Option('没有找到历史日志', '')]));
      const keep = replayChosen && replay.file && [...sel.options].some((o) => o.value === replay.file);
      if (keep) {
        sel.value = replay.file;
        loadGames(replay.file, replay.index);
      } else if (found.length) {
        sel.value = found[0].value;
        loadGames(found[0].value);
      } else if (picked.length) {
        sel.value = replay.file || picked[0].value;
      }
    }, () => {});
  }

  function chooseGame(game, row) {
    replay.index = game.index;
    for (const r of $('games').children) r.classList.toggle('active', r === row);
    $('btnReplay').disabled = false;
  }

  // keepIndex: a fresh read of the log shown, keeping that game chosen; the
  // rows stay until the answer replaces them.
  let gamesRead = 0;
  function loadGames(file, keepIndex) {
    const again = keepIndex !== undefined && replay.file === file;
    const read = ++gamesRead;
    const box = $('games');
    if (!again) {
      replay.file = file;
      replay.games = [];
      replay.index = -1;
      box.replaceChildren(emptyRow('读取中…'));
      $('btnReplay').disabled = true;
    }
    return cv.invoke('replay:list', file).then(
      (games) => {
        if (read !== gamesRead) return; // a later read (or another log) answers instead
        const list = Array.isArray(games) ? games : [];
        replay.games = list;
        replay.index = -1;
        $('btnReplay').disabled = true;
        if (!list.length) {
          box.replaceChildren(emptyRow('这份日志里没有对局'));
          return;
        }
        let first = null;
        let kept = null;
        box.replaceChildren(
          ...list.map((g) => {
            const type = str(g.type);
            const isBg = type.includes('BATTLEGROUNDS');
            const row = el('div', isBg ? 'game' : 'game dim');
            row.append(
              el('span', 't', `#${Number(g.index) + 1}  ${str(g.time)}`),
              el('span', 'm', own(GAME_TYPES, type) ? GAME_TYPES[type] : type),
              el('span', 's', isBg ? `${str(g.sizeMB)} MB` : '暂不支持回放'),
            );
            if (isBg) {
              row.addEventListener('click', () => {
                replayChosen = true;
                chooseGame(g, row);
              });
              if (!first) first = [g, row];
              if (again && g.index === keepIndex) kept = [g, row];
            }
            return row;
          }),
        );
        const pick = kept || first;
        if (pick) chooseGame(pick[0], pick[1]);
      },
      (e) => {
        if (read !== gamesRead) return;
        replay.games = [];
        replay.index = -1;
        $('btnReplay').disabled = true;
        box.replaceChildren(emptyRow('读取失败：' + errText(e)));
      },
    );
  }

  // ---- settings -------------------------------------------------------------

  function keyPlaceholder(llm) {
    if (!llm || llm.hasKey !== true) return '粘贴 API Key';
    if (llm.keyUnreadable === true) return '已保存的 Key 现在读不出来，请重新粘贴';
    return llm.keyVolatile === true ? '已填写（系统加密不可用，只在本次运行有效）' : '已保存（留空表示不修改）';
  }

  function syncMute(muted) {
    $('chkMuted').checked = muted === true;
    $('hmMute').textContent = muted === true ? '取消静音' : '静音';
  }

  function fillModelSelect(sel, custom, list, current) {
    const items = Array.isArray(list) ? list : [];
    const cur = str(current);
    sel.replaceChildren(
      ...items.map((m) => new Option(str(m.label) || str(m.id), str(m.id))),
      new Option('自定义…', CUSTOM_MODEL),
    );
    if (cur && items.some((m) => str(m.id) === cur)) {
      sel.value = cur;
      custom.hidden = true;
      custom.value = '';
    } else if (cur || !items.length) {
      sel.value = CUSTOM_MODEL;
      custom.hidden = false;
      custom.value = cur;
    } else {
      sel.selectedIndex = 0;
      custom.hidden = true;
      custom.value = '';
    }
  }

  function toggleCustomModel(sel, custom) {
    custom.hidden = sel.value !== CUSTOM_MODEL;
    if (!custom.hidden) custom.focus();
  }

  function pickedModel(sel, custom) {
    return sel.value === CUSTOM_MODEL ? custom.value.trim() : sel.value;
  }

  function fillProvider() {
    const preset = (own(providers, $('llmProvider').value) && providers[$('llmProvider').value]) || {};
    $('llmBaseURL').value = str(preset.baseURL);
    fillModelSelect($('llmModel'), $('llmModelCustom'), preset.models, preset.model);
    fillModelSelect($('llmVision'), $('llmVisionCustom'), preset.visionModels, preset.visionModel);
  }

  function llmPatch() {
    const llm = {
      provider: $('llmProvider').value,
      baseURL: $('llmBaseURL').value.trim(),
      model: pickedModel($('llmModel'), $('llmModelCustom')),
      visionModel: pickedModel($('llmVision'), $('llmVisionCustom')),
    };
    const key = $('llmKey').value.trim();
    if (key) llm.apiKey = key;
    return { llm };
  }

  function saveLlm() {
    return save(llmPatch()).then((view) => {
      const k = $('llmKey');
      k.value = '';
      k.placeholder = keyPlaceholder(view && view.llm);
      renderLlmMode(llmMode);
      return view;
    });
  }

  // A test may wait on the network for a long time: its buttons stay off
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

  async function test(vision) {
    try {
      await saveLlm();
    } catch {
      return; // the save failed: no test
    }
    llmResult(vision ? '正在截取屏幕并请求视觉模型…' : '正在请求…');
    try {
      const r = (await cv.invoke('llm:test', { vision })) || {};
      if (r.ok === true) llmResult(`✓ ${str(r.model)} · ${str(r.ms)}ms：${str(r.text)}`, 'ok');
      else llmResult('✗ ' + str(r.error), 'bad');
    } catch (e) {
      llmResult('✗ ' + errText(e), 'bad');
    }
  }

  let llmMode = 'server';

  function renderLlmMode(mode) {
    llmMode = mode;
    for (const b of $('segLlmMode').querySelectorAll('button')) b.classList.toggle('active', b.dataset.v === mode);
    // Held in memory now, or would be if saved: no keyring keeps it.
    const llm = (s && s.llm) || {};
    const volatile = llm.keyVolatile === true || llm.keyStorable === false;
    let hint = own(LLM_MODE_HINT, mode) ? LLM_MODE_HINT[mode] : '';
    if (mode === 'direct' && volatile) hint = LLM_DIRECT_VOLATILE_HINT;
    if (mode === 'direct' && llm.keyUnreadable === true) hint = LLM_KEY_UNREADABLE_HINT;
    $('llmModeHint').textContent = hint;
    const direct = mode === 'direct';
    $('llmDirect').hidden = !direct;
    $('btnLlmSave').hidden = !direct;
  }

  function renderAccount(server) {
    const inn = !!(server && server.loggedIn === true);
    $('acctIn').hidden = !inn;
    $('acctOut').hidden = inn;
    $('acctName').textContent = inn ? '已登录 ' + str(server.username) : '已登录';
  }

  function serverPatch() {
    return { server: { url: $('srvUrl').value.trim(), registrationCode: $('srvCode').value.trim() } };
  }

  async function account(kind) {
    const reg = kind === 'register';
    // The server would only refuse them, and a refusal reads as a broken connection.
    const user = $('acctUser').value.trim();
    const pass = $('acctPass').value;
    if (!user || !pass) {
      acctResult(!user && !pass ? '请输入用户名和密码' : !user ? '请输入用户名' : '请输入密码', 'bad');
      $(user ? 'acctPass' : 'acctUser').focus();
      return;
    }
    acctResult(reg ? '正在注册…' : '正在登录…');
    try {
      await save(serverPatch());
      const view = await cv.invoke(reg ? 'auth:register' : 'auth:login', user, pass);
      $('acctPass').value = '';
      render(view);
      acctResult(reg ? '✓ 已注册并登录' : '✓ 已登录', 'ok');
    } catch (e) {
      acctResult('✗ ' + errText(e), 'bad');
    }
  }

  function setVoiceChoice(id) {
    const sel = $('selVoice');
    if ([...sel.options].some((o) => o.value === id)) sel.value = id;
  }

  // Failed holds for the run: say why rather than only that.
  function neuralStateText() {
    return neuralStatus === 'failed' && neuralReason ? neuralReason : NEURAL_STATE[neuralStatus];
  }

  function neuralLabel() {
    if (neuralStatus === 'ready') return '本地神经语音';
    // A reason that names the neural voice itself is not prefixed with it again.
    const why = neuralStateText();
    return why.includes('神经语音') ? `系统语音（${why}）` : `系统语音（神经语音${why}）`;
  }

  // From the diagnostics: a change relabels the voice list and the home page.
  function setNeuralStatus(st, reason) {
    if (!own(NEURAL_STATE, st) || (st === neuralStatus && str(reason) === neuralReason)) return;
    neuralStatus = st;
    neuralReason = str(reason);
    if (lastVoices) drawVoices(lastVoices);
    paintHome();
  }

  // A refused look tells nothing new: the download goes on, so does the polling.
  function refreshVoices() {
    return cv.invoke('tts:voices').then(fillVoices, pollVoices);
  }

  function fillVoices(list) {
    lastVoices = Array.isArray(list) ? list : [];
    const neural = lastVoices.find((v) => v && typeof v === 'object' && v.engine === 'neural' && own(NEURAL_STATE, v.status));
    if (neural) {
      neuralStatus = neural.status;
      neuralReason = str(neural.reason);
    }
    drawVoices(lastVoices);
    if (neural) pollVoices();
  }

  // Ready and failed hold for the run; until then follow the download.
  function pollVoices() {
    if (neuralStatus === null || neuralStatus === 'ready' || neuralStatus === 'failed' || voicePoll) return;
    voicePoll = setTimeout(() => {
      voicePoll = null;
      refreshVoices();
    }, VOICE_POLL_MS);
  }

  function drawVoices(list) {
    const sel = $('selVoice');
    const remembered = sel.value;
    const groups = new Map();
    for (const v of list) {
      if (!v || typeof v !== 'object') continue;
      const g = str(v.group) || (v.engine === 'neural' ? '本地神经语音' : '系统语音（兜底）');
      if (!groups.has(g)) {
        const og = document.createElement('optgroup');
        og.label = g;
        groups.set(g, og);
      }
      let label = str(v.name).replace('Microsoft ', '');
      if (v.engine === 'system') {
        const gender = v.gender === 'Female' ? ' · 女声' : v.gender === 'Male' ? ' · 男声' : '';
        label += `（${str(v.lang) || '系统'}${gender}）`;
      } else if (v.engine === 'neural' && neuralStatus !== null) {
        if (neuralStatus === 'failed') label += `（${neuralStateText()}，改用慧慧）`;
        else if (neuralStatus !== 'ready') label += `（${NEURAL_STATE[neuralStatus]}，先用慧慧）`;
      } else if (v.engine === 'neural' && v.ready === false) {
        label += '（下载中，先用慧慧）';
      }
      groups.get(g).append(new Option(label, str(v.id) || str(v.name)));
    }
    sel.replaceChildren(...groups.values());
    const ids = [...sel.options].map((o) => o.value);
    if (s && ids.includes(str(s.voice))) sel.value = str(s.voice);
    else if (ids.includes(remembered)) sel.value = remembered;
    paintHome();
  }

  function showRate(v) {
    $('rateVal').textContent = Number(v).toFixed(2) + '×';
  }
  function showVol(v) {
    $('volVal').textContent = Math.round(Number(v) * 100) + '%';
  }

  // One line on the home page while the stored settings are not the ones in
  // effect (a corrupt file set aside, or one that cannot be read). Only the
  // full view of settings:get carries it; later views leave it as it is.
  function showNotice(msg) {
    let el = $('hmNotice');
    if (!msg) {
      if (el) el.hidden = true;
      return;
    }
    if (!el) {
      el = document.createElement('p');
      el.id = 'hmNotice';
      el.className = 'note';
      el.setAttribute('role', 'status');
      el.style.color = '#ffb547';
      el.style.margin = '10px 0 0';
      $('statusCard').after(el);
    }
    el.textContent = msg;
    el.hidden = false;
  }

  function render(view) {
    if (!view || typeof view !== 'object') return;
    if (own(view, 'notice')) showNotice(str(view.notice));
    s = Object.assign({}, view);
    if (view.providers && typeof view.providers === 'object') providers = view.providers;
    delete s.providers;
    const llm = view.llm || {};
    const prov = $('llmProvider');
    if (!prov.options.length) {
      for (const id of Object.keys(providers)) prov.append(new Option(str(providers[id] && providers[id].name) || id, id));
    }
    prov.value = str(llm.provider);
    $('llmBaseURL').value = str(llm.baseURL);
    const preset = (own(providers, llm.provider) && providers[llm.provider]) || {};
    fillModelSelect($('llmModel'), $('llmModelCustom'), preset.models, llm.model);
    fillModelSelect($('llmVision'), $('llmVisionCustom'), preset.visionModels, llm.visionModel);
    $('llmKey').placeholder = keyPlaceholder(view.llm);
    const features = view.features || {};
    for (const [id, key] of Object.entries(FEATURES)) $(id).checked = features[key] !== false;
    const server = view.server || {};
    $('srvUrl').value = str(server.url);
    $('srvCode').value = str(server.registrationCode);
    renderAccount(server);
    renderLlmMode(llm.mode ? str(llm.mode) : 'server');
    renderVerbosity(str(view.verbosity));
    setVoiceChoice(str(view.voice));
    if (typeof view.rate === 'number') {
      $('rngRate').value = String(view.rate);
      showRate(view.rate);
    }
    if (typeof view.volume === 'number') {
      $('rngVol').value = String(view.volume);
      showVol(view.volume);
    }
    syncMute(view.muted);
    paintHome();
  }

  // ---- diagnostics ----------------------------------------------------------

  function kv(list, name, value, ok) {
    const dd = el('dd', ok ? 'ok' : '', str(value) || '—');
    dd.title = dd.textContent;
    list.append(el('dt', '', name), dd);
  }

  // Tokens of pretty-printed JSON: a string (a key when a colon follows), a
  // number, or a literal. Everything else stays plain text.
  const JSON_TOKEN = /("(?:\\.|[^"\\])*")(\s*:)?|(-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?)|\b(true|false|null)\b/g;

  // Keys sorted at every level, so refreshes never reorder the view.
  function sortedKeys(v) {
    if (Array.isArray(v)) return v.map(sortedKeys);
    if (!v || typeof v !== 'object') return v;
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = sortedKeys(v[k]);
    return out;
  }

  function renderJson(node, value) {
    const text = JSON.stringify(sortedKeys(value), null, 2) ?? 'null';
    const parts = [];
    let last = 0;
    for (const m of text.matchAll(JSON_TOKEN)) {
      if (m.index > last) parts.push(document.createTextNode(text.slice(last, m.index)));
      if (m[1] !== undefined) {
        parts.push(el('span', m[2] !== undefined ? 'j-key' : 'j-str', m[1]));
        if (m[2] !== undefined) parts.push(document.createTextNode(m[2]));
      } else if (m[3] !== undefined) {
        parts.push(el('span', 'j-num', m[3]));
      } else {
        parts.push(el('span', 'j-lit', m[4]));
      }
      last = m.index + m[0].length;
    }
    if (last < text.length) parts.push(document.createTextNode(text.slice(last)));
    node.replaceChildren(...parts);
  }

  function baseName(p) {
    const t = str(p);
    return t.slice(Math.max(t.lastIndexOf('/'), t.lastIndexOf('\\')) + 1);
  }

  function renderDiag(d) {
    if (!d || typeof d !== 'object') return;
    const cpu = Number(d.cpu) || 0;
    const mem = Number(d.memMB) || 0;
    $('dgCpu').textContent = `${str(d.cpu)}%`;
    $('dgCpuBar').style.width = `${Math.min(100, cpu)}%`;
    $('dgMem').textContent = `${str(d.memMB)} MB`;
    $('dgMemBar').style.width = `${Math.min(100, Math.round(mem / 8))}%`;

    const state = d.state || {};
    const game = state.game;
    const srv = d.server || {};
    const hs = d.hs || {};
    const list = $('dgAdapter');
    list.replaceChildren();
    kv(list, '游戏识别', state.detection || '—', state.detection === '已开启');
    if (game) kv(list, '当前游戏', `${str(game.name)}（${str(game.kind)}）`, true);
    else if (isReplay(lastStatus)) kv(list, '当前游戏', str(lastStatus.title), true);
    else kv(list, '当前游戏', '没有', false);
    let srvText = '未设置';
    if (srv.configured) {
      srvText = str(srv.url);
      if (srv.ok === false) srvText += ' · ' + (str(srv.error) || '连不上');
      // Reached, but the last request was refused (a login is missing, the quota is used up).
      else if (srv.ok === true) srvText += str(srv.error) ? ` · 已连接（${str(srv.error)}）` : ' · 已连接';
    }
    kv(list, '服务器', srvText, srv.ok === true && !str(srv.error));
    const packs = d.packs && Array.isArray(d.packs.packs) ? d.packs.packs : null;
    kv(list, '适配包', packs ? packs.map((p) => `${str(p.name)} ${str(p.version)}`).join('、') : '—', true);
    kv(list, '炉石数据源', 'Power.log（只读）', false);
    kv(list, '安装目录', hs.installDir || '未找到', !!hs.installDir);
    const logOn = !!(hs.logConfig && hs.logConfig.ok);
    kv(list, '官方日志', logOn ? '已开启' : '未开启', logOn);
    kv(list, '正在读取', hs.latestLog ? baseName(hs.latestLog) : '还没有 Power.log', false);
    const cards = Number(d.cards) || 0;
    kv(list, '卡牌数据', cards > 0 ? `${cards} 张` : '—', cards > 0);
    setNeuralStatus(d.neuralStatus, d.neuralReason);
    if (neuralStatus !== null) kv(list, '语音', neuralLabel(), neuralStatus === 'ready');
    else kv(list, '语音', d.neural === true ? '本地神经语音' : '系统语音（兜底）', d.neural === true);
    // Set up but not usable now (own server: no login, or down): say why.
    let llmText = '未配置';
    if (d.llmReady === true) llmText = str(d.llmModel);
    else if (str(d.llmIssue)) llmText = `${str(d.llmModel)} · ${str(d.llmIssue)}`;
    kv(list, '大模型', llmText, d.llmReady === true);

    let shown = { status: '等待游戏' };
    if (state.state != null) shown = state.state;
    else if (game != null) shown = game;
    renderJson($('dgJson'), shown);
  }

  function refreshDiag() {
    return cv.invoke('diag:get').then(renderDiag, () => {});
  }

  function appendLog(line) {
    const text = str(line);
    let time = '';
    let msg = text;
    const close = text.indexOf(']');
    if (text.startsWith('[') && close > 0) {
      time = text.slice(1, close);
      msg = text.slice(close + 1).trimStart();
    }
    const list = $('log');
    const row = el('div', 'log');
    row.append(el('span', 'l-time', time), el('span', 'l-msg', msg));
    list.append(row);
    while (list.children.length > LOG_MAX) list.firstElementChild.remove();
    list.scrollTop = list.scrollHeight;
  }

  // ---- start ----------------------------------------------------------------

  // 1. frame and navigation
  for (const b of document.querySelectorAll('.nav-btn')) b.addEventListener('click', () => showPage(b.dataset.page));
  $('winMin').addEventListener('click', () => cv.send('win:min'));
  $('winClose').addEventListener('click', () => cv.send('win:close'));
  $('hmAllHistory').addEventListener('click', () => showPage('history'));
  $('hmOverlay').addEventListener('click', () => cv.send('overlay:hide'));
  cv.on('goto', (name) => showPage(name));
  if (location.hash.length > 1) {
    // The shell percent-encodes the page name in the address.
    let name = location.hash.slice(1);
    try { name = decodeURIComponent(name); } catch (e) { /* keep it as written */ }
    showPage(name);
  }

  // 2. Hearthstone box, feature switches, language model, packs, account, server, session
  $('btnPickDir').addEventListener('click', () => {
    cv.invoke('hs:pick-dir').then((st) => {
      renderHs(st);
      loadLogs();
    }, () => {});
  });
  $('btnEnableLog').addEventListener('click', () => {
    cv.invoke('hs:enable-log').then((st) => {
      renderHs(st);
      const lc = (st && st.logConfig) || {};
      if (lc.ok) setSpacer($('hsLog'), '已开启，重启炉石后生效' + (lc.file ? '：' + str(lc.file) : ''), true);
    }, () => {});
  });
  for (const [id, key] of Object.entries(FEATURES)) {
    $(id).addEventListener('change', (ev) => {
      save({ features: { [key]: ev.target.checked } }).catch(() => {});
    });
  }
  $('llmProvider').addEventListener('change', fillProvider);
  $('llmModel').addEventListener('change', () => toggleCustomModel($('llmModel'), $('llmModelCustom')));
  $('llmVision').addEventListener('change', () => toggleCustomModel($('llmVision'), $('llmVisionCustom')));
  for (const b of $('segLlmMode').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      renderLlmMode(b.dataset.v);
      save({ llm: { mode: b.dataset.v } }).catch(() => {});
    });
  }
  $('btnLlmSave').addEventListener('click', () => {
    saveLlm().then(() => llmResult('已保存', 'ok'), () => {});
  });
  // Both tests write the same result line: one at a time.
  const LLM_TESTS = ['btnLlmTest', 'btnLlmVision'];
  $('btnLlmTest').addEventListener('click', () => whileBusy(LLM_TESTS, () => test(false)));
  $('btnLlmVision').addEventListener('click', () => whileBusy(LLM_TESTS, () => test(true)));
  cv.on('packs', renderPacks);
  // One account call at a time: a server that never answers would otherwise
  // collect a request per click.
  const ACCOUNT = ['btnLogin', 'btnRegister', 'btnLogout'];
  $('btnLogin').addEventListener('click', () => whileBusy(ACCOUNT, () => account('login')));
  $('btnRegister').addEventListener('click', () => whileBusy(ACCOUNT, () => account('register')));
  $('btnLogout').addEventListener('click', () =>
    whileBusy(ACCOUNT, () =>
      cv.invoke('auth:logout').then(
        (view) => {
          render(view);
          acctResult('已退出', 'ok');
        },
        (e) => acctResult('✗ ' + errText(e), 'bad'),
      ),
    ),
  );
  $('btnSrvSave').addEventListener('click', () => whileBusy(['btnSrvSave'], testServer));
  async function testServer() {
    try {
      await save(serverPatch());
    } catch {
      return;
    }
    srvResult('正在连接…');
    let r;
    try {
      r = (await cv.invoke('server:test')) || {};
    } catch {
      return;
    }
    if (r.ok !== true) {
      srvResult('✗ ' + str(r.error), 'bad');
      return;
    }
    const llm = (r.info && r.info.llm) || {};
    const names = Array.isArray(llm.providers) ? llm.providers.map(str) : [];
    const llmText = llm.enabled ? `大模型可用（${names.join('、')}）` : '服务器没配大模型';
    const q = r.quota || {};
    const used = q.requests == null ? 0 : q.requests;
    const limit = q.requestsLimit ? q.requestsLimit : '-';
    srvResult(`✓ 已连接 · ${llmText} · 今天已用 ${str(used)}/${str(limit)} 次`, 'ok');
    renderPacks(r.packs);
  }
  $('btnSrvSync').addEventListener('click', () => {
    srvResult('正在同步…');
    cv.invoke('server:sync').then((st) => {
      if (st && typeof st === 'object' && st.syncing) {
        syncWaiting = true;
        srvResult('同步中…');
        renderPacks(st);
        // Its end may have been announced before this answer came.
        refreshServer();
        return;
      }
      renderPacks(st);
      if (st && !st.error) srvResult('✓ 适配包已是最新', 'ok');
    }, () => {});
  });
  $('btnSrvRetrust').addEventListener('click', async () => {
    // The shell's confirm may answer with a promise.
    if (!(await window.confirm(RETRUST_QUESTION))) return;
    cv.invoke('server:retrust').then((st) => {
      renderPacks(st);
      if (st && !st.error) srvResult('✓ 已重新信任服务器', 'ok');
    }, () => {});
  });
  cv.on('session', (sess) => renderSession(sess));
  cv.invoke('game:current').then(renderCurrentGame, () => {});

  // 3. verbosity, voice, rate, volume, mute, preview
  for (const b of document.querySelectorAll('[data-setting="verbosity"] button')) {
    b.addEventListener('click', () => {
      renderVerbosity(b.dataset.v);
      save({ verbosity: b.dataset.v }).catch(() => {});
    });
  }
  $('selVoice').addEventListener('change', () => {
    save({ voice: $('selVoice').value }).then(paintHome, () => {});
  });
  const saveRate = debounce((v) => save({ rate: v }).catch(() => {}));
  const saveVol = debounce((v) => save({ volume: v }).catch(() => {}));
  $('rngRate').addEventListener('input', () => {
    showRate($('rngRate').value);
    saveRate(Number($('rngRate').value));
  });
  $('btnNaturalRate').addEventListener('click', () => {
    $('rngRate').value = '1';
    showRate(1);
    saveRate(1);
  });
  $('rngVol').addEventListener('input', () => {
    showVol($('rngVol').value);
    saveVol(Number($('rngVol').value));
  });
  $('chkMuted').addEventListener('change', () => {
    save({ muted: $('chkMuted').checked }).catch(() => {});
  });
  $('hmMute').addEventListener('click', () => {
    save({ muted: !$('chkMuted').checked }).catch(() => {});
  });
  $('btnPreview').addEventListener('click', async () => {
    const btn = $('btnPreview');
    btn.disabled = true;
    try {
      const url = await cv.invoke('tts:synth', PREVIEW_TEXT, { voice: $('selVoice').value, rate: Number($('rngRate').value) });
      const audio = $('previewAudio');
      audio.src = str(url);
      audio.volume = Number($('rngVol').value);
      await audio.play();
    } catch (e) {
      window.alert('试听失败：' + errText(e));
    } finally {
      btn.disabled = false;
    }
  });
  cv.invoke('tts:voices').then(fillVoices, () => {
    const o = new Option('系统语音不可用', '');
    $('selVoice').replaceChildren(o);
    paintHome();
  });

  // 4. replay
  $('selLog').addEventListener('change', () => {
    const v = $('selLog').value;
    if (!v) return;
    replayChosen = true;
    loadGames(v);
  });
  $('btnPickLog').addEventListener('click', () => {
    cv.invoke('replay:pick-file').then((p) => {
      if (typeof p !== 'string' || !p) return;
      const sel = $('selLog');
      if (!pickedLogs.includes(p)) pickedLogs.unshift(p);
      sel.prepend(new Option(p, p));
      sel.selectedIndex = 0;
      replayChosen = true;
      loadGames(p);
    }, () => {});
  });
  $('btnReplay').addEventListener('click', () => {
    if (!replay.file || replay.index < 0) return;
    cv.invoke('replay:start', { file: replay.file, index: replay.index, speed: Number($('selSpeed').value) }).catch(() => {});
  });
  $('btnReplayStop').addEventListener('click', () => {
    cv.invoke('replay:stop').catch(() => {});
  });
  $('selSpeed').addEventListener('change', () => {
    cv.invoke('replay:speed', Number($('selSpeed').value)).catch(() => {});
  });

  // 5. run log and diagnostics
  cv.on('log', appendLog);
  cv.invoke('log:get').then((lines) => {
    for (const l of Array.isArray(lines) ? lines : []) appendLog(l);
  }, () => {});
  // The answer goes beside the button: the run log's end is out of sight.
  $('dgExport').addEventListener('click', () =>
    whileBusy(['dgExport'], () => {
      showResult($('dgExportResult'), '');
      return cv.invoke('log:export').then(
        (r) => {
          if (r && r.ok === true) showResult($('dgExportResult'), '已导出到 ' + str(r.file), 'ok');
        },
        (e) => showResult($('dgExportResult'), '导出失败：' + errText(e), 'bad'),
      );
    }),
  );
  setInterval(() => {
    if (diagVisible()) refreshDiag();
  }, DIAG_MS);

  // 6. status and busy
  cv.on('status', (st) => {
    renderStatus(st);
    rereadHs();
  });
  cv.invoke('status:get').then((st) => {
    renderStatus(st);
    takeRunTips(st);
  }, () => {});
  cv.on('busy', (b) => {
    busy = Boolean(b);
    paintState();
    paintHome();
  });

  // 7. history
  for (const b of $('hsFilters').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      histFilter = b.dataset.f;
      for (const o of $('hsFilters').querySelectorAll('button')) o.classList.toggle('active', o === b);
      renderHistory();
    });
  }
  cv.on('speak', onTip);

  // 8. settings, then the Hearthstone, server and log lists
  cv.on('settings', (view) => {
    mergeView(view);
    if (!s) return;
    renderVerbosity(str(s.verbosity));
    syncMute(s.muted);
    renderLlmMode(llmMode);
  });
  cv.invoke('settings:get').then(render, () => {});
  refreshHs();
  refreshServer();
  loadLogs();
})();
