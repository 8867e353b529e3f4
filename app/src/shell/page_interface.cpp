/*
 * Keeps the script that gives a page its window.__CV_SHELL__ object and hands it out as text. In
 * it, shell() posts window operations to the cv_shell handler and invoke() posts commands to
 * cv_invoke or cv_send; both pass the reply through unwrap, which returns the value or throws the
 * error text. listen() stores its handler under a fresh id before it tells the native side, and
 * _emit walks the same map to deliver an event. The script leaves at once when the object already
 * exists, so a second run keeps the first listeners.
 */
#include "shell/page_interface.h"

namespace cv {

namespace {

// Every reply from the native side is {ok, value} or {ok: false, error}, so a
// back-end error reaches the page as the plain string it was, whatever the
// web view does with native error replies.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__CV_SHELL__) return;
  var mh = window.webkit && window.webkit.messageHandlers;
  if (!mh || !mh.cv_shell) return;

  function unwrap(r) {
    if (r && r.ok === true) return r.value === undefined ? null : r.value;
    throw (r && typeof r.error === 'string') ? r.error : 'Corvenna：外壳没有回复';
  }
  function shell(op, fields) {
    var msg = Object.assign({ op: op }, fields || {});
    return mh.cv_shell.postMessage(msg).then(unwrap);
  }
  function invoke(cmd, args) {
    var h = (cmd === 'cv_invoke' || cmd === 'cv_send') ? mh[cmd] : null;
    if (!h) return Promise.reject('未知命令 ' + String(cmd));
    return h.postMessage(args === undefined ? {} : args).then(unwrap);
  }

  var listeners = new Map();
  var nextId = 1;
  function listen(event, handler) {
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return shell('listen', { event: String(event), id: id }).then(function () {
      return function () {
        if (!listeners.delete(id)) return Promise.resolve();
        return shell('unlisten', { event: String(event), id: id });
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }
  function emit(event, payload) {
    listeners.forEach(function (l, id) {
      if (l.event !== event) return;
      try { l.handler({ event: event, id: id, payload: payload }); }
      catch (e) { console.error(e); }
    });
  }

  var current = Object.freeze({
    startDragging: function () { return shell('start_dragging'); },
    takeKeyboard: function (take) { return shell('keyboard', { take: take === true }); },
    // Where the page's orb lies and its state; answers whether the window
    // draws it (the page then leaves its own undrawn).
    drawOrb: function (r) {
      return shell('orb', { x: Number(r.x), y: Number(r.y), width: Number(r.width), height: Number(r.height),
                            state: typeof r.state === 'string' ? r.state : '',
                            under: typeof r.under === 'string' ? r.under : '' });
    }
  });

  Object.defineProperty(window, '__CV_SHELL__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen }),
      window: Object.freeze({ getCurrent: function () { return current; } }),
      _emit: emit
    }),
    writable: false, configurable: false
  });

  // Native boxes; confirm answers with a promise of the user's choice.
  window.alert = function (message) {
    shell('alert', { message: String(message === undefined ? '' : message) }).catch(function () {});
  };
  window.confirm = function (message) {
    return shell('confirm', { message: String(message === undefined ? '' : message) });
  };
})();
)JS";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run. Inside the script a
// refused listen removes its handler again, and the function that listen answers with deletes the
// handler first, so calling it twice posts only one unlisten. confirm gives a promise where
// browsers give a boolean: a page has to await it, since the bare promise counts as true even when
// the user says no.
std::string_view page_interface_script() { return kScript; }

}  // namespace cv
