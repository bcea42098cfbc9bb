// Running out of memory anywhere in a call: every allocation of the call is
// made to fail in turn (the Nth alone, or the Nth and every one after it),
// on whichever thread it happens. Each call must either finish with the
// result of an unhindered call or throw std::bad_alloc to its caller: never
// abort, never report a model fault, never leave a body running; and the
// next call must give the same result again. The sweep covers the feature
// batch and each way a stack runs (text by text, sub-batches, one whole run,
// the traced single text).
//
// This program replaces the global operator new and delete, so it is built
// on its own: the other test programs keep the sanitizer's allocator checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../models/xgboost_test_support.h"
#include "ensemble/ensemble.h"
#include "features/feature_batch.h"
#include "util/worker_pool.h"

namespace {

// While armed, allocations are numbered from 1; number `g_fail_at` fails, and
// with g_fail_rest every later one too.
std::atomic<bool> g_armed{false};
std::atomic<long> g_count{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_fail_rest{false};

bool allocation_fails() {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  const long n = g_count.fetch_add(1, std::memory_order_relaxed) + 1;
  const long at = g_fail_at.load(std::memory_order_relaxed);
  return at > 0 && (n == at || (n > at && g_fail_rest.load(std::memory_order_relaxed)));
}

void* allocate(std::size_t n) {
  if (allocation_fails()) return nullptr;
  return std::malloc(n ? n : 1);
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  if (allocation_fails()) return nullptr;
  const std::size_t a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

}  // namespace

// Every form is replaced and pairs malloc with free, so no block crosses
// between these and the runtime's (or the sanitizer's) own allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace tarvo {
namespace {

// What a call gave, as bytes: doubles compared bit for bit, NaN included;
// a traced call's lines are part of it.
using Outcome = std::string;

template <class T>
void append_bytes(Outcome& out, const std::vector<T>& values) {
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

// One entry point: `call` is made while allocations may fail and keeps its
// result; `outcome` reads it afterwards, so that the test's own allocations
// are never the ones that fail.
struct Scenario {
  std::function<void()> call;
  std::function<Outcome()> outcome;
};

struct Counted {
  bool threw = false;
  Outcome outcome;
  long allocations = 0;
};

// Runs the scenario with allocation `fail_at` failing (0: none fails). The
// diagnostic lines (a traced call's, a one-row tree scoring's) are captured.
Counted run_armed(const Scenario& s, long fail_at, bool fail_rest) {
  Counted c;
  trees_test::StderrCapture capture;
  g_count = 0;
  g_fail_at = fail_at;
  g_fail_rest = fail_rest;
  g_armed = true;
  try {
    s.call();
  } catch (const std::bad_alloc&) {
    c.threw = true;
  }
  g_armed = false;
  c.allocations = g_count.load();
  const std::string lines = capture.text();
  if (!c.threw) c.outcome = lines + s.outcome();
  return c;
}

Outcome unhindered(const Scenario& s) { return run_armed(s, 0, false).outcome; }

Outcome stack_bytes(const Expected<StackResult>& result) {
  if (!result) return "fault: " + result.error();
  Outcome out;
  for (const ProbabilityPairs& pairs : result->base) append_bytes(out, pairs);
  append_bytes(out, result->meta);
  return out;
}

// Mail-like texts: markup, links, money, shouting, non-ASCII words, a NUL.
std::vector<std::string> sample_texts(std::size_t count, std::size_t repeat) {
  const std::string unit =
      "Dear friend, <b>FREE</b> money now!!! Visit http://example.com/offer?id=7 and win $100. "
      "R\xC3\xA9sum\xC3\xA9 attached; na\xC3\xAFve caf\xC3\xA9 meeting at 10:30.\n"
      "Unsubscribe: <a href='mailto:x@example.org'>here</a> \xF0\x9F\x98\x80 ";
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t r = 0; r < repeat * (i + 1); ++r) text += unit + std::to_string(r) + ' ';
    if (i == 1) text += std::string("nul\0inside", 10);
    texts.push_back(std::move(text));
  }
  return texts;
}

class AllocationFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto loaded = load_ensemble(TARVO_DEFAULT_MODEL_DIR);
    ASSERT_TRUE(loaded) << loaded.error();
    shipped_ = new Ensemble(std::move(*loaded));
    ASSERT_TRUE(shipped_->quiet);
  }
  static void TearDownTestSuite() { delete shipped_; }

  // Fails each allocation number in turn (every `stride`th when the call
  // makes many), alone and with all that follow.
  static void sweep(const Scenario& s, long max_points) {
    const Counted first = run_armed(s, 0, false);
    const Outcome& expected = first.outcome;
    ASSERT_EQ(expected.rfind("fault: ", 0), std::string::npos) << expected;
    ASSERT_GT(first.allocations, 0);
    const long stride = std::max(1L, first.allocations / max_points);
    long threw = 0;
    for (bool fail_rest : {false, true}) {
      for (long n = 1; n <= first.allocations; n += stride) {
        const Counted c = run_armed(s, n, fail_rest);
        if (c.threw) {
          ++threw;
        } else {
          ASSERT_EQ(c.outcome, expected) << "allocation " << n << " of " << first.allocations
                                         << (fail_rest ? " and later ones" : "") << " failed";
        }
        ASSERT_EQ(unhindered(s), expected) << "the call after allocation " << n << " failed";
      }
    }
    EXPECT_GT(threw, 0) << "no failure reached the caller";
  }

  static Ensemble* shipped_;
};
Ensemble* AllocationFailure::shipped_ = nullptr;

Scenario stack_scenario(const Ensemble& e, std::span<const std::string_view> texts, bool trace,
                        std::optional<Expected<StackResult>>& result) {
  return {[&e, texts, trace, &result] {
            result.reset();
            result.emplace(run_stack(e, texts, trace));
          },
          [&result] { return stack_bytes(*result); }};
}

TEST_F(AllocationFailure, FeatureBatch) {
  // Long enough that the pool's threads take part.
  const std::vector<std::string> texts = sample_texts(12, 10);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<FeatureVector> features;
  sweep({[&] {
           features.clear();
           features = features_of_texts(views);
         },
         [&] {
           Outcome out;
           append_bytes(out, features);
           return out;
         }},
        1500);
}

TEST_F(AllocationFailure, StackTextByText) {
  const std::vector<std::string> texts = sample_texts(6, 4);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::optional<Expected<StackResult>> result;
  sweep(stack_scenario(*shipped_, views, false, result), 1500);
}

TEST_F(AllocationFailure, StackInSubBatches) {
  Ensemble may_warn = *shipped_;
  may_warn.quiet = false;
  // A first text as long as a sub-batch (2 MB, or 512 KB a thread on larger
  // machines) makes a sub-batch of its own, so that the batch is split.
  std::vector<std::string> texts = sample_texts(2, 1);
  const std::size_t sub_batch = std::max<std::size_t>(2 << 20, (pool_worker_count() + 1) << 19);
  while (texts[0].size() < sub_batch) texts[0] += texts[0];
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::optional<Expected<StackResult>> result;
  sweep(stack_scenario(may_warn, views, false, result), 20);
}

TEST_F(AllocationFailure, StackWhole) {
  Ensemble may_fault = *shipped_;
  may_fault.faultless = false;
  const std::vector<std::string> texts = sample_texts(6, 4);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::optional<Expected<StackResult>> result;
  sweep(stack_scenario(may_fault, views, false, result), 1500);
}

TEST_F(AllocationFailure, TracedSingleText) {
  const std::vector<std::string> texts = sample_texts(1, 8);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::optional<Expected<StackResult>> result;
  sweep(stack_scenario(*shipped_, views, true, result), 1500);
}

}  // namespace
}  // namespace tarvo
