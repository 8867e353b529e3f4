// Settings window, history sub-page: the run's tips with their filters, the
// home page's last three, and the speaking time a spoken tip starts.
(window.cvSettingsPages = window.cvSettingsPages || []).push((page) => {
  'use strict';
  const { $, state, own, str, el, emptyRow, localTime } = page;

  const history = [];
  let histFilter = 'all';
  const HISTORY_MAX = 200;
  const SPEAKING_MS = 4000;
  const CHIP = {
    P0: { cls: 'p0', label: '紧急' },
    P1: { cls: 'p1', label: '建议' },
    P2: { cls: 'p2', label: '提示' },
    P3: { cls: 'p3', label: '复盘' },
    ANSWER: { cls: 'pa', label: '回答' }, // the card's name for it
  };
  const EMPTY_HISTORY = '还没有提示。对局里的播报会记在这里。';

  function chipOf(item) {
    const c = own(CHIP, item.p) ? CHIP[item.p] : CHIP.P2;
    const label = item.source === 'ai' && item.p !== 'ANSWER' ? 'AI ' + c.label : c.label;
    return el('span', 'chip ' + c.cls, label);
  }

  const hasText = (v) => str(v).trim() !== '';

  // A row says what the card's history says: the turn, why a tip was not
  // spoken (the gate's or the card's own reason), the question and the detail.
  function tipItem(item) {
    const row = el('div', item.speak === true ? 'h-item' : 'h-item skipped');
    const meta = el('div', 'h-meta');
    const at = typeof item.at === 'number' ? item.at : Date.now();
    const turn = Number.isInteger(item.turn) && item.turn > 0 ? ' · 第 ' + item.turn + ' 回合' : '';
    const skip = item.speak === true ? '' : ' · ' + (hasText(item.reason) ? str(item.reason) : '只记录');
    meta.append(chipOf(item), el('span', 'h-time', localTime(at) + turn + skip));
    row.append(meta);
    if (hasText(item.q)) row.append(el('div', 'h-q', '你问：' + str(item.q)));
    row.append(el('div', 'h-text', str(item.text)));
    if (hasText(item.detail)) row.append(el('div', 'h-detail', str(item.detail)));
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
    page.paintHome();
  }

  // The tips the back end gave this run before the page loaded come with
  // the status; those heard since are kept, in their places after them.
  function takeRunTips(st) {
    if (!st || !Array.isArray(st.tips)) return;
    const given = st.tips.filter((t) => t && typeof t === 'object' && !Array.isArray(t));
    const heard = new Set(history.map((t) => t.id));
    const merged = given.filter((t) => !heard.has(t.id)).concat(history);
    let start = state.gameStart;
    if (Number.isInteger(st.gameStart) && st.gameStart >= 0) {
      const ids = new Set(given.map((t) => t.id));
      const first = given[st.gameStart];
      if (first) start = merged.findIndex((t) => t.id === first.id);
      else start = merged.reduce((end, t, i) => (ids.has(t.id) ? i + 1 : end), 0);
      // The status that started this game has been seen.
      state.wasLive = st.live === true;
    }
    const over = Math.max(0, merged.length - HISTORY_MAX);
    history.splice(0, history.length, ...merged.slice(over));
    state.gameStart = Math.max(0, start - over);
    renderHistory();
  }

  function onTip(item) {
    if (!item || typeof item !== 'object') return;
    history.push(item);
    if (history.length > HISTORY_MAX) {
      history.shift();
      if (state.gameStart > 0) state.gameStart--;
    }
    if (item.speak === true) {
      state.speakingUntil = Date.now() + SPEAKING_MS;
      page.paintState();
      setTimeout(() => {
        page.paintState();
        page.paintHome(); // the pipeline's "正在播报" ends with the card's
      }, SPEAKING_MS + 100);
    }
    renderHistory();
  }

  // The card dropped a tip it was to say (a fast replay ran past it, a
  // newer tip pushed it out): counted and shown as not heard.
  function onTipSkipped(skip) {
    if (!skip || typeof skip !== 'object' || !hasText(skip.reason)) return;
    const item = history.find((t) => t.id === skip.id);
    if (!item || item.speak !== true) return;
    item.speak = false;
    item.reason = str(skip.reason);
    renderHistory();
  }

  Object.assign(page, { history, takeRunTips, onTip, onTipSkipped });

  for (const b of $('hsFilters').querySelectorAll('button')) {
    b.addEventListener('click', () => {
      histFilter = b.dataset.f;
      for (const o of $('hsFilters').querySelectorAll('button')) o.classList.toggle('active', o === b);
      renderHistory();
    });
  }
});
