// The status orb's motion, stepped from a timer of the page's own. Any
// running CSS animation, stepped or not, has the web view render a frame at
// every vsync (and the shell take each one): 60 a second for a small ring.
// Here the page renders only when a step changes what the orb shows. The look
// stays in the stylesheets, which read the step from custom properties:
// --orb-turn on the ring (an angle), --orb-ripple on the ring (0 to 1) and
// --orb-wave on each wave bar (0 at rest, 1 at its tallest).
(function () {
  'use strict';

  // The bars rise and fall in three steps each way; each bar starts one step
  // after the one before it.
  var WAVE = [0, 1 / 3, 2 / 3, 1, 2 / 3, 1 / 3];

  // Per state: which part, the run's length (ms), its steps, and the value
  // of step k (bar: the bar's index; null leaves the part at rest).
  var TURN = { part: 'ring', prop: '--orb-turn' };
  var STATES = {
    watching: [{ of: TURN, ms: 2400, steps: 20, value: function (k) { return k * 18 + 'deg'; } }],
    thinking: [{ of: TURN, ms: 800, steps: 6, value: function (k) { return k * 60 + 'deg'; } }],
    speaking: [wave()],
    alert: [{ of: { part: 'ring', prop: '--orb-ripple' }, ms: 1000, steps: 8, value: function (k) { return String(k / 8); } }, wave()],
  };

  function wave() {
    return {
      of: { part: 'bars', prop: '--orb-wave' },
      ms: 800,
      steps: 6,
      value: function (k, bar) {
        var i = k - bar;
        return i < 0 ? null : String(WAVE[i % WAVE.length]);
      },
    };
  }

  function follow(holder, orb) {
    var parts = {
      ring: Array.prototype.slice.call(orb.querySelectorAll('.orb-ring')),
      bars: Array.prototype.slice.call(orb.querySelectorAll('.orb-wave i')),
    };
    var all = parts.ring.concat(parts.bars);
    var tracks = [];
    var state = null;
    var since = 0;
    var timer = null;
    var shown = new Map(); // element -> { prop: value } last set

    function put(el, prop, value) {
      var was = shown.get(el) || {};
      if (was[prop] === value) return;
      if (value === null) el.style.removeProperty(prop);
      else el.style.setProperty(prop, value);
      was[prop] = value;
      shown.set(el, was);
    }

    // Every track at its step now; the timer then waits for the next change.
    function step() {
      timer = null;
      var t = performance.now() - since;
      var next = Infinity;
      tracks.forEach(function (tr) {
        var k = Math.floor((t * tr.steps) / tr.ms + 1e-9);
        parts[tr.of.part].forEach(function (el, i) { put(el, tr.of.prop, tr.value(k, i)); });
        next = Math.min(next, Math.ceil(((k + 1) * tr.ms) / tr.steps));
      });
      if (next < Infinity) timer = setTimeout(step, Math.max(0, next - t));
    }

    // The same state set again goes on where it was, as an animation would.
    function changed() {
      var now = document.hidden ? null : holder.dataset.state;
      if (now !== state) restart(now);
    }

    function restart(now) {
      state = now;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      all.forEach(function (el) {
        ['--orb-turn', '--orb-ripple', '--orb-wave'].forEach(function (p) { put(el, p, null); });
      });
      tracks = (state !== null && STATES[state]) || [];
      since = performance.now();
      if (tracks.length) step();
    }

    new MutationObserver(changed).observe(holder, { attributes: true, attributeFilter: ['data-state'] });
    // Hidden, nothing is to be seen: no timer either.
    document.addEventListener('visibilitychange', changed);
    changed();
  }

  Array.prototype.forEach.call(document.querySelectorAll('.orb'), function (orb) {
    var holder = orb.closest('[data-state]');
    if (holder) follow(holder, orb);
  });
})();
