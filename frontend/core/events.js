// The page's event hub. A lower part of the page tells what happened ("the
// sessions changed", "a session closed") without knowing which regions
// listen, so it never imports the regions built on it.
//
// Events and their arguments:
//   sessions-changed              a tab was opened, closed or selected
//   session-tabs-drawn            the tab strip was drawn anew
//   session-closed (session)      a session's tab is gone
//   terminal-output (session, data)  output arrived for a session
//   tab-close-requested (id)      the user clicked a tab's close mark
//   file-panel-shown (session)    the active session shows its file panel
//   settings-changed              the settings were loaded or saved

// Each list holds the listeners of its own event (PageEvents[name]).
/** @type {Map<keyof PageEvents, Array<(...args: never) => void>>} */
const listeners = new Map();

// Calls `fn` with the event's arguments each time `name` is emitted;
// returns the function that stops it.
/**
 * @template {keyof PageEvents} K
 * @param {K} name
 * @param {(...args: PageEvents[K]) => void} fn
 * @returns {() => void}
 */
export function on(name, fn) {
  let list = /** @type {Array<(...args: PageEvents[K]) => void> | undefined} */ (listeners.get(name));
  if (!list) {
    list = [];
    listeners.set(name, list);
  }
  list.push(fn);
  return () => {
    const at = list.indexOf(fn);
    if (at >= 0) list.splice(at, 1);
  };
}

// Calls the listeners of `name` in the order they came; true when there
// was at least one.
/**
 * @template {keyof PageEvents} K
 * @param {K} name
 * @param {PageEvents[K]} args
 */
export function emit(name, ...args) {
  const list = /** @type {Array<(...args: PageEvents[K]) => void> | undefined} */ (listeners.get(name));
  if (!list || list.length === 0) return false;
  for (const fn of list.slice()) fn(...args);
  return true;
}
