// xterm.js loaded as a classic script (vendor/xterm/xterm.js) defines its
// Terminal class as a global; absent when the script failed to load.
interface Window {
  Terminal?: typeof import('@xterm/xterm').Terminal;
}
