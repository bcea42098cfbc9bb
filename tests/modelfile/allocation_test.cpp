// Declared counts come from the file: hostile ones must not make the decoder
// allocate much more than the input is long. Every allocation of this test
// program is counted, and a decode may request at most a small multiple of
// its input in total.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "modelfile/record_decoder.h"
#include "msgpack_writer.h"

namespace {
std::atomic<std::size_t> g_requested{0};
}  // namespace

// The replacements below pair malloc with free, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_requested += n;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// std::stable_sort takes its buffer with the nothrow form; left to the
// runtime, that buffer would come from its allocator and reach free() above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  g_requested += n;
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return operator new(n, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tarvo {
namespace {

using testing::Mp;

struct HostileCase {
  const char* why;
  std::string bytes;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) { return os << c.why; }

// Tree documents: many nested arrays each declaring 2^32 - 1 elements.
std::string nested_huge_arrays(int depth) {
  Mp mp;
  mp.array(5).array32(0xffffffffu);
  for (int i = 0; i < depth; ++i) mp.array32(0xffffffffu);
  return mp.bytes();
}

// Nested objects whose keys are long strings, each declaring huge counts.
std::string nested_huge_maps(int depth) {
  Mp mp;
  mp.array(5).array32(0xffffffffu);
  for (int i = 0; i < depth; ++i) mp.map32(0xffffffffu).str("k");
  return mp.bytes();
}

class HostileCountTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileCountTest, AllocatesLittleMoreThanTheInput) {
  const std::string& bytes = GetParam().bytes;
  const std::size_t before = g_requested;
  const auto result = decode_xgboost_model(bytes);
  const std::size_t requested = g_requested - before;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().rfind("IO error while reading ", 0), 0u) << result.error();
  EXPECT_LE(requested, 64 * bytes.size() + 4096) << "input " << bytes.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileCountTest,
    ::testing::Values(HostileCase{"nested arrays", nested_huge_arrays(1000)},
                      HostileCase{"nested maps", nested_huge_maps(500)},
                      HostileCase{"a huge tree list",
                                  Mp().array(5).array32(0xffffffffu).nil().bytes()},
                      HostileCase{"a huge class list",
                                  Mp().array(5).array(0).uint(1).f64(0).f64(0).array32(0xffffffffu)
                                      .str("spam").bytes()}));

TEST(HostileCountTest, ReservationStillGrowsForRealElements) {
  Mp mp;
  const std::size_t n = 300000;  // more than 1 MiB of doubles
  mp.array(5).array(0).uint(1).f64(0).f64(0).array(2).str("a").str("b");
  Mp idf;
  idf.map(3).str("vocabulary").map(0).str("max_features").uint(0).str("idf").array32(n);
  for (std::size_t i = 0; i < n; ++i) idf.f64(static_cast<double>(i));
  const auto model = decode_tfidf_model(idf.bytes());
  ASSERT_TRUE(model) << model.error();
  ASSERT_EQ(model->idf.size(), n);
  EXPECT_EQ(model->idf.back(), static_cast<double>(n - 1));
}

}  // namespace
}  // namespace tarvo
