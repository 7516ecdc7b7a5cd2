/*
 * Turns SFTP requests into length-prefixed packets and cuts the incoming byte stream back into
 * packets whose bodies are decoded field by field. On the way out, RequestWriter reserves the
 * length, the append functions add the fields, and finish() fills the length in or withdraws the
 * request. On the way in, Framer buffers bytes and yields a Packet viewing its buffer; a decoder
 * checks the type and walks the body with WireReader. The shared state is small: the caller's
 * output string, and the framer's buffer and read position. Views from next() must be used or
 * copied before the next feed().
 */
#include "sftpclient/packet.h"

#include <algorithm>

namespace vt::sftpclient::proto {

// Bytes go through unsigned char first: where char is signed, a byte such as 0xFF would widen to a
// negative number and spill ones into the higher bytes. 00 00 01 02 gives 258.
uint32_t loadU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

namespace {

// The flags whose fields appendAttrs can write. A new flag added here needs its field written
// there and read in decodeAttrs, at the same place in the order.
constexpr uint32_t kKnownAttrFlags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;

// Smallest wire size of a NAME entry (two empty strings and an empty
// attribute block) and of an extension pair (two empty strings): a count
// larger than the remaining bytes divided by these cannot be honest.
constexpr size_t kMinNameEntry = 4 + 4 + 4;
constexpr size_t kMinPair = 4 + 4;

// Server text shown to the user is capped; OpenSSH's messages are a few words.
constexpr size_t kMaxShownMessage = 256;

// Only used in error texts, so it names just the types that a decoder here expects. Request types
// come out as "unknown", which is why expectType prints the number as well.
const char* typeName(uint8_t type) {
  switch (type) {
    case kFxpVersion: return "VERSION";
    case kFxpStatus: return "STATUS";
    case kFxpHandle: return "HANDLE";
    case kFxpData: return "DATA";
    case kFxpName: return "NAME";
    case kFxpAttrs: return "ATTRS";
    case kFxpExtendedReply: return "EXTENDED_REPLY";
    default: return "unknown";
  }
}

// Returns the bare std::unexpected, so one helper serves decoders with different result types.
std::unexpected<Error> malformed(const char* what, const std::string& detail) {
  return fail(std::string("sftp: bad ") + what + " reply: " + detail);
}

// The packet decoders run this before touching the body. A STATUS sent in place of a HANDLE or
// DATA is an error here too, so the caller has to look at Packet::type and pick the decoder first.
Status expectType(const Packet& p, uint8_t want) {
  if (p.type == want) return ok();
  return fail("sftp: unexpected reply type " + std::to_string(p.type) + " (" + typeName(p.type) + ") where " +
              typeName(want) + " was expected");
}

// Builds one request in place: a length placeholder, the type and the id, the
// fields, then the length patched in. A request over the server's limit is
// taken back out.
class RequestWriter {
 public:
  // start_ is an offset, not a pointer, because appending may reallocate the string. It need not
  // be 0: the output may already hold earlier packets, which stay untouched.
  RequestWriter(std::string& out, uint8_t type, uint32_t id) : out_(out), start_(out.size()) {
    appendU32(out_, 0);
    out_.push_back(char(type));
    appendU32(out_, id);
  }
  std::string& out() { return out_; }

  // Must come after the last field. The length leaves out its own four bytes: a CLOSE with a
  // 4-byte handle has 1 + 4 + 4 + 4 = 13, and the output grows by 17. On refusal the output
  // shrinks back to start_, dropping this request alone.
  Status finish() {
    size_t len = out_.size() - start_ - 4;
    if (len > kMaxRequestLength) {
      out_.resize(start_);
      return fail("sftp: request too large: " + std::to_string(len) + " bytes");
    }
    patchLength(out_, start_, len);
    return ok();
  }

  // Overwrites the four placeholder bytes, most significant first; each cast keeps the low eight
  // bits. It is static so that ReplyWriter can share it.
  static void patchLength(std::string& out, size_t at, size_t len) {
    out[at] = char(len >> 24);
    out[at + 1] = char(len >> 16);
    out[at + 2] = char(len >> 8);
    out[at + 3] = char(len);
  }

 private:
  std::string& out_;
  size_t start_;
};

// Covers the requests whose only field after the id is one string. A path and a handle have the
// same wire form, so both kinds go through here.
Status encodePathRequest(std::string& out, uint8_t type, uint32_t id, std::string_view s) {
  RequestWriter w(out, type, id);
  appendString(w.out(), s);
  return w.finish();
}

// Replies are only built by tests and fakes and are not limited.
class ReplyWriter {
 public:
  ReplyWriter(std::string& out, uint8_t type) : out_(out), start_(out.size()) {
    appendU32(out_, 0);
    out_.push_back(char(type));
  }
  // The length is filled in when the writer goes out of scope, so a reply is complete only after
  // the encoder's block ends, and the output string must outlive the writer.
  ~ReplyWriter() { RequestWriter::patchLength(out_, start_, out_.size() - start_ - 4); }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  size_t start_;
};

// Folds only A to Z, whatever the locale. The sizes are compared first because std::equal takes no
// end for b and would read past a shorter one.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
         });
}

// A server's message as it may be shown: no control characters (a hostile
// server could otherwise move the cursor or clear a terminal that prints it),
// at most kMaxShownMessage bytes, not cut inside a UTF-8 character.
std::string shownMessage(std::string_view msg) {
  if (msg.size() > kMaxShownMessage) {
    // msg[cut] is the first byte to be dropped. While it is a continuation byte (10xxxxxx) the cut
    // lies inside a character and moves back. With a three-byte character at 255 to 257, the cut
    // goes from 256 to 255 and the whole character is left out.
    size_t cut = kMaxShownMessage;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg = msg.substr(0, cut);
  }
  std::string s(msg);
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    // One space for each control byte, newline and tab included, so the length stays the same.
    // Bytes from 0x80 up are kept, as UTF-8 characters are made of them.
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return s;
}

}  // namespace

// ---- Primitives ----

bool WireReader::u32(uint32_t& v) {
  if (in_.size() < 4) return false;
  v = loadU32(in_.data());
  in_.remove_prefix(4);
  return true;
}

bool WireReader::u64(uint64_t& v) {
  if (in_.size() < 8) return false;
  // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined.
  v = uint64_t(loadU32(in_.data())) << 32 | loadU32(in_.data() + 4);
  in_.remove_prefix(8);
  return true;
}

bool WireReader::string(std::string_view& s) {
  if (in_.size() < 4) return false;
  uint32_t n = loadU32(in_.data());
  // The length is compared with what remains after the prefix, not n + 4 with the size, as that
  // sum could wrap for n near 2^32. The check above keeps the subtraction from going below zero.
  if (n > in_.size() - 4) return false;
  s = in_.substr(4, n);
  in_.remove_prefix(4 + size_t(n));
  return true;
}

bool WireReader::string(std::string& s) {
  std::string_view v;
  // The argument is a string_view, so this picks the viewing overload and does not call itself. On
  // failure s keeps its old value.
  if (!string(v)) return false;
  s.assign(v);
  return true;
}

void appendU32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

void appendU64(std::string& out, uint64_t v) {
  appendU32(out, uint32_t(v >> 32));
  appendU32(out, uint32_t(v));
}

void appendString(std::string& out, std::string_view s) {
  appendU32(out, uint32_t(s.size()));
  out.append(s);
}

void appendAttrs(std::string& out, const Attrs& a) {
  // Only the fields of version 3; a flag we do not know has no layout we
  // could write, so it is not sent.
  uint32_t flags = a.flags & kKnownAttrFlags;
  // The masked flags go out, not a.flags, because the reader derives from them which fields
  // follow. The fields must keep the order used by decodeAttrs. Attrs with no flags become just
  // four zero bytes.
  appendU32(out, flags);
  if (flags & kAttrSize) appendU64(out, a.size);
  if (flags & kAttrUidGid) {
    appendU32(out, a.uid);
    appendU32(out, a.gid);
  }
  if (flags & kAttrPermissions) appendU32(out, a.permissions);
  if (flags & kAttrAcModTime) {
    appendU32(out, a.atime);
    appendU32(out, a.mtime);
  }
  if (flags & kAttrExtended) {
    appendU32(out, uint32_t(a.extended.size()));
    for (const auto& [type, data] : a.extended) {
      appendString(out, type);
      appendString(out, data);
    }
  }
}

// ---- Requests ----

void encodeInit(std::string& out) {
  // INIT carries a version where other requests have an id, so RequestWriter does not fit. The
  // length is fixed: one type byte and four version bytes.
  appendU32(out, 5);
  out.push_back(char(kFxpInit));
  appendU32(out, kVersion);
}

Status encodeOpen(std::string& out, uint32_t id, std::string_view path, uint32_t pflags, const Attrs& attrs) {
  RequestWriter w(out, kFxpOpen, id);
  appendString(w.out(), path);
  appendU32(w.out(), pflags);
  appendAttrs(w.out(), attrs);
  return w.finish();
}

Status encodeClose(std::string& out, uint32_t id, std::string_view handle) {
  return encodePathRequest(out, kFxpClose, id, handle);
}

Status encodeRead(std::string& out, uint32_t id, std::string_view handle, uint64_t offset, uint32_t length) {
  // Checked before the writer exists, so a refusal has nothing to take back out.
  if (length > kMaxReadChunk)
    return fail("sftp: read of " + std::to_string(length) + " bytes exceeds " + std::to_string(kMaxReadChunk));
  RequestWriter w(out, kFxpRead, id);
  appendString(w.out(), handle);
  appendU64(w.out(), offset);
  appendU32(w.out(), length);
  return w.finish();
}

Status encodeWrite(std::string& out, uint32_t id, std::string_view handle, uint64_t offset, std::string_view data) {
  // Refused before the data is copied. A chunk of 255 KiB leaves 1024 bytes below
  // kMaxRequestLength; the other fields need 21 bytes plus the handle, so even a 256-byte handle
  // fits.
  if (data.size() > kMaxWriteChunk)
    return fail("sftp: write of " + std::to_string(data.size()) + " bytes exceeds " + std::to_string(kMaxWriteChunk));
  RequestWriter w(out, kFxpWrite, id);
  appendString(w.out(), handle);
  appendU64(w.out(), offset);
  appendString(w.out(), data);
  return w.finish();
}

Status encodeLstat(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpLstat, id, path);
}
Status encodeFstat(std::string& out, uint32_t id, std::string_view handle) {
  return encodePathRequest(out, kFxpFstat, id, handle);
}
Status encodeStat(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpStat, id, path);
}

Status encodeSetstat(std::string& out, uint32_t id, std::string_view path, const Attrs& attrs) {
  RequestWriter w(out, kFxpSetstat, id);
  appendString(w.out(), path);
  appendAttrs(w.out(), attrs);
  return w.finish();
}

Status encodeFsetstat(std::string& out, uint32_t id, std::string_view handle, const Attrs& attrs) {
  RequestWriter w(out, kFxpFsetstat, id);
  appendString(w.out(), handle);
  appendAttrs(w.out(), attrs);
  return w.finish();
}

Status encodeOpendir(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpOpendir, id, path);
}
Status encodeReaddir(std::string& out, uint32_t id, std::string_view handle) {
  return encodePathRequest(out, kFxpReaddir, id, handle);
}
Status encodeRemove(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpRemove, id, path);
}

Status encodeMkdir(std::string& out, uint32_t id, std::string_view path, const Attrs& attrs) {
  RequestWriter w(out, kFxpMkdir, id);
  appendString(w.out(), path);
  appendAttrs(w.out(), attrs);
  return w.finish();
}

Status encodeRmdir(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpRmdir, id, path);
}
Status encodeRealpath(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpRealpath, id, path);
}

Status encodeRename(std::string& out, uint32_t id, std::string_view oldPath, std::string_view newPath) {
  RequestWriter w(out, kFxpRename, id);
  appendString(w.out(), oldPath);
  appendString(w.out(), newPath);
  return w.finish();
}

Status encodeReadlink(std::string& out, uint32_t id, std::string_view path) {
  return encodePathRequest(out, kFxpReadlink, id, path);
}

Status encodeSymlink(std::string& out, uint32_t id, std::string_view target, std::string_view linkPath) {
  RequestWriter w(out, kFxpSymlink, id);
  appendString(w.out(), target);
  appendString(w.out(), linkPath);
  return w.finish();
}

Status encodeExtended(std::string& out, uint32_t id, std::string_view name, std::string_view payload) {
  RequestWriter w(out, kFxpExtended, id);
  appendString(w.out(), name);
  // Appended without a length of its own: the payload runs to the end of the packet, and its inner
  // layout belongs to the extension.
  w.out().append(payload);
  return w.finish();
}

Status encodeLimits(std::string& out, uint32_t id) { return encodeExtended(out, id, kLimits, {}); }

Status encodePosixRename(std::string& out, uint32_t id, std::string_view oldPath, std::string_view newPath) {
  // Gives the same bytes as encodeExtended with both paths as payload, but without building that
  // payload in a temporary string.
  RequestWriter w(out, kFxpExtended, id);
  appendString(w.out(), kPosixRename);
  appendString(w.out(), oldPath);
  appendString(w.out(), newPath);
  return w.finish();
}

// ---- Framing ----

void Framer::feed(std::string_view bytes) {
  // Once the packet boundaries are lost, further input is dropped, so a broken stream cannot grow
  // the buffer.
  if (broken_) return;
  // Drop what was consumed, but only once it is at least as large as what
  // must move: a large packet arriving in small pieces is then not copied
  // again on every feed.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= buf_.size() - pos_) {
    // Moves at most as many bytes as it frees. With 100 KiB buffered and 10 consumed, 90 would
    // have to move, so nothing happens; with 60 consumed, only 40 move.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

Result<std::optional<Packet>> Framer::next() {
  if (broken_) return fail(*broken_);
  size_t avail = buf_.size() - pos_;
  // An incomplete packet leaves pos_ where it is, so the next call reads the same length again
  // once more bytes have been fed.
  if (avail < 4) return std::optional<Packet>{};
  const char* p = buf_.data() + pos_;
  // The length is judged as soon as it arrives, before its bytes are waited
  // for or buffered.
  uint32_t len = loadU32(p);
  if (len > kMaxPacketLength) {
    broken_ = Error{ErrorKind::Generic, "sftp: packet too large: " + std::to_string(len) + " bytes"};
    return fail(*broken_);
  }
  if (len < 1) {
    broken_ = Error{ErrorKind::Generic, "sftp: packet too short: 0 bytes"};
    return fail(*broken_);
  }
  if (avail < 4 + size_t(len)) return std::optional<Packet>{};
  Packet pkt;
  pkt.type = static_cast<uint8_t>(p[4]);
  pkt.hasId = pkt.type != kFxpInit && pkt.type != kFxpVersion;
  if (pkt.hasId) {
    // Type and id take five bytes. Without this check, len - 5 below would wrap around and the
    // body would reach far past the packet.
    if (len < 5) {
      broken_ = Error{ErrorKind::Generic, "sftp: packet too short: " + std::to_string(len) + " bytes for type " +
                                              std::to_string(pkt.type)};
      return fail(*broken_);
    }
    pkt.id = loadU32(p + 5);
    pkt.body = std::string_view(p + 9, len - 5);
  } else {
    pkt.body = std::string_view(p + 5, len - 1);
  }
  // Only the position moves; the bytes stay in buf_ until a later feed(), which is what keeps
  // pkt.body valid after returning.
  pos_ += 4 + size_t(len);
  return std::optional<Packet>{pkt};
}

// ---- Replies ----

bool VersionReply::hasExtension(std::string_view name) const {
  return std::any_of(extensions.begin(), extensions.end(), [&](const ExtensionPair& e) { return e.first == name; });
}

// Works on its own reader and moves `in` only at the end, so a failed decode leaves the caller's
// view where it was.
Result<Attrs> decodeAttrs(std::string_view& in) {
  WireReader r(in);
  Attrs a;
  if (!r.u32(a.flags)) return fail("sftp: bad attributes: truncated flags");
  if (a.has(kAttrSize) && !r.u64(a.size)) return fail("sftp: bad attributes: truncated size");
  if (a.has(kAttrUidGid) && !(r.u32(a.uid) && r.u32(a.gid))) return fail("sftp: bad attributes: truncated uid/gid");
  if (a.has(kAttrPermissions) && !r.u32(a.permissions)) return fail("sftp: bad attributes: truncated permissions");
  if (a.has(kAttrAcModTime) && !(r.u32(a.atime) && r.u32(a.mtime)))
    return fail("sftp: bad attributes: truncated times");
  if (a.has(kAttrExtended)) {
    uint32_t count = 0;
    if (!r.u32(count)) return fail("sftp: bad attributes: truncated extended count");
    // Dividing what is left avoids the overflow that multiplying the count could cause, and it
    // bounds the reserve below. With 20 bytes left, at most two pairs are accepted.
    if (count > r.left() / kMinPair)
      return fail("sftp: bad attributes: " + std::to_string(count) + " extended pairs cannot fit in " +
                  std::to_string(r.left()) + " bytes");
    a.extended.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      ExtensionPair e;
      if (!r.string(e.first) || !r.string(e.second)) return fail("sftp: bad attributes: truncated extended pair");
      a.extended.push_back(std::move(e));
    }
  }
  // Unknown flag bits carry no data in version 3; they are kept as received
  // and never sent back (appendAttrs masks them).
  in = r.rest();
  return a;
}

Result<VersionReply> decodeVersion(const Packet& p) {
  if (auto s = expectType(p, kFxpVersion); !s) return fail(s.error());
  WireReader r(p.body);
  VersionReply v;
  if (!r.u32(v.version)) return malformed("VERSION", "truncated version");
  // VERSION states no count, so this is only a guess from the body's size, capped at 64 because
  // one long string would otherwise reserve room for many pairs.
  if (r.left() / kMinPair > 0) v.extensions.reserve(std::min<size_t>(r.left() / kMinPair, 64));
  // Pairs run to the end of the body, so leftover bytes that form no whole pair are an error here.
  // Each pass takes at least eight bytes or returns, so the loop ends.
  while (!r.empty()) {
    ExtensionPair e;
    if (!r.string(e.first) || !r.string(e.second)) return malformed("VERSION", "truncated extension");
    v.extensions.push_back(std::move(e));
  }
  return v;
}

Result<StatusReply> decodeStatus(const Packet& p) {
  if (auto s = expectType(p, kFxpStatus); !s) return fail(s.error());
  WireReader r(p.body);
  StatusReply st;
  if (!r.u32(st.code)) return malformed("STATUS", "truncated code");
  // The body may end after the code or after the message, but not inside a field: one to three
  // stray bytes after the code count as a truncated message.
  if (r.empty()) return st;
  if (!r.string(st.message)) return malformed("STATUS", "truncated message");
  if (r.empty()) return st;
  if (!r.string(st.language)) return malformed("STATUS", "truncated language tag");
  return st;
}

Result<std::string> decodeHandle(const Packet& p) {
  if (auto s = expectType(p, kFxpHandle); !s) return fail(s.error());
  WireReader r(p.body);
  std::string_view h;
  if (!r.string(h)) return malformed("HANDLE", "truncated handle");
  if (h.size() > kMaxHandleLength) return malformed("HANDLE", "handle of " + std::to_string(h.size()) + " bytes");
  // Copied, since a handle is needed for later requests, when the framer's buffer has long
  // changed.
  return std::string(h);
}

// Does not know how much the READ asked for, so comparing the size with the request is left to the
// caller.
Result<std::string_view> decodeData(const Packet& p) {
  if (auto s = expectType(p, kFxpData); !s) return fail(s.error());
  WireReader r(p.body);
  std::string_view d;
  if (!r.string(d)) return malformed("DATA", "truncated data");
  return d;
}

Result<std::vector<NameEntry>> decodeName(const Packet& p) {
  if (auto s = expectType(p, kFxpName); !s) return fail(s.error());
  WireReader r(p.body);
  uint32_t count = 0;
  if (!r.u32(count)) return malformed("NAME", "truncated count");
  // Three entries need at least 36 bytes; with 30 left the quotient is 2 and the reply is refused
  // before anything is reserved.
  if (count > r.left() / kMinNameEntry)
    return malformed("NAME", std::to_string(count) + " entries cannot fit in " + std::to_string(r.left()) + " bytes");
  std::vector<NameEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    if (!r.string(e.filename)) return malformed("NAME", "truncated filename of entry " + std::to_string(i));
    if (!r.string(e.longname)) return malformed("NAME", "truncated longname of entry " + std::to_string(i));
    std::string_view rest = r.rest();
    auto a = decodeAttrs(rest);
    if (!a) return malformed("NAME", "entry " + std::to_string(i) + ": " + a.error().message);
    e.attrs = std::move(*a);
    // The attribute block has no length of its own; only decodeAttrs finds its end. The reader
    // restarts there, or the next filename would be read out of this entry's attributes.
    r = WireReader(rest);
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<Attrs> decodeAttrsReply(const Packet& p) {
  if (auto s = expectType(p, kFxpAttrs); !s) return fail(s.error());
  std::string_view in = p.body;
  auto a = decodeAttrs(in);
  if (!a) return malformed("ATTRS", a.error().message);
  return a;
}

Result<std::string_view> decodeExtendedReply(const Packet& p) {
  if (auto s = expectType(p, kFxpExtendedReply); !s) return fail(s.error());
  return p.body;
}

Result<Limits> decodeLimits(const Packet& p) {
  auto body = decodeExtendedReply(p);
  if (!body) return fail(body.error());
  WireReader r(*body);
  Limits l;
  // Four 64-bit numbers, 32 bytes in all, in wire order; the order of these calls is what assigns
  // each number to its field.
  if (!r.u64(l.maxPacket) || !r.u64(l.maxRead) || !r.u64(l.maxWrite) || !r.u64(l.maxOpenHandles))
    return fail("sftp: truncated " + std::string(kLimits) + " reply");
  return l;
}

// With no limits stated the result is 64 KiB. A maximum message of 34000 and no maximum WRITE
// gives 34000 - 1024 = 32976.
uint32_t writeChunkFor(const Limits& l) {
  uint64_t chunk = l.maxWrite ? l.maxWrite : kMaxDataChunk;
  // The WRITE's header (type, id, handle, offset, length) must fit too;
  // OpenSSH's client keeps a kibibyte for it.
  if (l.maxPacket) chunk = std::min(chunk, l.maxPacket > 1024 ? l.maxPacket - 1024 : 0);
  // A maximum message of 1024 or less made the chunk 0 above, and a transfer in pieces of 0 would
  // not advance; the lower bound prevents that. The upper bound makes the narrowing to 32 bits
  // lossless.
  return static_cast<uint32_t>(std::clamp<uint64_t>(chunk, kMinWriteChunk, kMaxWriteChunk));
}

// Same steps as writeChunkFor, with the READ limits. A stated maximum READ of 1 MiB and no maximum
// message comes down to 255 KiB.
uint32_t readChunkFor(const Limits& l) {
  uint64_t chunk = l.maxRead ? l.maxRead : kMaxDataChunk;
  // The reply carries type, id and the data's length before the data.
  if (l.maxPacket) chunk = std::min(chunk, l.maxPacket > 1024 ? l.maxPacket - 1024 : 0);
  return static_cast<uint32_t>(std::clamp<uint64_t>(chunk, kMinReadChunk, kMaxReadChunk));
}

// ---- Status codes ----

std::string statusText(uint32_t code) {
  // statusError compares the server's message with these texts, so rewording one can make an
  // equivalent server message appear twice in the error.
  switch (code) {
    case kFxOk: return "success";
    case kFxEof: return "end of file";
    case kFxNoSuchFile: return "no such file";
    case kFxPermissionDenied: return "permission denied";
    case kFxFailure: return "failure";
    case kFxBadMessage: return "bad message";
    case kFxNoConnection: return "no connection";
    case kFxConnectionLost: return "connection lost";
    case kFxOpUnsupported: return "operation unsupported";
    default: return "unknown status " + std::to_string(code);
  }
}

Error statusError(const StatusReply& st) {
  Error e;
  e.kind = st.code == kFxNoSuchFile ? ErrorKind::NotFound : ErrorKind::Generic;
  e.message = statusText(st.code);
  std::string msg = shownMessage(st.message);
  // Code 2 with "No such file" stays "no such file", while code 4 with "Disk full" becomes
  // "failure: Disk full".
  if (!msg.empty() && !equalsIgnoreCase(msg, e.message)) e.message += ": " + msg;
  return e;
}

// End of file is an error here like any other code, so a caller that reads or lists to the end has
// to test for kFxEof first.
Status checkStatus(const StatusReply& st) {
  if (st.code == kFxOk) return ok();
  return fail(statusError(st));
}

// ---- Replies, for tests and fakes ----

void encodeVersionReply(std::string& out, uint32_t version, const std::vector<ExtensionPair>& extensions) {
  ReplyWriter w(out, kFxpVersion);
  appendU32(w.out(), version);
  for (const auto& [name, data] : extensions) {
    appendString(w.out(), name);
    appendString(w.out(), data);
  }
}

void encodeStatusReply(std::string& out, uint32_t id, uint32_t code, std::string_view message,
                       std::string_view language) {
  ReplyWriter w(out, kFxpStatus);
  // ReplyWriter writes only length and type, so each reply with an id appends it itself; VERSION
  // has none. Both strings are written even when empty, so a reply with only a code must be built
  // from the primitives.
  appendU32(w.out(), id);
  appendU32(w.out(), code);
  appendString(w.out(), message);
  appendString(w.out(), language);
}

void encodeHandleReply(std::string& out, uint32_t id, std::string_view handle) {
  ReplyWriter w(out, kFxpHandle);
  appendU32(w.out(), id);
  appendString(w.out(), handle);
}

void encodeDataReply(std::string& out, uint32_t id, std::string_view data) {
  ReplyWriter w(out, kFxpData);
  appendU32(w.out(), id);
  appendString(w.out(), data);
}

void encodeNameReply(std::string& out, uint32_t id, const std::vector<NameEntry>& entries) {
  ReplyWriter w(out, kFxpName);
  appendU32(w.out(), id);
  appendU32(w.out(), uint32_t(entries.size()));
  for (const auto& e : entries) {
    appendString(w.out(), e.filename);
    appendString(w.out(), e.longname);
    // appendAttrs masks unknown flags, so an entry carrying such bits does not decode back to an
    // equal one.
    appendAttrs(w.out(), e.attrs);
  }
}

void encodeAttrsReply(std::string& out, uint32_t id, const Attrs& attrs) {
  ReplyWriter w(out, kFxpAttrs);
  appendU32(w.out(), id);
  appendAttrs(w.out(), attrs);
}

void encodeExtendedReply(std::string& out, uint32_t id, std::string_view payload) {
  ReplyWriter w(out, kFxpExtendedReply);
  appendU32(w.out(), id);
  w.out().append(payload);
}

}  // namespace vt::sftpclient::proto
