// Command guard hook. Every piece of input the page sends to a session passes
// through `guardTerminalInput` first (keystrokes, pastes, proposed commands).
// Until the danger-rule table is in place it lets everything through.
'use strict';

// Returns {allowed, text}: whether the text may be sent, and the text to send.
// May return a promise of that record.
function guardTerminalInput(session, text) {
  return { allowed: true, text };
}
