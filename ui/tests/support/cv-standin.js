// Test-only page bridge, served as /cv.js while ui/cv.js does not exist yet.
(() => {
  const shell = window.__CV_SHELL__;
  if (!shell) {
    console.error('Corvenna：找不到外壳的页面接口');
    return;
  }
  const toError = (e) => {
    if (e instanceof Error) return e;
    if (typeof e === 'string') return new Error(e);
    if (e && typeof e.message === 'string' && e.message) return new Error(e.message);
    return new Error(String(e));
  };
  document.addEventListener('mousedown', (e) => {
    const t = e.target;
    if (e.button !== 0 || !(t instanceof Element) || !t.closest('[data-drag]')) return;
    if (t.closest('button, input, select, textarea, a, label, [data-no-drag]')) return;
    e.preventDefault();
    shell.window.getCurrent().startDragging().catch(() => {});
  });
  window.cv = {
    invoke(channel, ...args) {
      return shell.core.invoke('cv_invoke', { channel, args }).catch((e) => Promise.reject(toError(e)));
    },
    send(channel, ...args) {
      shell.core.invoke('cv_send', { channel, args }).catch(() => {});
    },
    on(channel, handler) {
      let off = null;
      let cancelled = false;
      shell.event.listen('cv:' + channel, (ev) => handler(ev.payload)).then((u) => {
        if (cancelled) u();
        else off = u;
      });
      return () => {
        cancelled = true;
        if (off) off();
      };
    },
  };
})();
