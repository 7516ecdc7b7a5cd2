// The page's way into the back end: the method table and the runtime the
// window shell defines (window.vantrelBridge, window.vantrelRuntime), each
// reached through one accessor.

// The one way into the back end's method table. A binding the tests may
// swap (replaceForTests), so that every call goes to a fake.
export let backend = function backend() {
  return window.vantrelBridge || null;
};

export let runtime = function runtime() {
  return window.vantrelRuntime || null;
};

// True when the back end offers the named method. Parts of the back end that
// are not there yet simply lack their methods; the page must not call them.
/** @param {BridgeMethodName} name */
export function hasBridgeMethod(name) {
  const table = backend();
  return !!table && typeof table[name] === 'function';
}

// Calls a bridge method; a missing method or a synchronous throw becomes a
// rejected promise like any other failure.
/**
 * @template {BridgeMethodName} M
 * @param {M} name
 * @param {Parameters<VantrelBridge[M]>} args
 * @returns {Promise<Awaited<ReturnType<VantrelBridge[M]>>>}
 */
export function callBridge(name, ...args) {
  const table = backend();
  if (!table || typeof table[name] !== 'function') {
    return Promise.reject('bridge method is not available: ' + name);
  }
  try {
    // Still a call on the table: the cast's parentheses keep `this`.
    return Promise.resolve(
      /** @type {(...a: Parameters<VantrelBridge[M]>) => ReturnType<VantrelBridge[M]>} */ (table[name])(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Hands the window shell the function that answers one of its questions
// ("backlog": the characters not drawn yet; "closeRequest": whether the
// window may close). The page puts nothing of its own on window for it.
/**
 * @template {keyof ShellQuestions} K
 * @param {K} name
 * @param {ShellQuestions[K]} fn
 */
export function provideToShell(name, fn) {
  const rt = runtime();
  if (rt && typeof rt.provide === 'function') rt.provide(name, fn);
}

// For the end-to-end tests: swaps `backend` or `runtime` for a fake (and
// back). The page itself never calls it.
/**
 * @param {string} name
 * @param {unknown} fn
 */
export function replaceForTests(name, fn) {
  if (name === 'backend') backend = /** @type {typeof backend} */ (fn);
  else if (name === 'runtime') runtime = /** @type {typeof runtime} */ (fn);
  else throw new Error('core/bridge.js cannot replace ' + name);
}
