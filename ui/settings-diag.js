// Settings window, diagnostics sub-page: resources, the adapter and data
// source rows, the game state as JSON, and the run log with its export.
(window.cvSettingsPages = window.cvSettingsPages || []).push((page) => {
  'use strict';
  const { cv, $, state, str, errText, el, showResult, whileBusy } = page;

  const LOG_MAX = 300;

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

    const snap = d.state || {};
    const game = snap.game;
    const srv = d.server || {};
    const hs = d.hs || {};
    const list = $('dgAdapter');
    list.replaceChildren();
    kv(list, '游戏识别', snap.detection || '—', snap.detection === '已开启');
    if (game) kv(list, '当前游戏', `${str(game.name)}（${str(game.kind)}）`, true);
    else if (page.isReplay(state.lastStatus)) kv(list, '当前游戏', str(state.lastStatus.title), true);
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
    page.setNeuralStatus(d.neuralStatus, d.neuralReason);
    if (state.neuralStatus !== null) kv(list, '语音', page.neuralLabel(), state.neuralStatus === 'ready');
    else kv(list, '语音', d.neural === true ? '本地神经语音' : '系统语音（兜底）', d.neural === true);
    // Set up but not usable now (own server: no login, or down): say why.
    let llmText = '未配置';
    if (d.llmReady === true) llmText = str(d.llmModel);
    else if (str(d.llmIssue)) llmText = `${str(d.llmModel)} · ${str(d.llmIssue)}`;
    kv(list, '大模型', llmText, d.llmReady === true);

    let shown = { status: '等待游戏' };
    if (snap.state != null) shown = snap.state;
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

  Object.assign(page, { refreshDiag, appendLog });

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
});
