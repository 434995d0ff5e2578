/*
 * Holds the script that links the page with the program in both directions. Calls go out through
 * invoke as {cmd, args} messages, the shape parse_bridge_call accepts, with missing arguments sent
 * as null. Events come in through deliver, which hands each one to the handlers listed under its
 * name and drops it when there are none.
 */
#include "shell/bridge_script.hpp"

namespace depthpane::shell {

// Each listen call makes its own entry, so one function registered twice runs twice and each
// returned function removes just its own. Deliver walks a copy of the set: a handler removed
// during an event still gets that event, and one added then waits for the next.
const std::string_view kBridgeScript = R"js((() => {
  'use strict';
  // Taken now, before the page's scripts run, so nothing the page does later
  // can reroute its calls.
  const channel = window.webkit.messageHandlers.depthpane;
  const errorText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
  const listeners = new Map();

  const invoke = (command, args) => {
    try {
      return channel
        .postMessage({ cmd: command, args: args === undefined ? null : args })
        .catch((e) => Promise.reject(errorText(e)));
    } catch (e) {
      return Promise.reject(errorText(e));
    }
  };

  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    const entry = { handler };
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(entry);
    return () => {
      const set = listeners.get(event);
      if (set) set.delete(entry);
    };
  };

  const deliver = (batch) => {
    for (const { event, payload } of batch) {
      const set = listeners.get(event);
      if (!set) continue;
      for (const entry of Array.from(set)) {
        try {
          entry.handler({ event, payload });
        } catch (e) {
          console.error('depthpane: listener of ' + event + ' failed:', e);
        }
      }
    }
  };

  const fixed = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, 'depthpane', { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__depthpaneDeliver', { ...fixed, value: deliver });
})();
)js";

}  // namespace depthpane::shell
