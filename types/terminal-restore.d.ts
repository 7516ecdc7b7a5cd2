// The terminal methods a restart uses (AttachTerminal, TerminalRestoreState),
// declared here until the terminal back end lists them in bridge.d.ts.

/** A tab's place for a restart: a local shell's folder, a durable SSH tab's tmux session. */
interface TerminalRestore {
  durableName: string;
  cwd: string;
}

interface VantrelBridge {
  /**
   * OpenTerminal for a tab of an earlier run: a local shell starts in
   * `restore.cwd`; an SSH tab with `restore.durableName` re-attaches to
   * that tmux session.
   */
  AttachTerminal(profileID: string, kind: string, cols: number, rows: number, restore: BridgeInput<TerminalRestore>): Promise<string>;
  /** Where a tab stands now, for the next start. */
  TerminalRestoreState(sessionID: string): Promise<TerminalRestore>;
}
