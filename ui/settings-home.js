// Settings window, home sub-page: the status card, the source chips, the
// pipeline, this game's counts and the notice about the stored settings.
(window.cvSettingsPages = window.cvSettingsPages || []).push((page) => {
  'use strict';
  const { cv, $, state, str, el } = page;

  function isHsPlay(st) {
    return st.live === true && (st.title === '酒馆战棋' || st.title === '炉石传说');
  }

  function renderStatus(st) {
    if (!st || typeof st !== 'object') return;
    const wasReplay = page.isReplay(state.lastStatus);
    // A game that ends has just been stored: list it.
    const ended = state.lastStatus.live === true && st.live !== true;
    state.lastStatus = st;
    if (ended) page.loadLogs();
    if (wasReplay || page.isReplay(st)) page.drawNowPlaying();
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
    let shown = 'idle';
    if (Date.now() < state.speakingUntil) shown = 'speaking';
    else if (state.busy) shown = 'thinking';
    else if (state.lastStatus.live === true) shown = 'watching';
    $('statusCard').dataset.state = shown;
  }

  function setPipe(id, pipeState, detail) {
    const node = $(id);
    node.className = 'pipe' + (pipeState ? ' ' + pipeState : '');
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
    const { s, lastHs, lastStatus, neuralStatus, busy } = state;
    const hsBound = !!(lastHs && lastHs.installDir);
    const logOn = !!(lastHs && lastHs.logConfig && lastHs.logConfig.ok);
    const neural = !s || str(s.voice).startsWith('neural');
    // Chosen but not ready: the system voice speaks, and the chip says why.
    const neuralOn = neural && (neuralStatus === null || neuralStatus === 'ready');
    const live = lastStatus.live === true;
    const title = str(lastStatus.title);
    const replaying = page.isReplay(lastStatus);
    const bg = title === '酒馆战棋' || replaying;
    const speaking = Date.now() < state.speakingUntil;
    const voiceName = selectedVoiceLabel() || '语音就绪';

    const chips = $('hmSources');
    chips.replaceChildren(
      el('span', hsBound ? 'src' : 'src off', hsBound ? 'Hearthstone.exe 已绑定' : '未找到炉石'),
      replaying
        ? el('span', 'src', '历史日志回放中')
        : el('span', logOn ? 'src' : 'src off', logOn ? (live ? 'Power.log 实时解析' : 'Power.log 已开启') : 'Power.log 未开启'),
      el('span', 'src', '本地规则'),
      el('span', neuralOn ? 'src' : 'src off', neuralOn ? '本地神经语音' : neural ? page.neuralLabel() : '系统语音'),
    );

    if (replaying) setPipe('pipeLog', 'done', '正在读取历史日志');
    else setPipe('pipeLog', logOn ? 'done' : '', logOn ? 'Power.log 已连接' : '还没开启官方日志');
    setPipe('pipeParse', live ? 'done' : logOn ? 'active' : '', live ? (bg ? '酒馆战棋' : '炉石对局') : '等待进入对局');
    setPipe('pipeState', live ? 'done' : '', live ? str(lastStatus.text) || '对局中' : '—');
    setPipe('pipeMoment', live ? 'active' : '', live ? '本地规则监听中' : '—');
    setPipe('pipeDecide', busy ? 'active' : live ? 'done' : '', busy ? '大模型思考中' : live ? '本地规则' : '—');
    setPipe('pipeVoice', speaking ? 'active' : live ? 'done' : '', speaking ? '正在播报' : voiceName);

    const history = page.history;
    if (live && !state.wasLive) state.gameStart = history.length;
    state.wasLive = live;
    const game = history.slice(state.gameStart);
    $('uTips').textContent = String(game.length);
    $('uSpoken').textContent = String(game.filter((t) => t.speak === true).length);
    $('uSkip').textContent = String(game.filter((t) => t.speak !== true).length);
    $('uAi').textContent = String(game.filter((t) => t.source === 'ai').length);
  }

  // One line on the home page while the stored settings are not the ones in
  // effect (a corrupt file set aside, or one that cannot be read). Only the
  // full view of settings:get carries it; later views leave it as it is.
  function showNotice(msg) {
    let line = $('hmNotice');
    if (!msg) {
      if (line) line.hidden = true;
      return;
    }
    if (!line) {
      line = document.createElement('p');
      line.id = 'hmNotice';
      line.className = 'note';
      line.setAttribute('role', 'status');
      line.style.color = '#ffb547';
      line.style.margin = '10px 0 0';
      $('statusCard').after(line);
    }
    line.textContent = msg;
    line.hidden = false;
  }

  Object.assign(page, { renderStatus, paintState, paintHome, showNotice });

  $('hmAllHistory').addEventListener('click', () => page.showPage('history'));
  $('hmOverlay').addEventListener('click', () => cv.send('overlay:hide'));
});
