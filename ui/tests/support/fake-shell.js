// Runs in the page before any of its scripts: a stand-in for the desktop
// shell's page interface, and a silent Audio. Every command goes to the test
// through the binding __cvHostCall, which records it and gives the answer.
(() => {
  const host = (kind, data) => window.__cvHostCall(kind, data);

  // event name -> set of handlers
  const listeners = new Map();

  // The shape the page bridge expects: core.invoke, event.listen and the
  // current window's drag. core and event go through the flat invoke and
  // listen, so a test can wrap those to watch the page's calls in order.
  const shell = {
    invoke(cmd, args) {
      return host('invoke', { cmd, args }).then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    },
    listen(event, handler) {
      // Registration completes a little later, as in the real shell.
      return new Promise((resolve) => {
        queueMicrotask(() => {
          if (!listeners.has(event)) listeners.set(event, new Set());
          const entry = { handler };
          listeners.get(event).add(entry);
          resolve(() => {
            listeners.get(event)?.delete(entry);
          });
        });
      });
    },
    core: {
      invoke: (cmd, args) => shell.invoke(cmd, args),
    },
    event: {
      listen: (event, handler) => shell.listen(event, handler),
    },
    window: {
      getCurrent() {
        return {
          startDragging() {
            return host('window', { op: 'startDragging' }).then(() => undefined);
          },
          takeKeyboard(take) {
            return host('keyboard', { take }).then(() => undefined);
          },
          // Answered by options.answers['shell:orb'], a value or a function
          // (default false: the page draws its own orb).
          drawOrb(report) {
            return host('orb', report).then((r) => r.value);
          },
        };
      },
    },
  };

  const audios = [];
  class FakeAudio extends EventTarget {
    constructor(src) {
      super();
      this.src = src === undefined ? '' : String(src);
      this.volume = 1;
      this.currentTime = 0;
      this.duration = NaN;
      this.paused = true;
      this.playCalls = 0;
      this.pauseCalls = 0;
      this.index = audios.length;
      audios.push(this);
    }
    play() {
      this.playCalls++;
      if (window.__cvFake.audioPlay === 'reject') {
        return Promise.reject(new DOMException('play() refused', 'NotAllowedError'));
      }
      if (window.__cvFake.audioPlay === 'pending') return new Promise(() => {});
      this.paused = false;
      return Promise.resolve();
    }
    pause() {
      this.pauseCalls++;
      this.paused = true;
    }
    load() {}
    removeAttribute(name) {
      if (name === 'src') this.src = '';
    }
    setAttribute(name, value) {
      if (name === 'src') this.src = String(value);
    }
    fire(type) {
      const ev = new Event(type);
      const prop = this['on' + type];
      if (typeof prop === 'function') prop.call(this, ev);
      this.dispatchEvent(ev);
    }
  }

  // An audio context that plays nothing: sources started on it are listed,
  // and its clock moves only when a test sets it.
  const sounds = [];
  const contexts = [];
  class FakeAudioContext {
    constructor() {
      this.state = 'running';
      this.currentTime = 0;
      this.destination = { node: 'destination' };
      this.suspendCalls = 0;
      contexts.push(this);
    }
    resume() {
      if (window.__cvFake.audioPlay === 'reject') {
        return Promise.reject(new DOMException('resume() refused', 'NotAllowedError'));
      }
      // As WebKit while playback may not begin (around system sleep).
      if (window.__cvFake.audioPlay === 'pending') return new Promise(() => {});
      if (window.__cvFake.audioPlay === 'hold') {
        return new Promise((resolve) => window.__cvFake.held.push(() => {
          this.state = 'running';
          resolve();
        }));
      }
      this.state = 'running';
      return Promise.resolve();
    }
    suspend() {
      this.suspendCalls++;
      this.state = 'suspended';
      return Promise.resolve();
    }
    createBuffer(channels, frames, rate) {
      const data = Array.from({ length: channels }, () => new Float32Array(frames));
      return {
        numberOfChannels: channels,
        length: frames,
        sampleRate: rate,
        duration: frames / rate,
        getChannelData: (c) => data[c],
      };
    }
    createGain() {
      return {
        gain: { value: 1 },
        connected: [],
        connect(n) {
          this.connected.push(n);
        },
        disconnect() {
          this.connected = [];
        },
      };
    }
    createBufferSource() {
      const ctx = this;
      const s = {
        buffer: null,
        onended: null,
        output: null,
        started: false,
        stopped: false,
        connect(n) {
          this.output = n;
        },
        start() {
          this.started = true;
          this.state = ctx.state;
        },
        stop() {
          this.stopped = true;
          // As a real one: "ended" comes later, and also after stop().
          setTimeout(() => this.onended && this.onended(), 0);
        },
      };
      s.index = sounds.length;
      sounds.push(s);
      return s;
    }
  }

  window.__cvFake = {
    audioPlay: 'resolve',
    held: [],
    audios,
    sounds,
    contexts,
    soundState() {
      return sounds.map((s) => ({
        index: s.index,
        started: s.started,
        stopped: s.stopped,
        contextState: s.state,
        volume: s.output ? s.output.gain.value : null,
        audible: Boolean(s.output && s.output.connected.length > 0),
        duration: s.buffer ? s.buffer.duration : null,
        channels: s.buffer ? s.buffer.numberOfChannels : null,
        rate: s.buffer ? s.buffer.sampleRate : null,
        head: s.buffer ? [...s.buffer.getChannelData(0).slice(0, 4)] : [],
        heads: s.buffer ? Array.from({ length: s.buffer.numberOfChannels }, (_, c) => [...s.buffer.getChannelData(c).slice(0, 4)]) : [],
      }));
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return 0;
      let n = 0;
      for (const { handler } of [...set]) {
        handler({ event, id: Math.floor(Math.random() * 1e9), payload });
        n++;
      }
      return n;
    },
    audioState() {
      return audios.map((a) => ({
        index: a.index,
        src: a.src,
        volume: a.volume,
        paused: a.paused,
        playCalls: a.playCalls,
        pauseCalls: a.pauseCalls,
      }));
    },
  };

  Object.defineProperty(window, '__CV_SHELL__', { value: shell, configurable: true });
  window.Audio = FakeAudio;
  window.AudioContext = FakeAudioContext;
  window.webkitAudioContext = undefined;
})();
