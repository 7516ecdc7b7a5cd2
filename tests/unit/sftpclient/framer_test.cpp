/*
 * Feeds byte streams to a Framer and checks which packets come out of next(). The result has three
 * states that the tests keep apart: an error, success with no packet yet, and success with a
 * packet. Streams come from the reply encoders or from a hand-made length word, and frameAll
 * drains the framer after each feed into owned Got values. The tests cover splitting at arbitrary
 * points, waiting for the last byte, refusing bad lengths for good, and the largest length
 * accepted.
 */
#include "sftpclient/packet.h"

#include <gtest/gtest.h>

namespace vt::sftpclient::proto {
namespace {

using namespace std::string_literals;

struct Got {
  uint8_t type;
  bool hasId;
  uint32_t id;
  std::string body;

  bool operator==(const Got&) const = default;
};

// GoogleTest finds this by argument-dependent lookup. It prints the body's size, so a failed
// comparison does not dump a huge DATA body.
void PrintTo(const Got& g, std::ostream* os) {
  *os << "type " << int(g.type) << " id " << g.id << " body " << g.body.size() << " bytes";
}

// Feeds `wire` in pieces of `chunk` bytes and drains the framer after each,
// copying every packet out before the next feed invalidates its view.
std::vector<Got> frameAll(const std::string& wire, size_t chunk) {
  Framer f;
  std::vector<Got> got;
  for (size_t at = 0; at < wire.size(); at += chunk) {
    f.feed(std::string_view(wire).substr(at, chunk));
    while (true) {
      auto p = f.next();
      EXPECT_TRUE(p.has_value()) << p.error().message;
      // An error must end the loop as well as "no packet yet": a failed framer repeats its error,
      // and the loop would spin for ever.
      if (!p || !*p) break;
      got.push_back(Got{(*p)->type, (*p)->hasId, (*p)->id, std::string((*p)->body)});
    }
  }
  EXPECT_EQ(f.buffered(), 0u);
  return got;
}

TEST(SftpFramer, SameReplyStreamInAnyChunking) {
  std::string wire;
  std::vector<Got> want;
  auto add = [&](auto encode, uint8_t type, bool hasId, uint32_t id) {
    size_t start = wire.size();
    encode();
    // Four length bytes and one type byte make 5; an id adds four more. The expected body is cut
    // from the encoded bytes after that header, independently of the framer.
    size_t head = hasId ? 9 : 5;
    want.push_back(Got{type, hasId, id, wire.substr(start + head)});
  };
  add([&] { encodeVersionReply(wire, 3, {{"posix-rename@openssh.com", "1"}}); }, kFxpVersion, false, 0);
  add([&] { encodeHandleReply(wire, 1, "handle"); }, kFxpHandle, true, 1);
  // Two big DATA replies back to back, then small ones: packet boundaries
  // fall anywhere inside the chunks.
  add([&] { encodeDataReply(wire, 2, std::string(kMaxDataChunk, 'a')); }, kFxpData, true, 2);
  add([&] { encodeDataReply(wire, 3, std::string(kMaxDataChunk - 1, 'b')); }, kFxpData, true, 3);
  add([&] { encodeDataReply(wire, 4, ""); }, kFxpData, true, 4);
  add([&] { encodeStatusReply(wire, 0xFFFFFFFFu, kFxEof, "End of file", ""); }, kFxpStatus, true, 0xFFFFFFFFu);
  add([&] { encodeNameReply(wire, 5, {{"n", "l", Attrs::withPermissions(0644)}}); }, kFxpName, true, 5);
  add([&] { encodeAttrsReply(wire, 6, Attrs{}); }, kFxpAttrs, true, 6);
  add([&] { encodeExtendedReply(wire, 7, ""); }, kFxpExtendedReply, true, 7);

  for (size_t chunk : {size_t(1), size_t(7), size_t(4093), size_t(65536), wire.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    EXPECT_EQ(frameAll(wire, chunk), want);
  }
}

TEST(SftpFramer, NothingIsReturnedBeforeTheLastByte) {
  std::string wire;
  encodeDataReply(wire, 9, "abc");
  Framer f;
  // The DATA packet is 4 + 1 + 4 + 4 + 3 = 16 bytes, so this loop feeds 15 and the last one goes
  // in separately.
  for (size_t i = 0; i + 1 < wire.size(); ++i) {
    f.feed(wire.substr(i, 1));
    auto p = f.next();
    ASSERT_TRUE(p);
    ASSERT_FALSE(p->has_value()) << "packet after " << i + 1 << " bytes";
  }
  f.feed(wire.substr(wire.size() - 1));
  auto p = f.next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->id, 9u);
}

std::string lengthOnly(uint32_t len) {
  std::string s;
  appendU32(s, len);
  return s;
}

TEST(SftpFramer, BadLengthsFailTheStream) {
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  } cases[] = {
      // Judged on the four length bytes alone, before any body arrives.
      {"one over the limit", lengthOnly(kMaxPacketLength + 1), "sftp: packet too large: 263169 bytes"},
      {"huge", lengthOnly(0xFFFFFFFFu), "sftp: packet too large: 4294967295 bytes"},
      {"empty", lengthOnly(0), "sftp: packet too short: 0 bytes"},
      {"type without id", lengthOnly(1) + char(kFxpStatus), "sftp: packet too short: 1 bytes for type 101"},
      {"half an id", lengthOnly(3) + char(kFxpData) + "\0\0"s, "sftp: packet too short: 3 bytes for type 103"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framer f;
    f.feed(c.wire);
    auto p = f.next();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.want);
    // The boundaries are lost: good bytes later do not revive the stream.
    std::string good;
    encodeStatusReply(good, 1, kFxOk, "", "");
    f.feed(good);
    auto again = f.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.want);
  }
}

TEST(SftpFramer, LargestPacketAndIdlessTypesPass) {
  std::string wire = lengthOnly(kMaxPacketLength) + char(kFxpExtendedReply);
  wire.append(kMaxPacketLength - 1, 'x');
  // VERSION carries no id: one byte of body is enough.
  wire += lengthOnly(1) + char(kFxpVersion);
  auto got = frameAll(wire, 10000);
  ASSERT_EQ(got.size(), 2u);
  // The length counts the type byte, so 263167 bytes of 'x' (0x78) follow it. The framer takes the
  // first four as the id, which leaves 263163 for the body.
  EXPECT_EQ(got[0].id, 0x78787878u);
  EXPECT_EQ(got[0].body.size(), kMaxPacketLength - 5);
  EXPECT_EQ(got[1], (Got{kFxpVersion, false, 0, ""}));
}

}  // namespace
}  // namespace vt::sftpclient::proto
