/*
 * Checks the SFTP wire code in both directions. Request encoders are compared with hand-written
 * hex and then read back field by field, while replies are framed by a Framer, decoded, and
 * compared with the original values or with an exact error text. Broken replies get a correct
 * outer length from frame(), so the framer passes them and the error comes from the decoder. Two
 * further groups cover the chunk sizes derived from a server's limits and the errors built from
 * status codes. Encoders append to their buffer, so tests that reuse one clear it between packets
 * unless they want several requests in a row.
 */
#include "sftpclient/packet.h"

#include <gtest/gtest.h>

#include <functional>

namespace vt::sftpclient::proto {
namespace {

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Bytes must be unsigned here: with a signed char, 0xc8 would be negative and c >> 4 would index
  // before the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Spaces are dropped first, so test data can be grouped by field: "65 0000" gives the three bytes
// 65 00 00. An odd digit at the end is ignored, and std::stoi throws if a pair does not start with
// a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// One packet out of `f`, as the client would get it; its views live as long
// as `f` is not fed again.
Packet onePacket(Framer& f, const std::string& wire) {
  // Expects `wire` to hold one packet and `f` to have nothing pending, since next() is called once
  // and returns the oldest packet. ASSERT macros cannot be used in a function that returns a
  // value, so a failure is recorded and an empty Packet is returned for the caller's decoder to
  // reject.
  f.feed(wire);
  auto p = f.next();
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  EXPECT_TRUE(p && p->has_value());
  return p && *p ? **p : Packet{};
}

// ---- Requests ----

TEST(SftpRequest, ExactBytesOfHandWrittenEncodings) {
  std::string out;
  encodeInit(out);
  // uint32 length 5, byte SSH_FXP_INIT, uint32 version 3
  EXPECT_EQ(hex(out), "00000005" "01" "00000003");

  out.clear();
  // The length 0x1b is 27: type 1, id 4, filename 4 + 6, pflags 4, attributes 4 + 4. The length
  // word does not count itself.
  ASSERT_TRUE(encodeOpen(out, 1, "/tmp/a", kOpenWrite | kOpenCreate | kOpenTruncate, Attrs::withPermissions(0644)));
  // length, OPEN, id, string filename, uint32 pflags, ATTRS (flags PERMISSIONS, 0644)
  EXPECT_EQ(hex(out), "0000001b" "03" "00000001" "00000006" + hex("/tmp/a") + "0000001a" "00000004" "000001a4");

  out.clear();
  // The offset is 2^32, the first value that needs the high word, so an encoder that cut it to 32
  // bits would show eight zero digits there.
  ASSERT_TRUE(encodeRead(out, 2, "h1", 0x100000000ULL, 32768));
  // length, READ, id, string handle, uint64 offset, uint32 len
  EXPECT_EQ(hex(out), "00000017" "05" "00000002" "00000002" + hex("h1") + "0000000100000000" "00008000");

  out.clear();
  ASSERT_TRUE(encodeWrite(out, 3, "h1", 5, "xyz"));
  // length, WRITE, id, string handle, uint64 offset, string data
  EXPECT_EQ(hex(out), "0000001a" "06" "00000003" "00000002" + hex("h1") + "0000000000000005" "00000003" + hex("xyz"));

  out.clear();
  // The length 0x2b is 43: type 1, id 4, extension name 4 + 24, and 4 + 1 for each path.
  ASSERT_TRUE(encodePosixRename(out, 9, "a", "b"));
  // length, EXTENDED, id, string extension name, then its two paths
  EXPECT_EQ(hex(out), "0000002b" "c8" "00000009" "00000018" + hex("posix-rename@openssh.com") + "00000001" +
                          hex("a") + "00000001" + hex("b"));

  out.clear();
  ASSERT_TRUE(encodeSymlink(out, 4, "target", "link"));
  // OpenSSH's order: the link's target first, then the link's own path.
  EXPECT_EQ(hex(out), "00000017" "14" "00000004" "00000006" + hex("target") + "00000004" + hex("link"));
}

// Reads one request back the way a server would, with the same framer.
struct RequestCase {
  const char* name;
  uint8_t type;
  // Appends the request to the buffer under the given id, leaving what is already there in place.
  std::function<Status(std::string&, uint32_t)> encode;
  std::function<void(WireReader&)> check;  // reads and checks every field
};

// These small readers consume one field each, so the order of calls in a check is the order of
// fields on the wire. A failed read is recorded, and a defined value is still returned for the
// comparison that follows.
std::string str(WireReader& r) {
  std::string s;
  EXPECT_TRUE(r.string(s));
  return s;
}
uint32_t u32(WireReader& r) {
  uint32_t v = 0;
  EXPECT_TRUE(r.u32(v));
  return v;
}
uint64_t u64(WireReader& r) {
  uint64_t v = 0;
  EXPECT_TRUE(r.u64(v));
  return v;
}
Attrs attrs(WireReader& r) {
  std::string_view rest = r.rest();
  // decodeAttrs moves `rest` past the bytes it used. The reader is then rebuilt from what remains,
  // so fields after the attributes can be read and the final check for leftover bytes still works.
  auto a = decodeAttrs(rest);
  EXPECT_TRUE(a.has_value());
  r = WireReader(rest);
  return a ? *a : Attrs{};
}

TEST(SftpRequest, EveryTypeRoundTrips) {
  Attrs full;
  // Only flagged fields travel, so each field set below needs its flag here or it would come back
  // as zero and the comparison would fail. The size is above 32 bits, and one extended pair has an
  // empty value.
  full.flags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;
  full.size = 0x123456789ULL;
  full.uid = 1000;
  full.gid = 100;
  full.permissions = kModeRegular | 0600;
  full.atime = 1700000000;
  full.mtime = 1700000001;
  full.extended = {{"a@x", "1"}, {"b@x", ""}};
  // A handle is opaque bytes, not text. The explicit length 3 keeps the leading NUL; built from
  // the literal alone, the string would be empty.
  const std::string handle("\0\1h", 3);
  const std::string chunk(kMaxWriteChunk, 'w');

  const RequestCase cases[] = {
      {"open", kFxpOpen, [&](std::string& o, uint32_t id) { return encodeOpen(o, id, "f", kOpenRead, full); },
       [&](WireReader& r) {
         EXPECT_EQ(str(r), "f");
         EXPECT_EQ(u32(r), kOpenRead);
         EXPECT_EQ(attrs(r), full);
       }},
      {"close", kFxpClose, [&](std::string& o, uint32_t id) { return encodeClose(o, id, handle); },
       [&](WireReader& r) { EXPECT_EQ(str(r), handle); }},
      {"read", kFxpRead, [&](std::string& o, uint32_t id) { return encodeRead(o, id, handle, ~0ULL, kMaxReadChunk); },
       [&](WireReader& r) {
         EXPECT_EQ(str(r), handle);
         // All 64 bits are set, so a truncated or sign-converted offset would not compare equal.
         EXPECT_EQ(u64(r), ~0ULL);
         EXPECT_EQ(u32(r), kMaxReadChunk);
       }},
      {"write of a whole chunk", kFxpWrite,
       [&](std::string& o, uint32_t id) { return encodeWrite(o, id, handle, 1ULL << 40, chunk); },
       [&](WireReader& r) {
         EXPECT_EQ(str(r), handle);
         EXPECT_EQ(u64(r), 1ULL << 40);
         EXPECT_EQ(str(r), chunk);
       }},
      {"lstat", kFxpLstat, [](std::string& o, uint32_t id) { return encodeLstat(o, id, "/l"); },
       [](WireReader& r) { EXPECT_EQ(str(r), "/l"); }},
      {"fstat", kFxpFstat, [&](std::string& o, uint32_t id) { return encodeFstat(o, id, handle); },
       [&](WireReader& r) { EXPECT_EQ(str(r), handle); }},
      {"stat", kFxpStat, [](std::string& o, uint32_t id) { return encodeStat(o, id, "/s"); },
       [](WireReader& r) { EXPECT_EQ(str(r), "/s"); }},
      {"setstat", kFxpSetstat, [&](std::string& o, uint32_t id) { return encodeSetstat(o, id, "/s", full); },
       [&](WireReader& r) {
         EXPECT_EQ(str(r), "/s");
         EXPECT_EQ(attrs(r), full);
       }},
      {"fsetstat", kFxpFsetstat,
       [&](std::string& o, uint32_t id) { return encodeFsetstat(o, id, handle, Attrs::withPermissions(0640)); },
       [&](WireReader& r) {
         EXPECT_EQ(str(r), handle);
         EXPECT_EQ(attrs(r), Attrs::withPermissions(0640));
       }},
      {"opendir", kFxpOpendir, [](std::string& o, uint32_t id) { return encodeOpendir(o, id, "."); },
       [](WireReader& r) { EXPECT_EQ(str(r), "."); }},
      {"readdir", kFxpReaddir, [&](std::string& o, uint32_t id) { return encodeReaddir(o, id, handle); },
       [&](WireReader& r) { EXPECT_EQ(str(r), handle); }},
      {"remove", kFxpRemove, [](std::string& o, uint32_t id) { return encodeRemove(o, id, "gone"); },
       [](WireReader& r) { EXPECT_EQ(str(r), "gone"); }},
      {"mkdir without attributes", kFxpMkdir, [](std::string& o, uint32_t id) { return encodeMkdir(o, id, "d", {}); },
       [](WireReader& r) {
         EXPECT_EQ(str(r), "d");
         EXPECT_EQ(u32(r), 0u);  // empty attribute block: flags 0 and nothing else
       }},
      {"rmdir", kFxpRmdir, [](std::string& o, uint32_t id) { return encodeRmdir(o, id, "d"); },
       [](WireReader& r) { EXPECT_EQ(str(r), "d"); }},
      {"realpath", kFxpRealpath, [](std::string& o, uint32_t id) { return encodeRealpath(o, id, ""); },
       [](WireReader& r) { EXPECT_EQ(str(r), ""); }},
      {"rename", kFxpRename, [](std::string& o, uint32_t id) { return encodeRename(o, id, "old", "new"); },
       [](WireReader& r) {
         // Both fields are plain strings, so only the order of these two reads tells a correct
         // rename from a swapped one.
         EXPECT_EQ(str(r), "old");
         EXPECT_EQ(str(r), "new");
       }},
      {"readlink", kFxpReadlink, [](std::string& o, uint32_t id) { return encodeReadlink(o, id, "ln"); },
       [](WireReader& r) { EXPECT_EQ(str(r), "ln"); }},
      {"symlink", kFxpSymlink, [](std::string& o, uint32_t id) { return encodeSymlink(o, id, "to", "ln"); },
       [](WireReader& r) {
         EXPECT_EQ(str(r), "to");
         EXPECT_EQ(str(r), "ln");
       }},
      {"extended by name", kFxpExtended,
       [](std::string& o, uint32_t id) {
         std::string payload;
         // encodeExtended adds the payload as it stands. Fields inside it need their own length
         // prefix, here 00000001 2f.
         appendString(payload, "/");
         return encodeExtended(o, id, "statvfs@openssh.com", payload);
       },
       [](WireReader& r) {
         EXPECT_EQ(str(r), "statvfs@openssh.com");
         EXPECT_EQ(str(r), "/");
       }},
      {"posix rename", kFxpExtended, [](std::string& o, uint32_t id) { return encodePosixRename(o, id, "a", "b"); },
       [](WireReader& r) {
         EXPECT_EQ(str(r), "posix-rename@openssh.com");
         EXPECT_EQ(str(r), "a");
         EXPECT_EQ(str(r), "b");
       }},
      {"limits", kFxpExtended, [](std::string& o, uint32_t id) { return encodeLimits(o, id); },
       [](WireReader& r) { EXPECT_EQ(str(r), "limits@openssh.com"); }},
  };

  // All requests appended to one buffer, as a pipelining client does, then
  // framed back one by one.
  std::string wire = "prefix";
  // The ids cross the 32-bit wrap: the first sixteen requests use 0xFFFFFFF0 to 0xFFFFFFFF, the
  // seventeenth (readlink) gets 0 and the last gets 4. Zero must therefore work as an ordinary id.
  uint32_t id = 0xFFFFFFF0u;
  for (const auto& c : cases) ASSERT_TRUE(c.encode(wire, id++)) << c.name;
  // An encoder fills in its length relative to where its own packet starts. One that wrote it at
  // the start of the buffer would destroy this prefix or an earlier request.
  ASSERT_EQ(wire.substr(0, 6), "prefix");
  Framer f;
  f.feed(std::string_view(wire).substr(6));
  id = 0xFFFFFFF0u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = f.next();
    ASSERT_TRUE(p && *p);
    EXPECT_EQ((*p)->type, c.type);
    EXPECT_TRUE((*p)->hasId);
    // The increment inside the macro is fine because GoogleTest evaluates each argument once. The
    // count restarts at the same value as in the encoding loop, so requests and ids stay paired.
    EXPECT_EQ((*p)->id, id++);
    WireReader r((*p)->body);
    c.check(r);
    // Catches an encoder that writes more than the protocol asks for; the field checks alone would
    // not notice trailing bytes.
    EXPECT_TRUE(r.empty()) << r.left() << " bytes left over";
  }
  EXPECT_EQ(f.buffered(), 0u);
}

TEST(SftpRequest, OversizedRequestsAreRefusedAndLeaveTheBufferAlone) {
  const std::string before = "earlier request bytes";
  std::string out = before;
  auto w = encodeWrite(out, 1, "h", 0, std::string(kMaxWriteChunk + 1, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "sftp: write of 261121 bytes exceeds 261120");
  auto r = encodeRead(out, 1, "h", 0, kMaxReadChunk + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sftp: read of 261121 bytes exceeds 261120");
  // A path so long that the server would hang up on the request.
  auto o = encodeOpen(out, 1, std::string(kMaxRequestLength, 'p'), kOpenRead, {});
  ASSERT_FALSE(o);
  // The reported size is the value of the length field: 1 type + 4 id + 4 + 262144 path + 4 pflags
  // + 4 empty attributes = 262161, against a limit of 262144.
  EXPECT_EQ(o.error().message, "sftp: request too large: 262161 bytes");
  // One check after three refusals: none of them may leave a partial packet, because the bytes
  // already in the buffer would still be sent and a fragment behind them would break the stream.
  EXPECT_EQ(out, before);

  // The largest allowed request fits exactly.
  std::string path(kMaxRequestLength - 1 - 4 - 4, 'p');
  // The path is 262135 bytes; with type, id and string length (9 bytes) the length field is
  // exactly 262144. The buffer grows by four more, since the length word is outside the limit.
  ASSERT_TRUE(encodeStat(out, 1, path));
  EXPECT_EQ(out.size(), before.size() + 4 + kMaxRequestLength);
  // So does the largest WRITE with the longest handle a server may give.
  out.clear();
  // The fixed fields take 1 + 4 + 4 + 8 + 4 = 21 bytes and the data 261120, which leaves 1003 of
  // the 262144 for the handle. Raising either the handle or the chunk limit must keep this sum in
  // bounds.
  ASSERT_TRUE(encodeWrite(out, 1, std::string(kMaxHandleLength, 'h'), 0, std::string(kMaxWriteChunk, 'x')));
}

// The size of our WRITEs and READs follows what a server states, within our
// bounds.
TEST(SftpLimits, RepliesDecodeAndSetTheRequestSizes) {
  // Takes any number of fields, so the same helper also builds the reply that is cut short.
  auto reply = [](std::vector<uint64_t> fields) {
    std::string payload, w;
    for (uint64_t v : fields) appendU64(payload, v);
    encodeExtendedReply(w, 5, payload);
    return w;
  };
  struct Case {
    const char* name;
    std::vector<uint64_t> fields;  // as sent: packet, read, write, handles
    // The expected sizes are write first, then read, the reverse of the wire order above. Fields
    // {.., 100000, 40000, 0} mean read 100000 and write 40000, hence the expected pair 40000,
    // 100000.
    uint32_t write, read;
  } cases[] = {
      {"OpenSSH's server", {256 * 1024, 255 * 1024, 255 * 1024, 1019}, kMaxWriteChunk, kMaxReadChunk},
      {"nothing stated", {0, 0, 0, 0}, kMaxDataChunk, kMaxDataChunk},
      {"smaller limits", {256 * 1024, 32768, 32768, 0}, 32768, 32768},
      {"reads and writes differ", {256 * 1024, 100000, 40000, 0}, 40000, 100000},
      {"capped by the message size", {34000, 0, 0, 0}, 34000 - 1024, 34000 - 1024},
      {"a message limit above stated sizes", {1 << 20, 50000, 40000, 0}, 40000, 50000},
      {"more than we ever send or ask", {1ull << 40, 1ull << 40, 1ull << 40, 0}, kMaxWriteChunk, kMaxReadChunk},
      {"absurdly small", {1025, 1, 1, 0}, kMinWriteChunk, kMinReadChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framer f;
    auto l = decodeLimits(onePacket(f, reply(c.fields)));
    ASSERT_TRUE(l) << l.error().message;
    // Decoding keeps the numbers as sent, even 2^40. Bounding them is left to the two functions
    // called below.
    EXPECT_EQ(*l, (Limits{c.fields[0], c.fields[1], c.fields[2], c.fields[3]}));
    // A limit of 0 counts as not stated, and the default chunk is used. A stated packet size also
    // caps the chunk at that size less 1024 for the other fields: 34000 gives 32976. Results stay
    // within our own minimum and maximum, so 1025 - 1024 = 1 is raised to the minimum.
    EXPECT_EQ(writeChunkFor(*l), c.write);
    EXPECT_EQ(readChunkFor(*l), c.read);
  }
  Framer f;
  // Three fields make 24 bytes where four need 32.
  auto cut = decodeLimits(onePacket(f, reply({1, 2, 3})));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "sftp: truncated limits@openssh.com reply");
  std::string status;
  encodeStatusReply(status, 5, kFxOpUnsupported, "", "");
  // A server may answer the request with a STATUS. That has to come back as an error, not be read
  // as limits.
  EXPECT_FALSE(decodeLimits(onePacket(f, status)));
}

TEST(SftpAttrs, UnknownFlagsAreNotSentBack) {
  Attrs a = Attrs::withPermissions(0755);
  a.flags |= 0x00000100;  // a later protocol version's field, without data here
  std::string out;
  appendAttrs(out, a);
  // The unknown bit is masked out, leaving flags 4 and the mode 0755 = 0x1ed. Sending the bit
  // would announce a field that is not in the packet.
  EXPECT_EQ(hex(out), "00000004" "000001ed");
}

TEST(SftpAttrs, ModeTests) {
  EXPECT_TRUE(Attrs::withPermissions(kModeDirectory | 0755).isDir());
  EXPECT_FALSE(Attrs::withPermissions(kModeSymlink | 0777).isDir());
  EXPECT_TRUE(Attrs::withPermissions(kModeSymlink | 0777).isSymlink());
  Attrs none;  // no permissions reported: neither
  // The mode says directory but the permissions flag is off, so isDir has to consult the flag
  // before it trusts the bits.
  none.permissions = kModeDirectory;
  EXPECT_FALSE(none.isDir());
}

// ---- Replies ----

TEST(SftpReply, ValidRepliesDecode) {
  Framer f;  // one stream, each reply decoded before the next arrives
  std::string w;
  encodeVersionReply(w, 3, {{"posix-rename@openssh.com", "1"}, {"statvfs@openssh.com", "2"}});
  auto v = decodeVersion(onePacket(f, w));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, 3u);
  ASSERT_EQ(v->extensions.size(), 2u);
  EXPECT_TRUE(v->hasExtension("posix-rename@openssh.com"));
  // Extension names are compared whole: the part before the "@" is not enough.
  EXPECT_FALSE(v->hasExtension("posix-rename"));

  // Without this, the VERSION reply would be fed again ahead of the new one, and onePacket would
  // return it.
  w.clear();
  encodeStatusReply(w, 7, kFxNoSuchFile, "No such file", "en");
  Packet sp = onePacket(f, w);
  EXPECT_EQ(sp.id, 7u);
  auto st = decodeStatus(sp);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (StatusReply{kFxNoSuchFile, "No such file", "en"}));

  w.clear();
  encodeHandleReply(w, 8, std::string(kMaxHandleLength, 'h'));
  auto h = decodeHandle(onePacket(f, w));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, std::string(kMaxHandleLength, 'h'));

  w.clear();
  // The answer to the largest READ we send passes the reply limit.
  encodeDataReply(w, 9, std::string(kMaxReadChunk, 'd'));
  auto d = decodeData(onePacket(f, w));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), kMaxReadChunk);

  Attrs dir = Attrs::withPermissions(kModeDirectory | 0755);
  // The flags are added to the permissions flag already set. One flag covers both times, so atime
  // travels too, as 0.
  dir.flags |= kAttrSize | kAttrAcModTime;
  dir.size = 4096;
  dir.mtime = 1700000000;
  // The second entry is the smallest possible: two empty strings and empty attributes, 12 bytes.
  std::vector<NameEntry> names = {{"a", "drwxr-xr-x 2 u g 4096 Jan 1 a", dir}, {"", "", Attrs{}}};
  w.clear();
  encodeNameReply(w, 10, names);
  auto n = decodeName(onePacket(f, w));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, names);

  w.clear();
  encodeAttrsReply(w, 11, dir);
  auto a = decodeAttrsReply(onePacket(f, w));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, dir);

  w.clear();
  encodeExtendedReply(w, 12, "payload");
  auto e = decodeExtendedReply(onePacket(f, w));
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "payload");
}

TEST(SftpReply, StatusWithoutMessageOrLanguageIsAccepted) {
  // Some servers send only the code, or the code and message.
  const std::string cases[] = {
      unhex("00000009 65 00000001 00000000"),
      unhex("0000000d 65 00000001 00000000 00000000"),
  };
  // A length of 9 covers type, id and code; 13 adds the length word of an empty message. Parts
  // that are absent read as empty strings.
  for (const auto& wire : cases) {
    Framer f;
    auto st = decodeStatus(onePacket(f, wire));
    ASSERT_TRUE(st) << hex(wire) << ": " << st.error().message;
    EXPECT_EQ(st->code, kFxOk);
    EXPECT_EQ(st->message, "");
    EXPECT_EQ(st->language, "");
  }
}

// Builds the wire form of one packet with an arbitrary body.
std::string frame(uint8_t type, std::string_view idAndBody) {
  std::string out;
  // The 1 is the type byte. VERSION carries no id, so its callers pass the body alone; for other
  // types the text has to begin with the four id bytes.
  appendU32(out, uint32_t(1 + idAndBody.size()));
  out.push_back(char(type));
  out.append(idAndBody);
  return out;
}

// The decoders return different result types and cannot share one table column, so a case names
// its decoder with this tag and decodeAs makes the call.
enum class Dec { Version, Status, Handle, Data, Name, Attrs, ExtReply };

// Drops the decoded value and keeps the error, which brings the different results down to one
// type.
template <class T>
Status errorOf(const Result<T>& r) {
  if (r) return ok();
  return fail(r.error());
}

Status decodeAs(Dec d, const Packet& p) {
  switch (d) {
    case Dec::Version: return errorOf(decodeVersion(p));
    case Dec::Status: return errorOf(decodeStatus(p));
    case Dec::Handle: return errorOf(decodeHandle(p));
    case Dec::Data: return errorOf(decodeData(p));
    case Dec::Name: return errorOf(decodeName(p));
    case Dec::Attrs: return errorOf(decodeAttrsReply(p));
    case Dec::ExtReply: return errorOf(decodeExtendedReply(p));
  }
  // Reached only with a value outside the enumeration. Success is reported then, which the
  // malformed cases reject, so a decoder missing from the switch cannot pass unnoticed.
  return ok();
}

TEST(SftpReply, MalformedRepliesAreRefused) {
  const std::string id = unhex("00000001");
  struct Case {
    const char* name;
    std::string wire;
    // Chosen separately from the packet's type, so that a case can hand a valid STATUS to the
    // HANDLE decoder.
    Dec dec;
    std::string want;  // the whole error text
  } cases[] = {
      {"version without number", frame(kFxpVersion, unhex("0000")), Dec::Version,
       "sftp: bad VERSION reply: truncated version"},
      {"version extension without data", frame(kFxpVersion, unhex("00000003 00000001 61")), Dec::Version,
       "sftp: bad VERSION reply: truncated extension"},
      {"version extension name overruns", frame(kFxpVersion, unhex("00000003 000000ff 61")), Dec::Version,
       "sftp: bad VERSION reply: truncated extension"},
      {"status without code", frame(kFxpStatus, id), Dec::Status, "sftp: bad STATUS reply: truncated code"},
      {"status with half a code", frame(kFxpStatus, id + unhex("0000")), Dec::Status,
       "sftp: bad STATUS reply: truncated code"},
      {"status message overruns", frame(kFxpStatus, id + unhex("00000004 00000010 6661")), Dec::Status,
       "sftp: bad STATUS reply: truncated message"},
      {"status message length cut", frame(kFxpStatus, id + unhex("00000004 0000")), Dec::Status,
       "sftp: bad STATUS reply: truncated message"},
      {"status language cut", frame(kFxpStatus, id + unhex("00000004 00000000 00")), Dec::Status,
       "sftp: bad STATUS reply: truncated language tag"},
      {"handle missing", frame(kFxpHandle, id), Dec::Handle, "sftp: bad HANDLE reply: truncated handle"},
      {"handle overruns", frame(kFxpHandle, id + unhex("0000000a 616263")), Dec::Handle,
       "sftp: bad HANDLE reply: truncated handle"},
      {"handle too long", frame(kFxpHandle, id + unhex("00000101") + std::string(257, 'h')), Dec::Handle,
       "sftp: bad HANDLE reply: handle of 257 bytes"},
      {"data length beyond packet", frame(kFxpData, id + unhex("ffffffff 00")), Dec::Data,
       "sftp: bad DATA reply: truncated data"},
      {"name count beyond packet", frame(kFxpName, id + unhex("00000002") + std::string(12, '\0')), Dec::Name,
       "sftp: bad NAME reply: 2 entries cannot fit in 12 bytes"},
      {"name filename overruns", frame(kFxpName, id + unhex("00000001 00000100 00000000 00000000")), Dec::Name,
       "sftp: bad NAME reply: truncated filename of entry 0"},
      {"name longname overruns", frame(kFxpName, id + unhex("00000001 00000000 00000005 00000000")), Dec::Name,
       "sftp: bad NAME reply: truncated longname of entry 0"},
      {"name attrs size cut",
       frame(kFxpName, id + unhex("00000001 00000000 00000000 00000001 000000")), Dec::Name,
       "sftp: bad NAME reply: entry 0: sftp: bad attributes: truncated size"},
      {"second name entry cut",
       frame(kFxpName, id + unhex("00000002 00000000 00000000 00000000 00000001 61 00000000 00000004")), Dec::Name,
       "sftp: bad NAME reply: entry 1: sftp: bad attributes: truncated permissions"},
      {"attrs without flags", frame(kFxpAttrs, id + unhex("0000")), Dec::Attrs,
       "sftp: bad ATTRS reply: sftp: bad attributes: truncated flags"},
      {"attrs uid without gid", frame(kFxpAttrs, id + unhex("00000002 000003e8")), Dec::Attrs,
       "sftp: bad ATTRS reply: sftp: bad attributes: truncated uid/gid"},
      {"attrs atime without mtime", frame(kFxpAttrs, id + unhex("00000008 00000001")), Dec::Attrs,
       "sftp: bad ATTRS reply: sftp: bad attributes: truncated times"},
      {"attrs extended count missing", frame(kFxpAttrs, id + unhex("80000000")), Dec::Attrs,
       "sftp: bad ATTRS reply: sftp: bad attributes: truncated extended count"},
      {"attrs extended count beyond packet", frame(kFxpAttrs, id + unhex("80000000 ffffffff 00000000 00000000")),
       Dec::Attrs, "sftp: bad ATTRS reply: sftp: bad attributes: 4294967295 extended pairs cannot fit in 8 bytes"},
      {"attrs extended pair cut", frame(kFxpAttrs, id + unhex("80000000 00000001 00000001 61 000000")), Dec::Attrs,
       "sftp: bad ATTRS reply: sftp: bad attributes: truncated extended pair"},
      {"status where a handle was asked", frame(kFxpStatus, id + unhex("00000000")), Dec::Handle,
       "sftp: unexpected reply type 101 (STATUS) where HANDLE was expected"},
      {"unknown type where data was asked", frame(150, id), Dec::Data,
       "sftp: unexpected reply type 150 (unknown) where DATA was expected"},
  };
  for (const auto& c : cases) {
    Framer f;
    Packet p = onePacket(f, c.wire);
    // Counts are checked before entries are read. Two names need at least 2 * 12 = 24 bytes, so 12
    // are refused at once. The "second name entry cut" case supplies 12 + 13 = 25, passes that
    // check, and fails inside entry 1, where the permissions flag is set but no value follows.
    auto s = decodeAs(c.dec, p);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message, c.want) << c.name;
    // A malformed reply must not carry a kind such as NotFound, which callers could take for an
    // answer about the file.
    EXPECT_EQ(s.error().kind, ErrorKind::Generic) << c.name;
  }
}

// ---- Status codes ----

TEST(SftpStatus, CodesBecomeErrors) {
  struct Case {
    uint32_t code;
    // The server's own text, which may be empty or merely repeat the code's meaning.
    std::string message;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {kFxEof, "End of file", "end of file", ErrorKind::Generic},
      {kFxNoSuchFile, "No such file", "no such file", ErrorKind::NotFound},
      {kFxNoSuchFile, "", "no such file", ErrorKind::NotFound},
      {kFxNoSuchFile, "No such file or directory", "no such file: No such file or directory", ErrorKind::NotFound},
      {kFxPermissionDenied, "Permission denied", "permission denied", ErrorKind::Generic},
      {kFxFailure, "Failure", "failure", ErrorKind::Generic},
      {kFxFailure, "target exists", "failure: target exists", ErrorKind::Generic},
      {kFxBadMessage, "", "bad message", ErrorKind::Generic},
      {kFxNoConnection, "", "no connection", ErrorKind::Generic},
      {kFxConnectionLost, "", "connection lost", ErrorKind::Generic},
      {kFxOpUnsupported, "Operation unsupported", "operation unsupported", ErrorKind::Generic},
      {42, "", "unknown status 42", ErrorKind::Generic},
      // A server's text cannot drive the screen it ends up on.
      {kFxFailure, "bad\x1b[2J\r\nthing", "failure: bad [2J  thing", ErrorKind::Generic},
  };
  for (const auto& c : cases) {
    // The code selects a fixed text, and the server's message follows it after a colon unless it
    // is empty or the same words in another case. "No such file" is dropped, while "No such file
    // or directory" is kept whole. Each control character becomes one space, so ESC gives one and
    // CR LF gives two. An unlisted code is reported by number.
    auto s = checkStatus(StatusReply{c.code, c.message, ""});
    ASSERT_FALSE(s) << c.want;
    EXPECT_EQ(s.error().message, c.want);
    EXPECT_EQ(s.error().kind, c.kind) << c.want;
  }
  // Code 0 is success whatever text comes with it.
  EXPECT_TRUE(checkStatus(StatusReply{kFxOk, "Success", ""}));
}

TEST(SftpStatus, LongServerMessageIsCappedOnACharacterBoundary) {
  // 255 ASCII bytes then "é": the cap at 256 bytes falls inside the "é".
  std::string msg(255, 'm');
  msg += "\xC3\xA9";
  msg.append(100, 'x');
  Error e = statusError(StatusReply{kFxFailure, msg, ""});
  // The cap applies to the server's text, not the finished message, which is 9 + 255 = 264 bytes.
  // Keeping 256 bytes would leave a lone C3, which is not valid UTF-8, so the cut moves back by
  // one.
  EXPECT_EQ(e.message, "failure: " + std::string(255, 'm'));
}

}  // namespace
}  // namespace vt::sftpclient::proto
