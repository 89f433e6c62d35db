#pragma once

// The page's side of the bridge, put into the top frame before any of its own scripts run. It defines
// window.__TILLGROVE__: invoke posts {cmd, args} to the "tillgrove" message handler and resolves with
// the parsed JSON answer, or rejects with the back end's error as a plain string; callbacks registered
// with transformCallback are run by the shell through runCallback (events arrive that way).

namespace tillgrove::shell
{

inline constexpr char const* BridgeScript = R"JS((function () {
  if (window.__TILLGROVE__ || !window.webkit || !window.webkit.messageHandlers || !window.webkit.messageHandlers.tillgrove) {
    return;
  }
  const handler = window.webkit.messageHandlers.tillgrove;
  const callbacks = new Map();
  const stopped = new Set();
  let nextId = 1;
  function invoke(cmd, args = {}, options) {
    void options;
    return handler.postMessage({ cmd: cmd, args: args === undefined ? {} : args }).then(
      (text) => (text === undefined || text === null ? null : JSON.parse(text)),
      (error) => {
        throw error && typeof error.message === 'string' ? error.message : String(error);
      });
  }
  function transformCallback(fn, once = false) {
    const id = nextId++;
    callbacks.set(id, (data) => {
      if (once) {
        callbacks.delete(id);
      }
      return fn ? fn(data) : undefined;
    });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, data) {
    if (data && typeof data === 'object' && stopped.has(data.event + '\u0000' + data.id)) {
      return;
    }
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    }
  }
  function unregisterListener(event, eventId) {
    stopped.add(event + '\u0000' + eventId);
  }
  Object.defineProperty(window, '__TILLGROVE__', {
    value: Object.freeze({ invoke, transformCallback, unregisterCallback, runCallback, unregisterListener }),
    writable: false,
    configurable: false,
  });
})();)JS";

// Posts the page's first contentful paint (Unix time in ms) to the "tillgrovePainted" message handler,
// once, at the next frame, so that the frame it painted has reached the shell when the window shows it.
inline constexpr char const* PaintedHandler = "tillgrovePainted";
inline constexpr char const* PaintedScript = R"JS((function () {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tillgrovePainted;
  if (!handler || typeof PerformanceObserver !== 'function') {
    return;
  }
  new PerformanceObserver((list, observer) => {
    const paint = list.getEntriesByName('first-contentful-paint')[0];
    if (paint) {
      observer.disconnect();
      const at = performance.timeOrigin + paint.startTime;
      requestAnimationFrame(() => handler.postMessage(at));
    }
  }).observe({ type: 'paint', buffered: true });
})();)JS";

} // namespace tillgrove::shell
