// Settings window, settings sub-page: voices, rate, volume and mute, the
// verbosity, the account, the server and the language model.
(window.cvSettingsPages = window.cvSettingsPages || []).push((page) => {
  'use strict';
  const { cv, $, state, own, str, errText, save, mergeView, debounce, showResult, srvResult, whileBusy } = page;

  let providers = {};
  const acctResult = (text, verdict) => showResult($('acctResult'), text, verdict);
  const llmResult = (text, verdict) => showResult($('llmResult'), text, verdict);

  const VERBOSITY_HINT = {
    detailed: '全部播报，并附带理由（如下个对手信息、估算依据）。',
    standard: '播报紧急、建议和普通提示；对手信息等只记录在浮窗里。',
    quiet: '只播报紧急提示、关键建议和你主动提问的回答。',
  };

  // The neural voice's status as the back end reports it, one text for every
  // page; unknown (null) until the voice list or the diagnostics tell.
  const NEURAL_STATE = { idle: '准备中', loading: '准备中', downloading: '下载中', failed: '不可用', ready: '就绪' };
  const VOICE_POLL_MS = 3000;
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
  const LOGIN_UNREADABLE = '已保存的登录现在读不出来（系统钥匙环没有解锁或没有应答）：解锁钥匙环后重启 Corvenna，或者重新登录';
  const PREVIEW_TEXT = '注意血线！下个对手最多能打你十二点，这回合优先补战力。';
  const RETRUST_QUESTION = '服务器的签名钥匙变了。只有确认服务器是你自己的、确实换过钥匙时才继续。继续吗？';

  function renderVerbosity(v) {
    for (const b of document.querySelectorAll('[data-setting="verbosity"] button')) {
      b.classList.toggle('active', b.dataset.v === v);
    }
    const hint = own(VERBOSITY_HINT, v) ? VERBOSITY_HINT[v] : '';
    $('hmVerbosityHint').textContent = hint;
    $('verbosityHint').textContent = hint;
  }

  function keyPlaceholder(llm) {
    if (!llm || llm.hasKey !== true) return '粘贴 API Key';
    if (llm.keyUnreadable === true) return '已保存的 Key 现在读不出来，请重新粘贴';
    return llm.keyVolatile === true ? '已填写（系统加密不可用，只在本次运行有效）' : '已保存（留空表示不修改）';
  }

  // System voices come with English names and language codes; the list is
  // read by Chinese users, and every other text calls the fallback 慧慧.
  const VOICE_NAME = { Huihui: '慧慧', Kangkang: '康康', Yaoyao: '瑶瑶', Tracy: '翠茜', Danny: '丹尼', Hanhan: '涵涵', Yating: '雅婷', Zhiwei: '志玮' };
  const LANG_NAME = {
    zh: '普通话', 'zh-cn': '普通话', 'zh-sg': '普通话', cmn: '普通话', 'zh-cmn': '普通话', 'cmn-latn-pinyin': '普通话',
    yue: '粤语', 'zh-yue': '粤语', 'zh-hk': '粤语', 'yue-latn-jyutping': '粤语', 'zh-tw': '台湾国语', hak: '客家话', 'zh-hak': '客家话',
  };
  function systemVoiceName(name) {
    const bare = name.replace(/ Desktop$/, '');
    const known = Object.keys(VOICE_NAME).find((n) => n.toLowerCase() === bare.toLowerCase());
    return known ? VOICE_NAME[known] : bare;
  }
  function langName(code) {
    const c = str(code).toLowerCase();
    return own(LANG_NAME, c) ? LANG_NAME[c] : str(code);
  }

  // The card hidden (by this button, Alt+H or the tray) offers to show it.
  function syncOverlay(overlay) {
    $('hmOverlay').textContent = overlay && overlay.hidden === true ? '显示浮窗' : '隐藏浮窗';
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

  async function test(vision) {
    try {
      await saveLlm();
    } catch (e) {
      llmResult('✗ ' + errText(e), 'bad'); // the save failed: no test
      return;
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
    const llm = (state.s && state.s.llm) || {};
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
    $('acctKept').textContent =
      inn && server.loginVolatile === true ? '登录状态只在这次运行里有效（没有可用的系统钥匙环），重启后要重新登录' : '登录状态保存在这台电脑上';
    // A saved login the keyring does not open now is not "never logged in".
    const locked = !inn && !!server && server.loginUnreadable === true;
    if (locked) {
      if (!$('acctUser').value) $('acctUser').value = str(server.username);
      acctResult(LOGIN_UNREADABLE, 'bad');
    } else if ($('acctResult').textContent === LOGIN_UNREADABLE) {
      acctResult('');
    }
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
      return;
    }
    // A failed connection said above ("✗ 请先登录账号") is stale now: try again.
    if ($('srvResult').classList.contains('bad')) whileBusy(['btnSrvSave'], testServer);
  }

  function setVoiceChoice(id) {
    const sel = $('selVoice');
    if ([...sel.options].some((o) => o.value === id)) sel.value = id;
  }

  // Failed holds for the run: say why rather than only that.
  function neuralStateText() {
    return state.neuralStatus === 'failed' && neuralReason ? neuralReason : NEURAL_STATE[state.neuralStatus];
  }

  function neuralLabel() {
    if (state.neuralStatus === 'ready') return '本地神经语音';
    // A reason that names the neural voice itself is not prefixed with it again.
    const why = neuralStateText();
    return why.includes('神经语音') ? `系统语音（${why}）` : `系统语音（神经语音${why}）`;
  }

  // From the diagnostics: a change relabels the voice list and the home page.
  function setNeuralStatus(st, reason) {
    if (!own(NEURAL_STATE, st) || (st === state.neuralStatus && str(reason) === neuralReason)) return;
    state.neuralStatus = st;
    neuralReason = str(reason);
    if (lastVoices) drawVoices(lastVoices);
    page.paintHome();
  }

  // A refused look tells nothing new: the download goes on, so does the polling.
  function refreshVoices() {
    return cv.invoke('tts:voices').then(fillVoices, pollVoices);
  }

  function fillVoices(list) {
    lastVoices = Array.isArray(list) ? list : [];
    const neural = lastVoices.find((v) => v && typeof v === 'object' && v.engine === 'neural' && own(NEURAL_STATE, v.status));
    if (neural) {
      state.neuralStatus = neural.status;
      neuralReason = str(neural.reason);
    }
    drawVoices(lastVoices);
    if (neural) pollVoices();
  }

  // Ready and failed hold for the run; until then follow the download.
  function pollVoices() {
    if (state.neuralStatus === null || state.neuralStatus === 'ready' || state.neuralStatus === 'failed' || voicePoll) return;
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
        label = systemVoiceName(label);
        const gender = v.gender === 'Female' ? '女声' : v.gender === 'Male' ? '男声' : '';
        // A voice named after its language says it once.
        const lang = langName(v.lang);
        const parts = [lang === label ? '' : lang || '系统', gender].filter(Boolean);
        if (parts.length) label += `（${parts.join(' · ')}）`;
      } else if (v.engine === 'neural' && state.neuralStatus !== null) {
        if (state.neuralStatus === 'failed') label += `（${neuralStateText()}，改用慧慧）`;
        else if (state.neuralStatus !== 'ready') label += `（${NEURAL_STATE[state.neuralStatus]}，先用慧慧）`;
      } else if (v.engine === 'neural' && v.ready === false) {
        label += '（下载中，先用慧慧）';
      }
      groups.get(g).append(new Option(label, str(v.id) || str(v.name)));
    }
    sel.replaceChildren(...groups.values());
    const ids = [...sel.options].map((o) => o.value);
    if (state.s && ids.includes(str(state.s.voice))) sel.value = str(state.s.voice);
    else if (ids.includes(remembered)) sel.value = remembered;
    page.paintHome();
  }

  function showRate(v) {
    $('rateVal').textContent = Number(v).toFixed(2) + '×';
  }
  function showVol(v) {
    $('volVal').textContent = Math.round(Number(v) * 100) + '%';
  }

  function render(view) {
    if (!view || typeof view !== 'object') return;
    if (own(view, 'notice')) page.showNotice(str(view.notice));
    const s = Object.assign({}, view);
    if (view.providers && typeof view.providers === 'object') providers = view.providers;
    delete s.providers;
    state.s = s;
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
    page.showFeatures(view.features || {});
    page.restoreReplay(view.replay);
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
    syncOverlay(view.overlay);
    page.paintHome();
  }

  // A new settings view from elsewhere (the card's mute, another window).
  function onSettings(view) {
    mergeView(view);
    if (!state.s) return;
    renderVerbosity(str(state.s.verbosity));
    syncMute(state.s.muted);
    syncOverlay(state.s.overlay);
    renderLlmMode(llmMode);
    // The back end may end a login by itself (the server refused it).
    renderAccount(state.s.server);
  }

  function voicesFailed() {
    const o = new Option('系统语音不可用', '');
    $('selVoice').replaceChildren(o);
    page.paintHome();
  }

  Object.assign(page, { render, onSettings, fillVoices, voicesFailed, neuralLabel, setNeuralStatus });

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
    saveLlm().then(() => llmResult('已保存', 'ok'), (e) => llmResult('✗ ' + errText(e), 'bad'));
  });
  // Both tests write the same result line: one at a time.
  const LLM_TESTS = ['btnLlmTest', 'btnLlmVision'];
  $('btnLlmTest').addEventListener('click', () => whileBusy(LLM_TESTS, () => test(false)));
  $('btnLlmVision').addEventListener('click', () => whileBusy(LLM_TESTS, () => test(true)));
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
  // A result line speaks of the address it was got for, not of one typed since.
  $('srvUrl').addEventListener('input', () => srvResult(''));
  $('llmBaseURL').addEventListener('input', () => llmResult(''));
  async function testServer() {
    try {
      await save(serverPatch());
    } catch (e) {
      srvResult('✗ ' + errText(e), 'bad');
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
    page.renderPacks(r.packs, true);
  }
  $('btnSrvSync').addEventListener('click', () => {
    srvResult('正在同步…');
    cv.invoke('server:sync').then((st) => {
      if (st && typeof st === 'object' && st.syncing) {
        state.syncWaiting = true;
        srvResult('同步中…');
        page.renderPacks(st);
        // Its end may have been announced before this answer came.
        page.refreshServer();
        return;
      }
      page.renderPacks(st, true);
      if (st && !st.error) srvResult('✓ 适配包已是最新', 'ok');
    }, () => {});
  });
  $('btnSrvRetrust').addEventListener('click', async () => {
    // The shell's confirm may answer with a promise.
    if (!(await window.confirm(RETRUST_QUESTION))) return;
    cv.invoke('server:retrust').then((st) => {
      page.renderPacks(st, true);
      if (st && !st.error) srvResult('✓ 已重新信任服务器', 'ok');
    }, () => {});
  });

  // verbosity, voice, rate, volume, mute, preview
  for (const b of document.querySelectorAll('[data-setting="verbosity"] button')) {
    b.addEventListener('click', () => {
      renderVerbosity(b.dataset.v);
      save({ verbosity: b.dataset.v }).catch(() => {});
    });
  }
  $('selVoice').addEventListener('change', () => {
    save({ voice: $('selVoice').value }).then(page.paintHome, () => {});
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
});
