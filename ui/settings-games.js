// Settings window, games sub-page: the game recognised now, the Hearthstone
// box with its switches, the packs, and the replay of a stored log.
(window.cvSettingsPages = window.cvSettingsPages || []).push((page) => {
  'use strict';
  const { cv, $, state, TIER, own, str, errText, el, emptyRow, save, srvResult } = page;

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

  function setSpacer(node, text, ok) {
    node.textContent = str(text);
    node.title = node.textContent; // long paths are cut with an ellipsis
    node.className = 'spacer ' + (ok ? 'ok' : 'bad');
  }

  function renderHs(st) {
    if (!st || typeof st !== 'object') return;
    state.lastHs = st;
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
    page.paintHome();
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
    const dir = state.lastHs && state.lastHs.installDir;
    const latest = state.lastHs && state.lastHs.latestLog;
    hsReading = refreshHs().then(() => {
      hsReading = null;
      // A new install has its own logs to replay; a new log file its own games.
      if ((state.lastHs && state.lastHs.installDir) !== dir || (state.lastHs && state.lastHs.latestLog) !== latest) loadLogs();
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
    if (page.isReplay(state.lastStatus)) {
      $('nowGame').textContent = str(state.lastStatus.title);
      mode.hidden = false;
      mode.textContent = str(state.lastStatus.badge) ? '回放 · ' + str(state.lastStatus.badge) : '回放';
      $('nowDetail').textContent = str(state.lastStatus.text) || '正在回放历史日志';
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
    // Only the general mode watches the screen, and pauses with the game in the back.
    const generic = !sess.pack || sess.kind === 'generic';
    $('nowDetail').textContent = sess.foreground ? '在前台' : generic ? '在后台（通用模式暂停观察）' : '在后台';
  }

  function renderCurrentGame(cur) {
    if (!cur || typeof cur !== 'object') return;
    $('detState').textContent = cur.detection ? '游戏识别' + str(cur.detection) : '—';
    const g = cur.game;
    if (!g) return;
    // A pack's game reads as its session does: the pack's name and tier, not a bare code.
    if (g.pack && typeof g.pack === 'object') renderSession({ name: g.name, foreground: g.foreground, pack: g.pack });
    else renderSession({ name: g.name, foreground: g.foreground }, g.kind);
  }

  // A sync click that found a run under way (another click's, the periodic
  // one) waits for that run (state.syncWaiting): the first state showing it
  // ended gives the result.
  // asked: the user pressed for this state. A run nobody asked for, against
  // the shipped address the user never set up, is no news (诊断 still tells).
  function renderPacks(st, asked) {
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
    const news = asked || state.syncWaiting || st.serverSetUp !== false;
    if (st.error && !st.syncing && news) srvResult('✗ ' + str(st.error), 'bad');
    if (state.syncWaiting && !st.syncing) {
      state.syncWaiting = false;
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

  // Shows a log the user chose: listed once, however often it is chosen.
  function showLog(file) {
    const sel = $('selLog');
    if (!pickedLogs.includes(file)) pickedLogs.unshift(file);
    if (![...sel.options].some((o) => o.value === file)) sel.prepend(new Option(file, file));
    sel.value = file;
    replayChosen = true;
    loadGames(file);
  }

  // The last choice is kept in the settings, so that a window opened again
  // shows it; only the first full view restores it.
  let replayRestored = false;
  function restoreReplay(choice) {
    if (replayRestored || !choice || typeof choice !== 'object') return;
    replayRestored = true;
    const speed = String(choice.speed);
    if ([...$('selSpeed').options].some((o) => o.value === speed)) $('selSpeed').value = speed;
    const file = str(choice.file);
    if (file && !replayChosen) showLog(file);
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

  function showFeatures(features) {
    for (const [id, key] of Object.entries(FEATURES)) $(id).checked = features[key] !== false;
  }

  Object.assign(page, {
    renderHs, refreshHs, rereadHs, renderSession, drawNowPlaying, renderCurrentGame, renderPacks, refreshServer,
    loadLogs, showFeatures, restoreReplay,
  });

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

  $('selLog').addEventListener('change', () => {
    const v = $('selLog').value;
    if (!v) return;
    replayChosen = true;
    loadGames(v);
    save({ replay: { file: v } }).catch(() => {});
  });
  $('btnPickLog').addEventListener('click', () => {
    cv.invoke('replay:pick-file').then((p) => {
      if (typeof p !== 'string' || !p) return;
      showLog(p);
      save({ replay: { file: p } }).catch(() => {});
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
    const speed = Number($('selSpeed').value);
    cv.invoke('replay:speed', speed).catch(() => {});
    save({ replay: { speed } }).catch(() => {});
  });
});
