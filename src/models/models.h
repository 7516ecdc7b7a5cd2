#pragma once
// The records shared by every subsystem, with their one JSON form (the same
// on the bridge and in config.json).
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"

namespace vt::models {

// A port forward saved with a profile. "local": a port here reaches
// targetHost:targetPort as the server sees it; "remote": a port on the
// server reaches targetHost:targetPort as this machine sees it; "dynamic":
// a SOCKS proxy here whose connections leave from the server (no target).
// An empty bindAddress is loopback (127.0.0.1 and ::1).
struct Forward {
  std::string ID;
  std::string Kind;
  std::string BindAddress;
  int64_t BindPort = 0;
  std::string TargetHost;
  int64_t TargetPort = 0;
  bool AutoStart = false;
};

// How one forward runs now. State: "listening", "stopped" or "failed".
// BytesIn came from the SSH server's side, BytesOut went to it.
struct ForwardStatus {
  std::string ProfileID;
  std::string ID;
  std::string State;
  std::string Error;
  int64_t Connections = 0;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;
};

struct Profile {
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string AuthType;
  std::string KeyPath;
  std::string SecretRef;
  std::string ProxyRef;
  // The agent socket an imported ~/.ssh/config names (IdentityAgent); empty:
  // the usual agent.
  std::string IdentityAgent;
  // The ~/.ssh/config host name this profile was imported from, so that a
  // later import updates it; empty for profiles made by hand. Both are left
  // out of the JSON when empty, so files of earlier versions read the same.
  std::string SSHConfigAlias;
  // SSH tabs of this profile run their shell inside a tmux session of their
  // own on the server, so a dropped connection re-attaches to it. Off by
  // default; left out of the JSON when off, so older files read it as off.
  bool Durable = false;
  int64_t Priority = 0;
  NullableList<std::string> Tags;
  // Absent in files of earlier versions: no forwards. Written as a list,
  // [] when there are none.
  NullableList<Forward> Forwards;
  Time CreatedAt;
  Time UpdatedAt;
};

struct SecretPayload {
  std::string Password;
  std::string PrivateKey;
  std::string Passphrase;
};

struct AISettings {
  bool Enabled = false;
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  int64_t MaxContextBytes = 0;
  bool APIKeyConfigured = false;
};

struct AppSettings {
  std::string Theme;
  std::string FontFamily;
  int64_t FontSize = 0;
  int64_t ScrollbackPolicy = 0;
  std::string DefaultShell;
  std::string DataDir;
  // Absent from settings written before it existed: logs stay on.
  bool SessionLogsEnabled = true;
  NullableList<std::string> BlockedCommandRuleIDs;
  bool AppLockEnabled = false;
  int64_t AppLockTimeoutSeconds = 0;
  std::string AppLockPasswordHash;
  // Whether closing a tab with a running program, or the window with open
  // sessions or running transfers, asks first. Absent in older files: on.
  bool AskBeforeClosing = true;
  // Selecting terminal text copies it to the clipboard as well as to the
  // primary selection. Absent in older files: off.
  bool CopyOnSelect = false;
  // The window, its tabs and panes come back as they were at the next
  // start. Absent in older files: on.
  bool RestoreSessions = true;
  AISettings AI;
};

struct FileEntry {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string Mode;
  bool IsDir = false;
  Time ModTime;
};

struct QuickPath {
  std::string Label;
  std::string Path;
};

struct AICommandRequest {
  std::string Message;
  std::string SessionID;
  std::string SessionTitle;
  std::string SessionSubtitle;
  std::string TerminalContext;
};

struct AICommand {
  std::string Command;
  std::string Reason;
  std::string Risk;
  bool Blocked = false;
  std::string BlockedReason;
};

struct AICommandResponse {
  std::string Summary;
  NullableList<AICommand> Commands;
  std::string Error;
};

// One host of the user's ~/.ssh/config as OpenSSH would connect to it, and
// the profile made from it (ProfileID empty when none was made).
struct SSHConfigHost {
  std::string Alias;
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string IdentityFile;
  std::string IdentityAgent;
  std::string ProxyJump;
  std::string ProfileID;
};

// Event payloads.
struct TerminalDataEvent {
  std::string SessionID;
  std::string Data;  // raw bytes; made valid UTF-8 only when encoded
  int64_t Bytes = 0;
};

struct TerminalStatusEvent {
  std::string SessionID;
  std::string Status;
  std::string Message;
  int64_t Attempt = 0;
};

// What a tab is reopened with: the tmux session a durable SSH tab attaches
// to (made again when it is gone), the folder a local tab's shell starts in.
// Both empty: a fresh tab.
struct TerminalRestore {
  std::string DurableName;
  std::string Cwd;
};

// A durable tmux session of ours on a profile's server.
struct DurableSession {
  std::string Name;
  int64_t Created = 0;  // unix seconds
  bool Attached = false;
};

struct TerminalExitEvent {
  std::string SessionID;
  int64_t Code = 0;
  std::string Error;
};

struct TransferProgressEvent {
  std::string TransferID;
  std::string ProfileID;
  std::string Operation;
  std::string Path;
  std::string SourcePath;
  std::string TargetPath;
  std::string CurrentPath;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Status;
  std::string Error;
};

Json toJSON(const Forward&);
Json toJSON(const ForwardStatus&);
Json toJSON(const Profile&);
Json toJSON(const SecretPayload&);
Json toJSON(const AISettings&);
Json toJSON(const AppSettings&);
Json toJSON(const FileEntry&);
Json toJSON(const QuickPath&);
Json toJSON(const SSHConfigHost&);
Json toJSON(const AICommandRequest&);
Json toJSON(const AICommand&);
Json toJSON(const AICommandResponse&);
Json toJSON(const TerminalDataEvent&);
Json toJSON(const TerminalStatusEvent&);
Json toJSON(const TerminalExitEvent&);
Json toJSON(const TerminalRestore&);
Json toJSON(const DurableSession&);
Json toJSON(const TransferProgressEvent&);

Status fromJSON(const Json&, Forward&);
Status fromJSON(const Json&, ForwardStatus&);
Status fromJSON(const Json&, Profile&);
Status fromJSON(const Json&, SecretPayload&);
Status fromJSON(const Json&, AISettings&);
Status fromJSON(const Json&, AppSettings&);
Status fromJSON(const Json&, FileEntry&);
Status fromJSON(const Json&, QuickPath&);
Status fromJSON(const Json&, SSHConfigHost&);
Status fromJSON(const Json&, AICommandRequest&);
Status fromJSON(const Json&, AICommand&);
Status fromJSON(const Json&, AICommandResponse&);
Status fromJSON(const Json&, TerminalDataEvent&);
Status fromJSON(const Json&, TerminalStatusEvent&);
Status fromJSON(const Json&, TerminalExitEvent&);
Status fromJSON(const Json&, TerminalRestore&);
Status fromJSON(const Json&, DurableSession&);
Status fromJSON(const Json&, TransferProgressEvent&);

// Checks the forwards of a profile about to be saved and gives those with
// an empty id a fresh one. Errors name the forward by its place (1-based):
// a kind other than "local", "remote" or "dynamic"; a port outside 1-65535
// (a remote forward's bindPort may be 0: the server picks one); a missing
// target of a local or remote forward, or a target given to a dynamic one;
// an id used twice.
Status normalizeForwards(Profile& p);

// Orders a listing: newest first, then by lower-cased name; stable.
void SortFileEntries(std::vector<FileEntry>& entries);

// Unicode lower-casing of UTF-8 text (invalid bytes kept as they are).
std::string lowerUnicode(std::string_view s);

}  // namespace vt::models
