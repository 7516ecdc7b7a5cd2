// What the end-to-end tests and the page benchmarks reach of the page: every
// module's exports, and the seams that swap a binding. The harness runs each
// test script with these names in scope (tests/e2e/harness.mjs), so a script
// reads `state` or calls `activeSession()` as the page's own code does. The
// page itself never imports this module; an import of it gets the same
// module instances as the page, since each module URL is loaded only once.

import { replaceForTests as replaceInBridge } from './core/bridge.js';
import { replaceForTests as replaceInUI } from './core/ui.js';
import { replaceForTests as replaceInTransfers } from './files/transfers.js';
import { replaceForTests as replaceInOutput } from './terminal/output.js';
import { replaceForTests as replaceInGuard } from './guard.js';
import { replaceForTests as replaceInSettings } from './settings.js';

export * from './core/bridge.js';
export * from './core/events.js';
export * from './core/plain_errors.js';
export * from './core/state.js';
export * from './core/ui.js';
export * from './core/util.js';
export * from './files/actions.js';
export * from './files/panel.js';
export * from './files/paths.js';
export * from './files/transfers.js';
export * from './terminal/appearance.js';
export * from './terminal/clipboard.js';
export * from './terminal/fit.js';
export * from './terminal/input.js';
export * from './terminal/links.js';
export * from './terminal/output.js';
export * from './terminal/panes.js';
export * from './terminal/search.js';
export * from './terminal/session.js';
export * from './terminal/shortcuts.js';
export * from './terminal/tabs.js';
export * from './terminal/widget.js';
export * from './terminal/xterm_internals.js';
export * from './ai.js';
export * from './closing.js';
export * from './durable.js';
export * from './guard.js';
export * from './i18n.js';
export * from './main.js';
export * from './forward_editor.js';
export * from './forwards.js';
export * from './profile_editor.js';
export * from './profiles.js';
export * from './restore.js';
export * from './ssh_prompts.js';
export * from './settings.js';
export * from './ssh_config_import.js';
// The widget class, for benchmarks that measure a bare widget.
export { Terminal } from './vendor/xterm/xterm.mjs';

// The bindings a test may assign (`backend = () => fake`), each with the
// seam of the module that owns it: called as seam(name, newValue).
export const replaceable = {
  backend: replaceInBridge,
  runtime: replaceInBridge,
  setStatus: replaceInUI,
  renderTransfers: replaceInTransfers,
  flushTerminalOutput: replaceInOutput,
  appendTerminal: replaceInOutput,
  guardTerminalInput: replaceInGuard,
  lockApp: replaceInSettings,
  verifyPassword: replaceInSettings,
  sameBytes: replaceInSettings,
};

// Any binding of `replaceable`, through the seam of its module. Declared
// here, it is also what page.js exports under the name the modules' own
// seams share, which `export *` would leave ambiguous and so not export.
/**
 * @param {keyof typeof replaceable} name
 * @param {unknown} value
 */
export function replaceForTests(name, value) {
  const seam = replaceable[name];
  if (!seam) throw new Error('page.js cannot replace ' + name);
  seam(name, value);
}
