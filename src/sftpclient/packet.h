#pragma once
// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02): request
// encoders, a framer that cuts the channel's byte stream into packets, and
// decoders of the server's replies.
//
// This unit is pure: no I/O, no threads, no libssh, no GLib. The SFTP client
// feeds it what the "sftp" channel delivers and writes what it encodes, so
// everything a server sends passes through the checks here first. A reply
// that is malformed, truncated or larger than the limits gives an error
// value; nothing reads past the bytes it was given and nothing allocates on
// the word of a length or count that the packet cannot hold. Any such error
// means the stream can no longer be trusted: the client fails the connection.
//
// Typical use by the client:
//
//   std::string out;                                   // bytes for the channel
//   if (auto s = encodeOpen(out, id, path, kOpenRead, {}); !s) return s;
//   ...
//   framer.feed(bytesFromChannel);
//   while (true) {
//     auto p = framer.next();
//     if (!p) return failConnection(p.error());       // framing error
//     if (!*p) break;                                  // needs more bytes
//     const Packet& pkt = **p;                         // pkt.id matches a request
//     if (pkt.type == kFxpStatus) { auto st = decodeStatus(pkt); ... }
//     else { auto h = decodeHandle(pkt); ... }
//   }
//
// Views handed out by the framer (Packet::body, decodeData's bytes) point
// into its buffer and stay valid until the next feed().
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vt::sftpclient::proto {

inline constexpr uint32_t kVersion = 3;

// Packet types.
enum : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpRead = 5,
  kFxpWrite = 6,
  kFxpLstat = 7,
  kFxpFstat = 8,
  kFxpSetstat = 9,
  kFxpFsetstat = 10,
  kFxpOpendir = 11,
  kFxpReaddir = 12,
  kFxpRemove = 13,
  kFxpMkdir = 14,
  kFxpRmdir = 15,
  kFxpRealpath = 16,
  kFxpStat = 17,
  kFxpRename = 18,
  kFxpReadlink = 19,
  kFxpSymlink = 20,
  kFxpStatus = 101,
  kFxpHandle = 102,
  kFxpData = 103,
  kFxpName = 104,
  kFxpAttrs = 105,
  kFxpExtended = 200,
  kFxpExtendedReply = 201,
};

// Open flags (pflags of OPEN).
enum : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

// Status codes.
enum : uint32_t {
  kFxOk = 0,
  kFxEof = 1,
  kFxNoSuchFile = 2,
  kFxPermissionDenied = 3,
  kFxFailure = 4,
  kFxBadMessage = 5,
  kFxNoConnection = 6,
  kFxConnectionLost = 7,
  kFxOpUnsupported = 8,
};

// Attribute flags.
enum : uint32_t {
  kAttrSize = 0x00000001,
  kAttrUidGid = 0x00000002,
  kAttrPermissions = 0x00000004,
  kAttrAcModTime = 0x00000008,
  kAttrExtended = 0x80000000,
};

// File type bits of Attrs::permissions (the POSIX st_mode layout, which is
// what version 3 servers send).
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeSocket = 0140000;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeRegular = 0100000;
inline constexpr uint32_t kModeBlockDevice = 0060000;
inline constexpr uint32_t kModeDirectory = 0040000;
inline constexpr uint32_t kModeCharDevice = 0020000;
inline constexpr uint32_t kModeFifo = 0010000;

// Largest data of one READ or WRITE to a server that states no limits of
// its own. OpenSSH's sftp-server drops the whole connection on a
// message over 256 KiB, and old clients moved 32 KiB per request; 64 KiB
// pieces stay far inside the limit while halving the number of requests.
// Callers split larger transfers; the encoders refuse more.
inline constexpr uint32_t kMaxDataChunk = 64 * 1024;

// Largest data of one WRITE, sent only to a server whose limits allow it
// (limits@openssh.com). OpenSSH's server states 255 KiB, which leaves room
// for the header below its 256 KiB message limit, and its own client writes
// that much per request. Every WRITE costs the server a reply and a loop
// through its event handling; at 64 KiB per WRITE those costs made the
// server's side of an upload a quarter more expensive.
inline constexpr uint32_t kMaxWriteChunk = 255 * 1024;
// Smallest WRITE we go down to, whatever a server states.
inline constexpr uint32_t kMinWriteChunk = 1024;
// Largest data one READ asks for, likewise only from a server whose limits
// allow it: each READ costs the server a read call and a reply, and
// OpenSSH's client reads as much per request.
inline constexpr uint32_t kMaxReadChunk = 255 * 1024;
// Smallest READ we go down to, whatever a server states.
inline constexpr uint32_t kMinReadChunk = 1024;

// Largest request we send, counted like the length field (type byte onward):
// OpenSSH's sftp-server's own limit, past which it hangs up.
inline constexpr uint32_t kMaxRequestLength = 256 * 1024;

// Largest reply we accept, counted like the length field. OpenSSH's client
// refuses replies over 256 KiB, so servers that work with it stay below; our
// largest replies are DATA for a READ of at most kMaxReadChunk and a NAME
// batch of READDIR (OpenSSH sends at most 100 names). The extra kibibyte is
// room for headers around a payload sized to exactly 256 KiB. Anything larger
// is taken for a broken or hostile stream, before any of it is buffered.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024 + 1024;

// The draft's limit on handle strings.
inline constexpr size_t kMaxHandleLength = 256;

using ExtensionPair = std::pair<std::string, std::string>;

struct Attrs {
  uint32_t flags = 0;  // which fields below are present (kAttr*)
  uint64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0;
  uint32_t mtime = 0;
  std::vector<ExtensionPair> extended;

  bool has(uint32_t flag) const { return (flags & flag) != 0; }
  bool isDir() const { return has(kAttrPermissions) && (permissions & kModeTypeMask) == kModeDirectory; }
  bool isSymlink() const { return has(kAttrPermissions) && (permissions & kModeTypeMask) == kModeSymlink; }

  static Attrs withPermissions(uint32_t perm) {
    Attrs a;
    a.flags = kAttrPermissions;
    a.permissions = perm;
    return a;
  }

  bool operator==(const Attrs&) const = default;
};

// ---- Requests (client to server) ----
//
// Each encoder appends one whole packet (length, type, id, fields) to `out`
// and allocates nothing beyond the growth of `out`. A request that would be
// longer than kMaxRequestLength (or a READ over kMaxReadChunk, a WRITE over
// kMaxWriteChunk) is refused and leaves `out` as it was.

void encodeInit(std::string& out);
[[nodiscard]] Status encodeOpen(std::string& out, uint32_t id, std::string_view path, uint32_t pflags,
                                const Attrs& attrs);
[[nodiscard]] Status encodeClose(std::string& out, uint32_t id, std::string_view handle);
[[nodiscard]] Status encodeRead(std::string& out, uint32_t id, std::string_view handle, uint64_t offset,
                                uint32_t length);
[[nodiscard]] Status encodeWrite(std::string& out, uint32_t id, std::string_view handle, uint64_t offset,
                                 std::string_view data);
[[nodiscard]] Status encodeLstat(std::string& out, uint32_t id, std::string_view path);
[[nodiscard]] Status encodeFstat(std::string& out, uint32_t id, std::string_view handle);
[[nodiscard]] Status encodeStat(std::string& out, uint32_t id, std::string_view path);
[[nodiscard]] Status encodeSetstat(std::string& out, uint32_t id, std::string_view path, const Attrs& attrs);
[[nodiscard]] Status encodeFsetstat(std::string& out, uint32_t id, std::string_view handle, const Attrs& attrs);
[[nodiscard]] Status encodeOpendir(std::string& out, uint32_t id, std::string_view path);
[[nodiscard]] Status encodeReaddir(std::string& out, uint32_t id, std::string_view handle);
[[nodiscard]] Status encodeRemove(std::string& out, uint32_t id, std::string_view path);
[[nodiscard]] Status encodeMkdir(std::string& out, uint32_t id, std::string_view path, const Attrs& attrs);
[[nodiscard]] Status encodeRmdir(std::string& out, uint32_t id, std::string_view path);
[[nodiscard]] Status encodeRealpath(std::string& out, uint32_t id, std::string_view path);
[[nodiscard]] Status encodeRename(std::string& out, uint32_t id, std::string_view oldPath, std::string_view newPath);
[[nodiscard]] Status encodeReadlink(std::string& out, uint32_t id, std::string_view path);
// Makes linkPath a symbolic link to target. The fields go in OpenSSH's order
// (target first), which is the reverse of the draft's: OpenSSH's server is
// what nearly every server runs, and other servers follow it.
[[nodiscard]] Status encodeSymlink(std::string& out, uint32_t id, std::string_view target, std::string_view linkPath);
// An extension request: its name, then `payload` as the extension defines it
// (already encoded, for example with appendString).
[[nodiscard]] Status encodeExtended(std::string& out, uint32_t id, std::string_view name, std::string_view payload);
// posix-rename@openssh.com: rename that replaces an existing target.
inline constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
[[nodiscard]] Status encodePosixRename(std::string& out, uint32_t id, std::string_view oldPath,
                                       std::string_view newPath);
// limits@openssh.com: the server's limits on messages, READs, WRITEs and
// open handles, answered with an EXTENDED_REPLY (decodeLimits).
inline constexpr std::string_view kLimits = "limits@openssh.com";
[[nodiscard]] Status encodeLimits(std::string& out, uint32_t id);

// Wire primitives, for extension payloads.
void appendU32(std::string& out, uint32_t v);
void appendU64(std::string& out, uint64_t v);
void appendString(std::string& out, std::string_view s);
void appendAttrs(std::string& out, const Attrs& attrs);
// Big-endian 32-bit number at p (which must hold four bytes).
uint32_t loadU32(const char* p);

// Reads fields off the front of a view, for reply bodies and extension
// payloads: every read checks what is left, and a read that fails consumes
// nothing.
class WireReader {
 public:
  explicit WireReader(std::string_view in) : in_(in) {}

  [[nodiscard]] bool u32(uint32_t& v);
  [[nodiscard]] bool u64(uint64_t& v);
  [[nodiscard]] bool string(std::string_view& s);  // views into the input
  [[nodiscard]] bool string(std::string& s);

  size_t left() const { return in_.size(); }
  bool empty() const { return in_.empty(); }
  std::string_view rest() const { return in_; }

 private:
  std::string_view in_;
};

// ---- Framing ----

struct Packet {
  uint8_t type = 0;
  bool hasId = false;      // every type but INIT and VERSION carries a request id
  uint32_t id = 0;
  std::string_view body;   // the bytes after the id (after the type without one)
};

class Framer {
 public:
  // Bytes as the channel delivered them, in any chunking. Invalidates the
  // views of packets returned so far.
  void feed(std::string_view bytes);
  // The next whole packet; no value while more bytes are needed; an error
  // when the stream is broken (length over kMaxPacketLength, a packet too
  // short for its type and id). The error is sticky: every later call
  // returns it again, since the packet boundaries are lost.
  Result<std::optional<Packet>> next();
  // Bytes fed but not yet returned as packets.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
  std::optional<Error> broken_;
};

// ---- Replies (server to client) ----
//
// Each decoder first checks the packet's type and refuses another one; bytes
// after the last field are ignored, as later protocol revisions may append
// fields.

struct VersionReply {
  uint32_t version = 0;
  std::vector<ExtensionPair> extensions;  // name, data (e.g. "posix-rename@openssh.com", "1")

  bool hasExtension(std::string_view name) const;
};

struct StatusReply {
  uint32_t code = kFxOk;
  std::string message;   // empty when the server sent none
  std::string language;

  bool operator==(const StatusReply&) const = default;
};

struct NameEntry {
  std::string filename;
  std::string longname;  // "ls -l" line of the server; only for display
  Attrs attrs;

  bool operator==(const NameEntry&) const = default;
};

Result<VersionReply> decodeVersion(const Packet& p);
// A missing message or language tag is taken as empty (some servers send only
// the code); a truncated code or a truncated string is an error.
Result<StatusReply> decodeStatus(const Packet& p);
Result<std::string> decodeHandle(const Packet& p);
// The data bytes, viewing into the packet.
Result<std::string_view> decodeData(const Packet& p);
Result<std::vector<NameEntry>> decodeName(const Packet& p);
Result<Attrs> decodeAttrsReply(const Packet& p);
// The extension-specific rest of the packet, viewing into it.
Result<std::string_view> decodeExtendedReply(const Packet& p);

// A server's answer to limits@openssh.com. 0 means the server states no
// limit of that kind.
struct Limits {
  uint64_t maxPacket = 0;  // whole message, length field excluded
  uint64_t maxRead = 0;
  uint64_t maxWrite = 0;
  uint64_t maxOpenHandles = 0;

  bool operator==(const Limits&) const = default;
};
Result<Limits> decodeLimits(const Packet& p);
// Data per WRITE to a server with `limits`: its maximum WRITE, with room for
// the header below its maximum message, kept between kMinWriteChunk and
// kMaxWriteChunk. A server that states neither gets kMaxDataChunk.
uint32_t writeChunkFor(const Limits& limits);
// Data per READ from a server with `limits`: its maximum READ, with room for
// the DATA reply's header below its maximum message, kept between
// kMinReadChunk and kMaxReadChunk. A server that states neither gets
// kMaxDataChunk.
uint32_t readChunkFor(const Limits& limits);
// An attribute block on its own; `in` is advanced past it.
Result<Attrs> decodeAttrs(std::string_view& in);

// ---- Status codes as errors ----

// OpenSSH's wording in lower case: "no such file", "permission denied",
// "failure", "bad message", "no connection", "connection lost",
// "operation unsupported", "end of file", "success".
std::string statusText(uint32_t code);
// The error for a status reply: kind NotFound for "no such file", Generic
// otherwise. The text is statusText, followed by the server's message when it
// says something else (control characters replaced, length capped, as it ends
// up on the user's screen).
Error statusError(const StatusReply& st);
// Success for kFxOk, statusError otherwise.
Status checkStatus(const StatusReply& st);

// ---- Replies, for tests and fake servers ----
// The client never sends these; they let tests and fuzz seeds build exact
// server replies with the same primitives.

void encodeVersionReply(std::string& out, uint32_t version, const std::vector<ExtensionPair>& extensions);
void encodeStatusReply(std::string& out, uint32_t id, uint32_t code, std::string_view message,
                       std::string_view language);
void encodeHandleReply(std::string& out, uint32_t id, std::string_view handle);
void encodeDataReply(std::string& out, uint32_t id, std::string_view data);
void encodeNameReply(std::string& out, uint32_t id, const std::vector<NameEntry>& entries);
void encodeAttrsReply(std::string& out, uint32_t id, const Attrs& attrs);
void encodeExtendedReply(std::string& out, uint32_t id, std::string_view payload);

}  // namespace vt::sftpclient::proto
