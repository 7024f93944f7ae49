// Allocation failures while the members of a large file are compressed on
// the workers: the entry comes out exactly as from one worker (a member
// that failed only sends the reading back to the members in order), or the
// failure reaches the caller as std::bad_alloc; never a hang, never other
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

#include "alloc_hook.h"
#include "blob/stream.h"
#include "common/workers.h"
#include "pipeline/entry_encode.h"
#include "support/support.h"

namespace {

using namespace ozarn;

struct Encoded {
  bool threw = false;
  StreamEncodeStatus status = StreamEncodeStatus::ok;
  std::vector<uint8_t> blob;
};

Encoded encode(const std::vector<uint8_t>& data, uint64_t fail_at) {
  Encoded e;
  MemorySource src(data.data(), data.size());
  MemorySink sink;
  StreamedEntry s;
  if (fail_at) ozarn_test::fail_allocation_number(ozarn_test::allocations_made() + fail_at);
  try {
    e.status = encode_entry_stream(src, data.size(), 1, EncodeOptions{}, sink, s);
  } catch (const std::bad_alloc&) {
    e.threw = true;
  }
  ozarn_test::fail_allocation_number(0);
  e.blob = std::move(sink.bytes);
  return e;
}

TEST(MemberRunFaults, AFailedAllocationGivesTheSameEntryOrOutOfMemory) {
  // Three members at level 1 (16 MiB, 16 MiB and the rest); long runs of
  // one byte with a line of text now and then compress fast.
  std::vector<uint8_t> data((size_t{32} << 20) + 300000, 0);
  const std::vector<uint8_t> text = ozarn_test::text_bytes(1 << 16, 3);
  for (size_t at = 0; at + 64 <= data.size(); at += 40009) std::copy_n(text.begin() + at % 60000, 64, data.begin() + at);
  const unsigned saved = worker_count();
  set_worker_count(1);
  const Encoded in_order = encode(data, 0);
  ASSERT_EQ(in_order.status, StreamEncodeStatus::ok);
  set_worker_count(4);
  const uint64_t first = ozarn_test::allocations_made();
  const Encoded clean = encode(data, 0);
  const uint64_t made = ozarn_test::allocations_made() - first;
  ASSERT_EQ(clean.status, StreamEncodeStatus::ok);
  EXPECT_TRUE(clean.blob == in_order.blob);
  // Allocations spread over the run: setting up, the members, the writing.
  std::mt19937_64 rng(11);
  for (uint64_t i = 0; i < 6; ++i) {
    const uint64_t at = 1 + (i * made + rng() % made) / 6;
    const Encoded got = encode(data, at);
    if (got.threw) continue;
    EXPECT_EQ(got.status, StreamEncodeStatus::ok) << "allocation " << at << " of " << made;
    EXPECT_TRUE(got.blob == in_order.blob) << "allocation " << at << " of " << made;
  }
  set_worker_count(saved);
}

}  // namespace
