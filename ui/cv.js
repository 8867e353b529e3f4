// Page bridge: the only way a page talks to the back end, and dragging of the
// frameless windows by their [data-drag] areas.
(function () {
  'use strict';
  var shell = window.__CV_SHELL__;
  if (!shell || !shell.core || !shell.event) {
    console.error('Corvenna：找不到外壳的页面接口，页面无法连接后端');
    return;
  }

  function toError(e) {
    if (e instanceof Error) return e;
    if (typeof e === 'string') return new Error(e);
    if (e && typeof e === 'object' && typeof e.message === 'string' && e.message !== '') {
      return new Error(e.message);
    }
    var text;
    try { text = typeof e === 'object' ? JSON.stringify(e) : String(e); } catch (_) { text = String(e); }
    return new Error(text);
  }

  function payload(channel, rest) {
    return { channel: String(channel), args: Array.prototype.slice.call(rest, 1) };
  }

  function invoke(channel) {
    var p;
    try { p = shell.core.invoke('cv_invoke', payload(channel, arguments)); }
    catch (e) { return Promise.reject(toError(e)); }
    return Promise.resolve(p).catch(function (e) { throw toError(e); });
  }

  function send(channel) {
    try {
      var p = shell.core.invoke('cv_send', payload(channel, arguments));
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (_) { /* a send has no answer to fail */ }
  }

  function on(channel, handler) {
    var state = { off: false, unlisten: null };
    Promise.resolve(shell.event.listen('cv:' + channel, function (ev) { handler(ev.payload); }))
      .then(function (unlisten) {
        if (state.off) { unlisten(); return; }
        state.unlisten = unlisten;
      })
      .catch(function () {});
    return function () {
      if (state.off) return;
      state.off = true;
      if (state.unlisten) { var u = state.unlisten; state.unlisten = null; u(); }
    };
  }

  var NO_DRAG = 'button, input, select, textarea, a, label, [data-no-drag]';
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0) return;
    var t = e.target;
    if (!(t instanceof Element)) return;
    if (!t.closest('[data-drag]')) return;
    if (t.closest(NO_DRAG)) return;
    e.preventDefault();
    try {
      var w = shell.window && shell.window.getCurrent && shell.window.getCurrent();
      var p = w && w.startDragging();
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (_) { /* dragging is best effort */ }
  });

  // The overlay holds the keyboard only while a question is typed: take it
  // for the question box, give it back (to the window that had it) after.
  function keyboard(take) {
    try {
      var w = shell.window && shell.window.getCurrent && shell.window.getCurrent();
      var p = w && w.takeKeyboard && w.takeKeyboard(take === true);
      if (p && typeof p.catch === 'function') p.catch(function () {});
    } catch (_) { /* the keyboard stays where it is */ }
  }

  window.cv = Object.freeze({ invoke: invoke, send: send, on: on, keyboard: keyboard });
})();
