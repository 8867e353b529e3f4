// The status orb's motion, stepped from a timer of the page's own. Any
// running CSS animation, stepped or not, has the web view render a frame at
// every vsync (and the shell take each one): 60 a second for a small ring.
// Here the page renders only when a step changes what the orb shows. The look
// stays in the stylesheets, which read the step from custom properties:
// --orb-turn on the ring (an angle), --orb-ripple on the ring (0 to 1) and
// --orb-wave on each wave bar (0 at rest, 1 at its tallest).
// Where the window draws the orb itself (the overlay), the page only tells it
// where the orb lies and its state, and leaves its own undrawn: then the
// page renders nothing at all for it.
(function () {
  'use strict';

  // The bars rise and fall in three steps each way; each bar starts one step
  // after the one before it, so that all four change on the same frame.
  var WAVE = [0, 1 / 3, 2 / 3, 1, 2 / 3, 1 / 3];

  // Per state: one clock (a run of `ms` in `steps`) and what step k shows,
  // put(part, property, value per element index; null: at rest). One clock a
  // state keeps it to one frame a step.
  var STATES = {
    watching: { ms: 2400, steps: 20, show: function (k, put) { put('ring', '--orb-turn', function () { return (k % 20) * 18 + 'deg'; }); } },
    thinking: { ms: 800, steps: 6, show: function (k, put) { put('ring', '--orb-turn', function () { return (k % 6) * 60 + 'deg'; }); } },
    speaking: { ms: 800, steps: 6, show: wave },
    // The ripple's second is no whole number of the wave's steps: each step
    // shows where the ripple is at that moment.
    alert: {
      ms: 800,
      steps: 6,
      show: function (k, put) {
        var at = ((k * 800) / 6) % 1000;
        put('ring', '--orb-ripple', function () { return String(Math.round(at) / 1000); });
        wave(k, put);
      },
    },
  };

  function wave(k, put) {
    put('bars', '--orb-wave', function (bar) {
      var i = k - bar;
      return i < 0 ? null : String(WAVE[i % WAVE.length]);
    });
  }

  function follow(holder, orb, first) {
    var parts = {
      ring: Array.prototype.slice.call(orb.querySelectorAll('.orb-ring')),
      bars: Array.prototype.slice.call(orb.querySelectorAll('.orb-wave i')),
    };
    var all = parts.ring.concat(parts.bars);
    var clock = null;
    var state = null;
    var since = 0;
    var timer = null;
    var shown = new Map(); // element -> { prop: value } last set

    function set(el, prop, value) {
      var was = shown.get(el) || {};
      if (was[prop] === value) return;
      if (value === null) el.style.removeProperty(prop);
      else el.style.setProperty(prop, value);
      was[prop] = value;
      shown.set(el, was);
    }

    function put(part, prop, value) {
      parts[part].forEach(function (el, i) { set(el, prop, value(i)); });
    }

    // The state's step now; the timer then waits for the next one.
    function step() {
      var t = performance.now() - since;
      var k = Math.floor((t * clock.steps) / clock.ms + 1e-9);
      clock.show(k, put);
      var next = Math.ceil(((k + 1) * clock.ms) / clock.steps);
      timer = setTimeout(step, Math.ceil(Math.max(0, next - t)));
    }

    // The same state set again goes on where it was, as an animation would.
    function changed() {
      var now = document.hidden ? null : holder.dataset.state;
      if (drawn) report();
      else if (now !== state) restart(now);
    }

    // Drawn by the window: told each change of place or state, and of the
    // page being hidden.
    var drawn = false;
    var told = null;
    var win = null;
    try {
      var shell = window.__CV_SHELL__;
      win = first && shell && shell.window && shell.window.getCurrent ? shell.window.getCurrent() : null;
    } catch (_) { win = null; }

    function tell() {
      var r = orb.getBoundingClientRect();
      var now = {
        x: r.left, y: r.top, width: r.width, height: r.height,
        state: document.hidden ? '' : (holder.dataset.state || ''),
        under: getComputedStyle(holder).backgroundColor,
      };
      var key = JSON.stringify(now);
      if (key === told) return null;
      told = key;
      try { return Promise.resolve(win.drawOrb(now)); } catch (e) { return Promise.reject(e); }
    }

    function report() {
      var p = tell();
      if (p) p.catch(function () {});
    }

    function askWindow() {
      if (!win || typeof win.drawOrb !== 'function') return;
      var p = tell();
      if (!p) return;
      p.then(function (draws) {
        if (draws !== true || drawn) return;
        drawn = true;
        restart(null);
        orb.classList.add('orb-drawn');
        window.addEventListener('resize', report);
        if (typeof ResizeObserver === 'function') new ResizeObserver(report).observe(document.body);
        report();
      }, function () {});
    }

    function restart(now) {
      state = now;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      all.forEach(function (el) {
        ['--orb-turn', '--orb-ripple', '--orb-wave'].forEach(function (p) { set(el, p, null); });
      });
      clock = (state !== null && STATES[state]) || null;
      since = performance.now();
      if (clock) step();
    }

    new MutationObserver(changed).observe(holder, { attributes: true, attributeFilter: ['data-state'] });
    // Hidden, nothing is to be seen: no timer either.
    document.addEventListener('visibilitychange', changed);
    changed();
    askWindow();
  }

  Array.prototype.forEach.call(document.querySelectorAll('.orb'), function (orb, i) {
    var holder = orb.closest('[data-state]');
    if (holder) follow(holder, orb, i === 0);
  });
})();
