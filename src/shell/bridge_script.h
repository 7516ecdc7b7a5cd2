#pragma once
// The script injected into the page before any of its own scripts run. It
// defines window.vantrelBridge (one promise-returning function per bridge
// method) and window.vantrelRuntime (subscribe, clipboardWrite,
// clipboardRead, provide). Calls and their answers travel as JSON text: the
// page posts {t, id, m, a} to the "vantrel" message handler; the shell
// answers through window.__vantrelInternal.settle(id, ok, value) and
// delivers events in batches through
// window.__vantrelInternal.events([[name, payload], ...]), whose answer is
// the page's drawing backlog. What the shell asks of the page (the backlog,
// whether the window may close) the page answers through the functions it
// hands over with provide(name, fn).
namespace vt::shell {

inline constexpr const char* kBridgeScript = R"JS(
(function () {
  'use strict';
  if (window.vantrelBridge) return;
  var METHODS = __VANTREL_METHODS__;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantrel;
  var pending = new Map();
  var nextId = 1;
  var subscribers = new Map();
  var provided = new Map();

  function send(msg) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      msg.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        handler.postMessage(JSON.stringify(msg));
      } catch (e) {
        pending.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    });
  }

  var bridge = Object.create(null);
  METHODS.forEach(function (name) {
    bridge[name] = function () {
      var args = Array.prototype.slice.call(arguments).map(function (v) { return v === undefined ? null : v; });
      return send({ t: 'call', m: name, a: args });
    };
  });
  Object.freeze(bridge);

  var runtime = Object.freeze({
    subscribe: function (name, fn) {
      if (typeof fn !== 'function') return function () {};
      var list = subscribers.get(name);
      if (!list) { list = []; subscribers.set(name, list); }
      list.push(fn);
      return function () {
        var l = subscribers.get(name);
        if (!l) return;
        var i = l.indexOf(fn);
        if (i >= 0) l.splice(i, 1);
      };
    },
    clipboardWrite: function (text, selection) {
      return send({ t: 'clipboardWrite', text: String(text), selection: selection === 'primary' ? 'primary' : 'clipboard' });
    },
    clipboardRead: function (selection) {
      return send({ t: 'clipboardRead', selection: selection === 'primary' ? 'primary' : 'clipboard' });
    },
    provide: function (name, fn) {
      if (typeof fn === 'function') provided.set(String(name), fn);
    }
  });

  var internal;
  internal = Object.freeze({
    settle: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    // The same with the value as JSON text: the engine's JSON parser reads
    // a large answer (a listing of 10,000 entries) many times faster than
    // the script compiler reads the same value written as a literal, and
    // the page's thread is blocked for as long as either takes.
    settleText: function (id, ok, text) {
      var value;
      try { value = JSON.parse(text); } catch (e) { ok = false; value = 'bridge: answer is not JSON'; }
      internal.settle(id, ok, value);
    },
    // Characters the page has received but not drawn yet, as its terminal
    // view reports them: JSON text of an object from session id to count
    // (or of one number for all sessions). The shell holds back a
    // session's new output while its figure is large.
    backlog: function () {
      try {
        var f = provided.get('backlog');
        var v = typeof f === 'function' ? f() : 0;
        if (v && typeof v === 'object') return JSON.stringify(v);
        return String(Number(v) || 0);
      } catch (e) { return '0'; }
    },
    // 'held' while the page asks its questions before the window closes
    // (it calls CloseWindow itself when the user agrees), 'close' when the
    // window may close at once, and also when the page cannot answer.
    closeRequest: function () {
      try {
        var f = provided.get('closeRequest');
        return typeof f === 'function' ? String(f()) : 'close';
      } catch (e) { return 'close'; }
    },
    events: function (batch) {
      for (var i = 0; i < batch.length; i++) {
        var list = subscribers.get(batch[i][0]);
        if (!list) continue;
        var copy = list.slice();
        for (var j = 0; j < copy.length; j++) {
          try { copy[j](batch[i][1]); } catch (e) { console.error(e); }
        }
      }
      return internal.backlog();
    }
  });

  Object.defineProperty(window, 'vantrelBridge', { value: bridge, enumerable: true });
  Object.defineProperty(window, 'vantrelRuntime', { value: runtime, enumerable: true });
  Object.defineProperty(window, '__vantrelInternal', { value: internal });
})();
)JS";

}  // namespace vt::shell
