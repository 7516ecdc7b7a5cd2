// Tabs that hold panes. A tab is a tree of splits whose leaves are sessions:
// each pane is a session of its own (widget, size, guard line, status), and
// the session the page calls active is the tab's focused pane. The tab's
// element in #terminalHosts holds the panes' hosts, laid out by the tree.

import { emit } from '../core/events.js';
import { state } from '../core/state.js';
import { $ } from '../core/util.js';
import { scheduleTerminalResize } from './fit.js';

// A divider never squeezes a pane below this share of its split.
const MIN_PANE_SHARE = 0.1;

let tabSerial = 0;

/** @returns {TerminalTab} */
export function newTab() {
  const el = document.createElement('div');
  el.className = 'terminal-tab';
  $('terminalHosts').appendChild(el);
  /** @type {TerminalTab} */
  const tab = { id: 'tab-' + ++tabSerial, el, root: null, focused: null, broadcast: false };
  state.tabs.push(tab);
  return tab;
}

/** @param {Session} session */
function leaf(session) {
  return /** @type {PaneNode} */ ({ kind: 'pane', session });
}

// The tab's sessions, left to right and top to bottom.
/** @param {TerminalTab | null | undefined} tab */
export function tabSessions(tab) {
  /** @type {Session[]} */
  const list = [];
  /** @param {PaneNode | null} node */
  const walk = (node) => {
    if (!node) return;
    if (node.kind === 'pane') list.push(node.session);
    else {
      walk(node.a);
      walk(node.b);
    }
  };
  walk(tab ? tab.root : null);
  return list;
}

/** @returns {TerminalTab | null} */
export function activeTab() {
  const session = state.sessions.get(state.activeSessionID);
  return session && session.tab ? session.tab : null;
}

// Puts a new session in a tab of its own, or beside `beside` in its tab
// ('row': side by side, 'column': one above the other).
/**
 * @param {Session} session
 * @param {{ beside: Session, dir: 'row' | 'column' } | null} [split]
 */
export function placeSession(session, split) {
  const tab = split && split.beside.tab && !split.beside.disposed ? split.beside.tab : newTab();
  const node = leaf(session);
  if (!tab.root) tab.root = node;
  else if (split) replaceNode(tab, split.beside, { kind: 'split', dir: split.dir, ratio: 0.5, a: leaf(split.beside), b: node });
  session.tab = tab;
  tab.focused = session;
  layoutTab(tab);
}

// Adds a pane to a tab being rebuilt from a saved tree: it goes to the
// right of what is there, so its widget is in the page and can measure
// itself; restoreTabTree then gives the tab its real shape.
/**
 * @param {TerminalTab} tab
 * @param {Session} session
 */
export function addPaneToTab(tab, session) {
  const node = leaf(session);
  tab.root = tab.root ? { kind: 'split', dir: 'row', ratio: 0.5, a: tab.root, b: node } : node;
  session.tab = tab;
  tab.focused = session;
  layoutTab(tab);
}

/**
 * @param {TerminalTab} tab
 * @param {PaneNode} root a tree over sessions already in the tab
 */
export function restoreTabTree(tab, root) {
  tab.root = root;
  layoutTab(tab);
}

/**
 * @param {TerminalTab} tab
 * @param {Session} session
 * @param {PaneNode | null} replacement
 */
function replaceNode(tab, session, replacement) {
  /** @param {PaneNode | null} node @returns {PaneNode | null} */
  const visit = (node) => {
    if (!node) return node;
    if (node.kind === 'pane') return node.session === session ? replacement : node;
    const a = visit(node.a);
    const b = visit(node.b);
    if (!a) return b;
    if (!b) return a;
    node.a = a;
    node.b = b;
    return node;
  };
  tab.root = visit(tab.root);
}

// Takes a closed session out of its tab; the tab goes with its last pane.
// Returns the pane that takes the focus, or null.
/**
 * @param {Session} session
 * @returns {Session | null}
 */
export function removeSession(session) {
  const tab = session.tab;
  if (!tab) return null;
  // The neighbour in reading order takes the focus: the pane before, or the
  // one after for the first pane.
  const before = tabSessions(tab);
  const at = before.indexOf(session);
  replaceNode(tab, session, null);
  session.tab = null;
  const after = tabSessions(tab);
  if (after.length === 0) {
    tab.el.remove();
    state.tabs = state.tabs.filter((x) => x !== tab);
    return null;
  }
  if (tab.focused === session || !tab.focused || !after.includes(tab.focused)) {
    tab.focused = after[Math.max(0, Math.min(at - 1, after.length - 1))];
  }
  if (after.length < 2) tab.broadcast = false;
  layoutTab(tab);
  return tab.focused;
}

// Builds the tab's element from its tree. The hosts are moved, not made
// again: their widgets keep their buffers.
/** @param {TerminalTab} tab */
export function layoutTab(tab) {
  /** @param {PaneNode} node @returns {HTMLElement} */
  const build = (node) => {
    if (node.kind === 'pane') return node.session.host;
    const box = document.createElement('div');
    box.className = 'pane-split ' + node.dir;
    const first = build(node.a);
    const second = build(node.b);
    const divider = document.createElement('div');
    divider.className = 'pane-divider';
    divider.addEventListener('mousedown', (ev) => startDividerDrag(ev, node, box, first, second));
    box.append(first, divider, second);
    setShares(node, first, second);
    return box;
  };
  if (!tab.root) {
    tab.el.replaceChildren();
    return;
  }
  // Moving a host takes the focus out of its widget: it is given back when
  // it was in the pane that keeps the tab's focus (not to a pane just split,
  // whose new neighbour takes it).
  const focused = document.activeElement;
  const hadFocus = focused instanceof HTMLElement && tab.focused && tab.focused.host.contains(focused) ? focused : null;
  const root = build(tab.root);
  root.style.flex = '';
  tab.el.replaceChildren(root);
  if (hadFocus && hadFocus.isConnected && document.activeElement !== hadFocus) hadFocus.focus();
  tab.el.classList.toggle('split', tab.root.kind === 'split');
  tab.el.classList.toggle('broadcast', tab.broadcast);
}

/**
 * @param {PaneNode & { kind: 'split' }} node
 * @param {HTMLElement} first
 * @param {HTMLElement} second
 */
function setShares(node, first, second) {
  first.style.flex = node.ratio + ' 1 0px';
  second.style.flex = 1 - node.ratio + ' 1 0px';
}

// Dragging a divider moves the split's share; the panes' grids follow
// through the resize the page schedules for any change of size.
/**
 * @param {MouseEvent} ev
 * @param {PaneNode & { kind: 'split' }} node
 * @param {HTMLElement} box
 * @param {HTMLElement} first
 * @param {HTMLElement} second
 */
function startDividerDrag(ev, node, box, first, second) {
  if (ev.button !== 0) return;
  ev.preventDefault();
  box.classList.add('dragging');
  const move = (/** @type {MouseEvent} */ e) => {
    const rect = box.getBoundingClientRect();
    const share = node.dir === 'row'
      ? (e.clientX - rect.left) / (rect.width || 1)
      : (e.clientY - rect.top) / (rect.height || 1);
    node.ratio = Math.min(1 - MIN_PANE_SHARE, Math.max(MIN_PANE_SHARE, share));
    setShares(node, first, second);
    scheduleTerminalResize();
  };
  const up = () => {
    box.classList.remove('dragging');
    document.removeEventListener('mousemove', move, true);
    document.removeEventListener('mouseup', up, true);
    scheduleTerminalResize();
    emit('layout-changed');
  };
  document.addEventListener('mousemove', move, true);
  document.addEventListener('mouseup', up, true);
}

// The pane next to the focused one in a direction, by where the panes stand
// on screen: among those wholly on that side, the nearest, and of those the
// one facing the focused pane's middle.
/**
 * @param {Session} from
 * @param {'left' | 'right' | 'up' | 'down'} direction
 * @returns {Session | null}
 */
export function paneInDirection(from, direction) {
  const tab = from.tab;
  if (!tab) return null;
  const here = from.host.getBoundingClientRect();
  const midX = here.left + here.width / 2;
  const midY = here.top + here.height / 2;
  let best = null;
  let bestScore = Infinity;
  for (const other of tabSessions(tab)) {
    if (other === from) continue;
    const r = other.host.getBoundingClientRect();
    let gap;
    let off;
    if (direction === 'left') [gap, off] = [here.left - r.right, Math.abs(r.top + r.height / 2 - midY)];
    else if (direction === 'right') [gap, off] = [r.left - here.right, Math.abs(r.top + r.height / 2 - midY)];
    else if (direction === 'up') [gap, off] = [here.top - r.bottom, Math.abs(r.left + r.width / 2 - midX)];
    else [gap, off] = [r.top - here.bottom, Math.abs(r.left + r.width / 2 - midX)];
    if (gap < -1) continue;
    const score = gap * 10000 + off;
    if (score < bestScore) {
      bestScore = score;
      best = other;
    }
  }
  return best;
}

/**
 * @param {TerminalTab} tab
 * @param {boolean} on
 */
export function setBroadcast(tab, on) {
  tab.broadcast = !!on;
  tab.el.classList.toggle('broadcast', tab.broadcast);
}
