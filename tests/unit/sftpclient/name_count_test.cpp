// A count in a reply must be checked against the bytes that follow before
// anything is allocated for it: a hostile server could otherwise make the
// client reserve gigabytes with a 20-byte packet. This file replaces the
// global allocator to see the largest single allocation a decode makes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "sftpclient/packet.h"

namespace {
std::atomic<size_t> gLargestAlloc{0};
}

// GCC sees free() on memory from operator new; here both are ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  size_t cur = gLargestAlloc.load(std::memory_order_relaxed);
  while (n > cur && !gLargestAlloc.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Every form that can pair with the deletes below is replaced too, or memory
// from a sanitizer's own operator new (std::stable_sort's nothrow buffer,
// say) would be handed to free().
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vt::sftpclient::proto {
namespace {

// A NAME reply with `count` and `tail` zero bytes of entries.
std::string nameReply(uint32_t count, size_t tail) {
  std::string body;
  appendU32(body, 1);  // id
  appendU32(body, count);
  body.append(tail, '\0');
  std::string wire;
  appendU32(wire, uint32_t(1 + body.size()));
  wire.push_back(char(kFxpName));
  return wire + body;
}

size_t largestAllocDuring(const std::function<void()>& fn) {
  gLargestAlloc = 0;
  fn();
  return gLargestAlloc.load();
}

TEST(SftpNameCount, CountThatCannotFitIsRefusedWithoutAllocating) {
  for (uint32_t count : {0xFFFFFFFFu, 1000000u, 26u}) {
    SCOPED_TRACE(count);
    Framer f;
    f.feed(nameReply(count, 300));  // room for 25 empty entries
    auto p = f.next();
    ASSERT_TRUE(p && *p);
    Result<std::vector<NameEntry>> r;
    size_t largest = largestAllocDuring([&] { r = decodeName(**p); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "sftp: bad NAME reply: " + std::to_string(count) + " entries cannot fit in 300 bytes");
    EXPECT_LT(largest, 256u) << "allocated for a count the packet cannot hold";
  }
}

TEST(SftpNameCount, CountThatFitsExactlyIsDecoded) {
  Framer f;
  f.feed(nameReply(25, 300));
  auto p = f.next();
  ASSERT_TRUE(p && *p);
  Result<std::vector<NameEntry>> r;
  size_t largest = largestAllocDuring([&] { r = decodeName(**p); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 25u);
  EXPECT_GE(largest, 25 * sizeof(NameEntry));  // the counter sees the real reservation
}

TEST(SftpNameCount, ExtendedPairCountIsCheckedTheSameWay) {
  std::string block;
  appendU32(block, kAttrExtended);
  appendU32(block, 50000000u);
  block.append(80, '\0');  // room for 10 empty pairs
  std::string_view in = block;
  Result<Attrs> r;
  size_t largest = largestAllocDuring([&] { r = decodeAttrs(in); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sftp: bad attributes: 50000000 extended pairs cannot fit in 80 bytes");
  EXPECT_LT(largest, 256u);
}

}  // namespace
}  // namespace vt::sftpclient::proto
