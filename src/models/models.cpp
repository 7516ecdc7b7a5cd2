/*
 * Turns the shared records into JSON objects and back, and holds a few helpers for checking
 * forwards and ordering listings. Each record has a toJSON that sets its keys one by one and a
 * fromJSON that reads the same keys into an existing record. The two lists are kept in step by
 * hand: a key added on one side only is lost on a round trip. Raw bytes such as file names and
 * terminal output are made valid UTF-8 on the way out, in the JSON copy and not in the record.
 * Nothing here keeps state between calls, and reading does not judge values; normalizeForwards
 * does that for forwards as a separate step.
 */
#include "models/models.h"

#include <glib.h>

#include <algorithm>
#include <set>

#include "base/uuid.h"

namespace vt::models {
namespace {
// Adds key only when the value is not empty / zero / false.
template <class T>
void putOmitEmpty(Json& j, const char* key, const T& v) {
  // The choice has to be made at compile time: a string does not convert to bool, so the other
  // branch would not compile for it.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.empty()) j[key] = v;
  } else {
    // Numbers and flags count as empty when they convert to false, so 0 is left out while a
    // negative number is still written.
    if (v) j[key] = v;
  }
}
}  // namespace

Json toJSON(const Forward& f) {
  Json j = Json::object();
  j["id"] = f.ID;
  j["kind"] = f.Kind;
  j["bindAddress"] = f.BindAddress;
  j["bindPort"] = f.BindPort;
  j["targetHost"] = f.TargetHost;
  j["targetPort"] = f.TargetPort;
  j["autoStart"] = f.AutoStart;
  return j;
}

// Kind, ports and target are taken as read; the rules that tie them together are checked in
// normalizeForwards.
Status fromJSON(const Json& j, Forward& f) {
  return ObjectReader(j, "Forward")
      .field("id", f.ID)
      .field("kind", f.Kind)
      .field("bindAddress", f.BindAddress)
      .field("bindPort", f.BindPort)
      .field("targetHost", f.TargetHost)
      .field("targetPort", f.TargetPort)
      .field("autoStart", f.AutoStart)
      .status();
}

// Written in full even when nothing has happened yet: no error gives "" and idle counters give 0.
Json toJSON(const ForwardStatus& s) {
  Json j = Json::object();
  j["profileID"] = s.ProfileID;
  j["id"] = s.ID;
  j["state"] = s.State;
  j["error"] = s.Error;
  j["connections"] = s.Connections;
  j["bytesIn"] = s.BytesIn;
  j["bytesOut"] = s.BytesOut;
  return j;
}

Status fromJSON(const Json& j, ForwardStatus& s) {
  return ObjectReader(j, "ForwardStatus")
      .field("profileID", s.ProfileID)
      .field("id", s.ID)
      .field("state", s.State)
      .field("error", s.Error)
      .field("connections", s.Connections)
      .field("bytesIn", s.BytesIn)
      .field("bytesOut", s.BytesOut)
      .status();
}

// Walks the list once, changing it in place, and stops at the first entry that breaks a rule.
// Entries before that one may already have been given an id, so a failed call can leave the
// profile partly filled in.
Status normalizeForwards(Profile& p) {
  // An absent list is valid and stays absent; it is not turned into an empty one.
  if (!p.Forwards) return ok();
  // Holds the ids seen so far in this profile only; the same id in two profiles is not noticed
  // here.
  std::set<std::string> ids;
  int n = 0;
  for (auto& f : *p.Forwards) {
    // The counter goes up before any check, so messages start at "forward 1: ".
    const std::string at = "forward " + std::to_string(++n) + ": ";
    if (f.Kind != "local" && f.Kind != "remote" && f.Kind != "dynamic")
      return fail(at + "kind must be \"local\", \"remote\" or \"dynamic\"");
    // Port 0 is excused for this one kind only. A remote forward with 0 passes, a local or dynamic
    // one with 0 fails the range check below, and so does a remote one with -1.
    const bool serverPicks = f.Kind == "remote" && f.BindPort == 0;
    if (!serverPicks && (f.BindPort < 1 || f.BindPort > 65535)) return fail(at + "bind port must be 1-65535");
    if (f.Kind == "dynamic") {
      // A leftover target is refused, not dropped, so either a host or a port other than 0 is
      // enough to fail.
      if (!f.TargetHost.empty() || f.TargetPort != 0) return fail(at + "a dynamic forward takes no target");
    } else {
      if (f.TargetHost.empty()) return fail(at + "target host is required");
      if (f.TargetPort < 1 || f.TargetPort > 65535) return fail(at + "target port must be 1-65535");
    }
    // Has to come before the uniqueness check: two entries with empty ids would otherwise clash
    // with each other. Filled in here, they get their own ids, which are then recorded like given
    // ones.
    if (f.ID.empty()) f.ID = newUUID();
    // The insert reports false when the id is already in the set, so the later of two equal
    // entries is the one named in the error.
    if (!ids.insert(f.ID).second) return fail(at + "id \"" + f.ID + "\" is used twice");
  }
  return ok();
}

// Most keys are written even when empty; the three optional ones go through putOmitEmpty and
// vanish when unset.
Json toJSON(const Profile& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["username"] = p.Username;
  j["authType"] = p.AuthType;
  j["keyPath"] = p.KeyPath;
  j["secretRef"] = p.SecretRef;
  j["proxyRef"] = p.ProxyRef;
  putOmitEmpty(j, "identityAgent", p.IdentityAgent);
  putOmitEmpty(j, "sshConfigAlias", p.SSHConfigAlias);
  putOmitEmpty(j, "durable", p.Durable);
  j["priority"] = p.Priority;
  // Passed on as it is, without the replacement by [] that an absent forwards list gets below.
  j["tags"] = encodeList(p.Tags);
  // An absent list is written as [], so after saving and loading, a profile that never had
  // forwards looks like one whose list is empty.
  j["forwards"] = p.Forwards ? encodeList(p.Forwards) : Json::array();
  j["createdAt"] = encodeTime(p.CreatedAt);
  j["updatedAt"] = encodeTime(p.UpdatedAt);
  return j;
}

Status fromJSON(const Json& j, Profile& p) {
  return ObjectReader(j, "Profile")
      .field("id", p.ID)
      .field("name", p.Name)
      .field("host", p.Host)
      .field("port", p.Port)
      .field("username", p.Username)
      .field("authType", p.AuthType)
      .field("keyPath", p.KeyPath)
      .field("secretRef", p.SecretRef)
      .field("proxyRef", p.ProxyRef)
      .field("identityAgent", p.IdentityAgent)
      .field("sshConfigAlias", p.SSHConfigAlias)
      .field("durable", p.Durable)
      .field("priority", p.Priority)
      .field("tags", p.Tags)
      .field("forwards", p.Forwards)
      .field("createdAt", p.CreatedAt)
      .field("updatedAt", p.UpdatedAt)
      .status();
}

// The values go in unmasked, so whatever holds the result holds the password, the key and its
// passphrase in clear text.
Json toJSON(const SecretPayload& s) {
  Json j = Json::object();
  j["password"] = s.Password;
  j["privateKey"] = s.PrivateKey;
  j["passphrase"] = s.Passphrase;
  return j;
}

Status fromJSON(const Json& j, SecretPayload& s) {
  return ObjectReader(j, "SecretPayload")
      .field("password", s.Password)
      .field("privateKey", s.PrivateKey)
      .field("passphrase", s.Passphrase)
      .status();
}

Json toJSON(const AISettings& a) {
  Json j = Json::object();
  j["enabled"] = a.Enabled;
  j["provider"] = a.Provider;
  j["baseURL"] = a.BaseURL;
  j["model"] = a.Model;
  j["maxContextBytes"] = a.MaxContextBytes;
  // Only says whether a key is set up; the record has no field for the key itself.
  j["apiKeyConfigured"] = a.APIKeyConfigured;
  return j;
}

Status fromJSON(const Json& j, AISettings& a) {
  return ObjectReader(j, "AISettings")
      .field("enabled", a.Enabled)
      .field("provider", a.Provider)
      .field("baseURL", a.BaseURL)
      .field("model", a.Model)
      .field("maxContextBytes", a.MaxContextBytes)
      .field("apiKeyConfigured", a.APIKeyConfigured)
      .status();
}

Json toJSON(const AppSettings& s) {
  Json j = Json::object();
  j["theme"] = s.Theme;
  j["fontFamily"] = s.FontFamily;
  j["fontSize"] = s.FontSize;
  j["scrollbackPolicy"] = s.ScrollbackPolicy;
  j["defaultShell"] = s.DefaultShell;
  j["dataDir"] = s.DataDir;
  j["sessionLogsEnabled"] = s.SessionLogsEnabled;
  j["blockedCommandRuleIDs"] = encodeList(s.BlockedCommandRuleIDs);
  j["appLockEnabled"] = s.AppLockEnabled;
  j["appLockTimeoutSeconds"] = s.AppLockTimeoutSeconds;
  j["appLockPasswordHash"] = s.AppLockPasswordHash;
  j["askBeforeClosing"] = s.AskBeforeClosing;
  j["copyOnSelect"] = s.CopyOnSelect;
  j["restoreSessions"] = s.RestoreSessions;
  // Nested as an object of its own, and written even when the assistant is turned off.
  j["ai"] = toJSON(s.AI);
  return j;
}

// No defaults are set here. What a key missing from older settings means, such as askBeforeClosing
// being on, is decided by the initialisers of AppSettings.
Status fromJSON(const Json& j, AppSettings& s) {
  return ObjectReader(j, "AppSettings")
      .field("theme", s.Theme)
      .field("fontFamily", s.FontFamily)
      .field("fontSize", s.FontSize)
      .field("scrollbackPolicy", s.ScrollbackPolicy)
      .field("defaultShell", s.DefaultShell)
      .field("dataDir", s.DataDir)
      .field("sessionLogsEnabled", s.SessionLogsEnabled)
      .field("blockedCommandRuleIDs", s.BlockedCommandRuleIDs)
      .field("appLockEnabled", s.AppLockEnabled)
      .field("appLockTimeoutSeconds", s.AppLockTimeoutSeconds)
      .field("appLockPasswordHash", s.AppLockPasswordHash)
      .field("askBeforeClosing", s.AskBeforeClosing)
      .field("copyOnSelect", s.CopyOnSelect)
      .field("restoreSessions", s.RestoreSessions)
      .field("ai", s.AI)
      .status();
}

// File names on Linux can hold bytes that are not UTF-8, which JSON text cannot carry, so name and
// path are repaired here. The record keeps the original bytes.
Json toJSON(const FileEntry& e) {
  Json j = Json::object();
  j["name"] = toValidUTF8(e.Name);
  j["path"] = toValidUTF8(e.Path);
  j["size"] = e.Size;
  j["mode"] = e.Mode;
  j["isDir"] = e.IsDir;
  j["modTime"] = encodeTime(e.ModTime);
  return j;
}

Status fromJSON(const Json& j, FileEntry& e) {
  return ObjectReader(j, "FileEntry")
      .field("name", e.Name)
      .field("path", e.Path)
      .field("size", e.Size)
      .field("mode", e.Mode)
      .field("isDir", e.IsDir)
      .field("modTime", e.ModTime)
      .status();
}

Json toJSON(const QuickPath& q) {
  Json j = Json::object();
  j["label"] = q.Label;
  j["path"] = toValidUTF8(q.Path);
  return j;
}

Status fromJSON(const Json& j, QuickPath& q) {
  return ObjectReader(j, "QuickPath").field("label", q.Label).field("path", q.Path).status();
}

// The texts taken from the configuration file are repaired to valid UTF-8; the profile id is
// written unchanged.
Json toJSON(const SSHConfigHost& h) {
  Json j = Json::object();
  j["alias"] = toValidUTF8(h.Alias);
  j["host"] = toValidUTF8(h.Host);
  j["port"] = h.Port;
  j["username"] = toValidUTF8(h.Username);
  j["identityFile"] = toValidUTF8(h.IdentityFile);
  j["identityAgent"] = toValidUTF8(h.IdentityAgent);
  j["proxyJump"] = toValidUTF8(h.ProxyJump);
  j["profileID"] = h.ProfileID;
  return j;
}

Status fromJSON(const Json& j, SSHConfigHost& h) {
  return ObjectReader(j, "SSHConfigHost")
      .field("alias", h.Alias)
      .field("host", h.Host)
      .field("port", h.Port)
      .field("username", h.Username)
      .field("identityFile", h.IdentityFile)
      .field("identityAgent", h.IdentityAgent)
      .field("proxyJump", h.ProxyJump)
      .field("profileID", h.ProfileID)
      .status();
}

Json toJSON(const AICommandRequest& r) {
  Json j = Json::object();
  j["message"] = r.Message;
  j["sessionID"] = r.SessionID;
  j["sessionTitle"] = r.SessionTitle;
  j["sessionSubtitle"] = r.SessionSubtitle;
  j["terminalContext"] = r.TerminalContext;
  return j;
}

Status fromJSON(const Json& j, AICommandRequest& r) {
  return ObjectReader(j, "AICommandRequest")
      .field("message", r.Message)
      .field("sessionID", r.SessionID)
      .field("sessionTitle", r.SessionTitle)
      .field("sessionSubtitle", r.SessionSubtitle)
      .field("terminalContext", r.TerminalContext)
      .status();
}

Json toJSON(const AICommand& c) {
  Json j = Json::object();
  j["command"] = c.Command;
  j["reason"] = c.Reason;
  j["risk"] = c.Risk;
  // Appears only when true, so a reader must take a missing key as not blocked.
  putOmitEmpty(j, "blocked", c.Blocked);
  putOmitEmpty(j, "blockedReason", c.BlockedReason);
  return j;
}

Status fromJSON(const Json& j, AICommand& c) {
  return ObjectReader(j, "AICommand")
      .field("command", c.Command)
      .field("reason", c.Reason)
      .field("risk", c.Risk)
      .field("blocked", c.Blocked)
      .field("blockedReason", c.BlockedReason)
      .status();
}

Json toJSON(const AICommandResponse& r) {
  Json j = Json::object();
  j["summary"] = r.Summary;
  // Always a list for the page, [] when the plan has no commands.
  j["commands"] = r.Commands ? encodeList(r.Commands) : Json::array();
  putOmitEmpty(j, "error", r.Error);
  return j;
}

Status fromJSON(const Json& j, AICommandResponse& r) {
  return ObjectReader(j, "AICommandResponse")
      .field("summary", r.Summary)
      .field("commands", r.Commands)
      .field("error", r.Error)
      .status();
}

Json toJSON(const TerminalDataEvent& e) {
  Json j = Json::object();
  j["sessionID"] = e.SessionID;
  j["data"] = toValidUTF8(e.Data);
  // The count is written as given and not worked out from the text, whose length may change when
  // invalid bytes are repaired.
  j["bytes"] = e.Bytes;
  return j;
}

Status fromJSON(const Json& j, TerminalDataEvent& e) {
  return ObjectReader(j, "TerminalDataEvent")
      .field("sessionID", e.SessionID)
      .field("data", e.Data)
      .field("bytes", e.Bytes)
      .status();
}

Json toJSON(const TerminalStatusEvent& e) {
  Json j = Json::object();
  j["sessionID"] = e.SessionID;
  j["status"] = e.Status;
  j["message"] = e.Message;
  // Left out at 0, so a status with no attempt number carries no such key.
  putOmitEmpty(j, "attempt", e.Attempt);
  return j;
}

Status fromJSON(const Json& j, TerminalStatusEvent& e) {
  return ObjectReader(j, "TerminalStatusEvent")
      .field("sessionID", e.SessionID)
      .field("status", e.Status)
      .field("message", e.Message)
      .field("attempt", e.Attempt)
      .status();
}

Json toJSON(const TerminalExitEvent& e) {
  Json j = Json::object();
  j["sessionID"] = e.SessionID;
  // Written even when 0, since 0 is a real exit code and must not look like a missing one.
  j["code"] = e.Code;
  j["error"] = e.Error;
  return j;
}

Json toJSON(const TerminalRestore& r) {
  Json j = Json::object();
  j["durableName"] = r.DurableName;
  j["cwd"] = r.Cwd;
  return j;
}

Status fromJSON(const Json& j, TerminalRestore& r) {
  return ObjectReader(j, "TerminalRestore").field("durableName", r.DurableName).field("cwd", r.Cwd).status();
}

Json toJSON(const DurableSession& d) {
  Json j = Json::object();
  j["name"] = d.Name;
  j["created"] = d.Created;
  j["attached"] = d.Attached;
  return j;
}

Status fromJSON(const Json& j, DurableSession& d) {
  return ObjectReader(j, "DurableSession")
      .field("name", d.Name)
      .field("created", d.Created)
      .field("attached", d.Attached)
      .status();
}

Status fromJSON(const Json& j, TerminalExitEvent& e) {
  return ObjectReader(j, "TerminalExitEvent")
      .field("sessionID", e.SessionID)
      .field("code", e.Code)
      .field("error", e.Error)
      .status();
}

Json toJSON(const TransferProgressEvent& e) {
  Json j = Json::object();
  j["transferID"] = e.TransferID;
  j["profileID"] = e.ProfileID;
  j["operation"] = e.Operation;
  j["path"] = toValidUTF8(e.Path);
  // The path above is always written, while these three appear only when set, so readers have to
  // cope with their absence.
  putOmitEmpty(j, "sourcePath", toValidUTF8(e.SourcePath));
  putOmitEmpty(j, "targetPath", toValidUTF8(e.TargetPath));
  putOmitEmpty(j, "currentPath", toValidUTF8(e.CurrentPath));
  // Both counters are written at 0 too, so a transfer that has just begun still reports its
  // progress.
  j["done"] = e.Done;
  j["total"] = e.Total;
  j["status"] = e.Status;
  putOmitEmpty(j, "error", e.Error);
  return j;
}

Status fromJSON(const Json& j, TransferProgressEvent& e) {
  return ObjectReader(j, "TransferProgressEvent")
      .field("transferID", e.TransferID)
      .field("profileID", e.ProfileID)
      .field("operation", e.Operation)
      .field("path", e.Path)
      .field("sourcePath", e.SourcePath)
      .field("targetPath", e.TargetPath)
      .field("currentPath", e.CurrentPath)
      .field("done", e.Done)
      .field("total", e.Total)
      .field("status", e.Status)
      .field("error", e.Error)
      .status();
}

std::string lowerUnicode(std::string_view s) {
  // Character by character with the simple (one-to-one) Unicode mapping, so
  // a name never changes length in characters; bytes that are not valid
  // UTF-8 are kept as they are.
  std::string out;
  // Only a first guess at the size: a lower-case form can take more bytes, as U+023A (two bytes)
  // becomes U+2C65 (three), and the string then grows.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Needed unsigned: where char is signed, bytes from 0x80 up would be negative, pass for ASCII
    // below and make a bad index into g_utf8_skip.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      i++;
      continue;
    }
    const gchar* p = s.data() + i;
    // The view need not end in a zero byte, so the number of bytes left is passed to stop the
    // decoder at its end.
    gunichar u = g_utf8_get_char_validated(p, static_cast<gssize>(s.size() - i));
    // GLib returns -1 for an invalid sequence and -2 for one cut off at the end. In either case,
    // or when isValidUTF8 disagrees, a single byte is copied and the scan resumes at the next, so
    // FF 41 becomes FF 61.
    if (u == static_cast<gunichar>(-1) || u == static_cast<gunichar>(-2) || !isValidUTF8(s.substr(i, g_utf8_skip[c]))) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    size_t len = static_cast<size_t>(g_utf8_skip[c]);
    // g_unichar_to_utf8 writes at most six bytes and no ending zero, which is why the append needs
    // the returned length.
    char buf[8];
    gint n = g_unichar_to_utf8(g_unichar_tolower(u), buf);
    out.append(buf, static_cast<size_t>(n));
    // Steps by the length of the source character, not of the one written, since the two can
    // differ. For C3 84 42 the scan reads U+00C4, writes C3 A4, moves on two bytes and turns 42
    // into 62.
    i += len;
  }
  return out;
}

// Sorts positions instead of records, so each name is lower-cased once and each record is moved
// only after the order is settled. Folders are not grouped apart from files.
void SortFileEntries(std::vector<FileEntry>& entries) {
  std::vector<size_t> idx(entries.size());
  std::vector<std::string> lower(entries.size());
  for (size_t i = 0; i < entries.size(); i++) {
    idx[i] = i;
    lower[i] = lowerUnicode(entries[i].Name);
  }
  // The name counts only between equal times. With b at time 10, B at 20 and a at 20, the order
  // becomes a, B, b. Names compare byte by byte, so "z" comes before "ä", and names that differ
  // only in case keep their incoming order.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    const Time& ta = entries[a].ModTime;
    const Time& tb = entries[b].ModTime;
    if (!ta.sameInstant(tb)) return ta.after(tb);
    return lower[a] < lower[b];
  });
  std::vector<FileEntry> out;
  out.reserve(entries.size());
  // Moving has to wait until the sort is over, because the comparison reads the times from
  // entries. Each position occurs once in idx, so no record is moved from twice.
  for (size_t i : idx) out.push_back(std::move(entries[i]));
  entries = std::move(out);
}

}  // namespace vt::models
