// The page's only way to the core: window.depthpane, which the window puts
// into the page before the page's own scripts run.

// The command's result, or a rejection with its error text.
export function invoke(command, args = {}) {
  try {
    return Promise.resolve(window.depthpane.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

// For commands whose outcome the page neither waits for nor reports.
export function invokeIgnoringOutcome(command, args) {
  invoke(command, args).catch(() => {});
}

// Calls `handler` with the payload of every `event` the core emits.
export function listen(event, handler) {
  window.depthpane.listen(event, (message) => handler(message.payload));
}
