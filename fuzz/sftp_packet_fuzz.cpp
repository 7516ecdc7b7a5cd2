// libFuzzer target for the SFTP packet codec: the input is what a server
// could send down the channel. The first byte chooses how the stream is cut
// into feeds; every packet the framer yields goes through every reply
// decoder (its own type and each other one, so each body parser sees every
// shape of body), and whatever decodes must survive a re-encode unchanged.
// Sanitizers catch over-reads; -malloc_limit_mb catches allocations sized
// by a count the packet cannot hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sftpclient/packet.h"

using namespace vt::sftpclient::proto;

namespace {

constexpr uint32_t kKnownFlags = kAttrSize | kAttrUidGid | kAttrPermissions | kAttrAcModTime | kAttrExtended;

void check(bool cond) {
  if (!cond) std::abort();
}

// What survives encoding: flags we have no layout for are dropped, and with
// them any extended pairs whose flag is not set.
Attrs canonical(Attrs a) {
  a.flags &= kKnownFlags;
  if (!a.has(kAttrExtended)) a.extended.clear();
  return a;
}

// Frames one encoded reply again (in a framer of its own).
template <class Decode>
auto reframe(const std::string& wire, Decode decode) {
  Framer f;
  f.feed(wire);
  auto p = f.next();
  check(p && *p);
  check(f.buffered() == 0);
  auto r = decode(**p);
  check(r.has_value());
  return *r;
}

void exercise(const Packet& p) {
  if (auto v = decodeVersion(p)) {
    std::string w;
    encodeVersionReply(w, v->version, v->extensions);
    auto again = reframe(w, decodeVersion);
    check(again.version == v->version && again.extensions == v->extensions);
  }
  if (auto st = decodeStatus(p)) {
    vt::Error e = statusError(*st);
    check(!e.message.empty());
    for (unsigned char c : e.message) check(c >= 0x20 && c != 0x7F);
    std::string w;
    encodeStatusReply(w, p.id, st->code, st->message, st->language);
    check(reframe(w, decodeStatus) == *st);
  }
  if (auto h = decodeHandle(p)) {
    check(h->size() <= kMaxHandleLength);
    std::string w;
    encodeHandleReply(w, p.id, *h);
    check(reframe(w, decodeHandle) == *h);
  }
  if (auto d = decodeData(p)) {
    // The view lies inside the packet's body.
    check(d->data() >= p.body.data() && d->data() + d->size() <= p.body.data() + p.body.size());
    std::string w;
    encodeDataReply(w, p.id, *d);
    // The copy is made before the re-framing framer and its buffer go away.
    auto copy = [](const Packet& q) -> vt::Result<std::string> {
      auto v = decodeData(q);
      if (!v) return std::unexpected(v.error());
      return std::string(*v);
    };
    check(reframe(w, copy) == *d);
  }
  if (auto n = decodeName(p)) {
    for (auto& e : *n) e.attrs = canonical(e.attrs);
    std::string w;
    encodeNameReply(w, p.id, *n);
    check(reframe(w, decodeName) == *n);
  }
  if (auto a = decodeAttrsReply(p)) {
    Attrs c = canonical(*a);
    std::string w;
    encodeAttrsReply(w, p.id, c);
    check(reframe(w, decodeAttrsReply) == c);
  }
  if (auto x = decodeExtendedReply(p)) {
    // Extension payloads are parsed with the public reader; walk one as
    // strings until it runs out.
    WireReader r(*x);
    std::string_view s;
    while (r.string(s)) check(s.size() <= x->size());
  }
}

// Requests built from fuzzed text read back the same.
void requestRoundTrip(const Packet& p) {
  std::string_view text = p.body.substr(0, std::min<size_t>(p.body.size(), 2 * kMaxDataChunk));
  std::string_view handle = text.substr(0, std::min<size_t>(text.size(), kMaxHandleLength));
  std::string out;
  auto w = encodeWrite(out, p.id, handle, p.id, text);
  check(w.has_value() == (text.size() <= kMaxDataChunk));
  if (!w) {
    check(out.empty());
    return;
  }
  Framer f;
  f.feed(out);
  auto q = f.next();
  check(q && *q && (*q)->type == kFxpWrite && (*q)->id == p.id);
  WireReader r((*q)->body);
  std::string_view h, data;
  uint64_t off = 0;
  check(r.string(h) && r.u64(off) && r.string(data) && r.empty());
  check(h == handle && off == p.id && data == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 0: all at once; otherwise pieces of 1..255 bytes.
  size_t chunk = data[0] == 0 ? size : data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  static const uint8_t kReplyTypes[] = {kFxpVersion, kFxpStatus, kFxpHandle,       kFxpData,
                                        kFxpName,    kFxpAttrs,  kFxpExtendedReply};
  Framer f;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    f.feed(stream.substr(at, chunk));
    while (true) {
      auto p = f.next();
      if (!p) {
        // Broken for good: later calls repeat the error.
        check(!f.next());
        return 0;
      }
      if (!*p) break;
      const Packet& pkt = **p;
      check(pkt.body.size() < kMaxPacketLength);
      exercise(pkt);
      for (uint8_t t : kReplyTypes) {
        if (t == pkt.type) continue;
        Packet as = pkt;
        as.type = t;
        exercise(as);
      }
      std::string_view body = pkt.body;
      (void)decodeAttrs(body);
      requestRoundTrip(pkt);
    }
  }
  return 0;
}
