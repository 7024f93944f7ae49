// The store of members' output waiting for the writer: every output drains
// back exactly what was written to it, in order, whether its pieces were
// held in memory, went to the temporary file or (without a usable
// temporary directory) stayed in memory beyond the budget.
#include "pipeline/output_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using ozarn::OutputStore;
using ozarn_test::FileSizeLimit;
using ozarn_test::TmpdirSetting;

std::vector<uint8_t> drained(OutputStore::Output& o) {
  std::vector<uint8_t> got;
  EXPECT_EQ(o.drain([&](const uint8_t* p, size_t n) {
    got.insert(got.end(), p, p + n);
    return 0;
  }),
            0);
  return got;
}

// Writes each output's bytes in steps of odd sizes, the outputs taking turns,
// as workers do.
void write_interleaved(std::vector<std::unique_ptr<OutputStore::Output>>& outs,
                       const std::vector<std::vector<uint8_t>>& data, size_t step) {
  for (size_t at = 0; at < data[0].size(); at += step)
    for (size_t i = 0; i < outs.size(); ++i) {
      const size_t n = std::min(step, data[i].size() - at);
      ASSERT_EQ(outs[i]->write(data[i].data() + at, n), 0);
    }
}

TEST(OutputStore, OutputsDrainWhatWasWrittenInMemoryInTheFileOrBeyondTheBudget) {
  struct Case {
    const char* name;
    size_t memory_pieces;
    const char* tmpdir;  // null: the test's own
    rlim_t file_size_limit;  // 0: none
    bool file_used;
    bool memory_only;  // afterwards
  } cases[] = {
      {"within the budget", 64, nullptr, 0, false, false},
      {"over the budget: the temporary file", 3, nullptr, 0, true, false},
      {"no memory budget at all", 0, nullptr, 0, true, false},
      {"no usable temporary directory: memory after all", 3, "/nonexistent/ozarn-test", 0, false, true},
      {"the temporary file fills up: memory from then on", 3, nullptr, 2500, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    if (c.file_size_limit) continue;  // no file-size limit can be set on Windows
#endif
    std::unique_ptr<TmpdirSetting> tmp;
    if (c.tmpdir) tmp = std::make_unique<TmpdirSetting>(c.tmpdir);
    std::unique_ptr<FileSizeLimit> limit;
    if (c.file_size_limit) limit = std::make_unique<FileSizeLimit>(c.file_size_limit);
    OutputStore store(1000, c.memory_pieces);
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::unique_ptr<OutputStore::Output>> outs;
    for (int i = 0; i < 4; ++i) {
      data.push_back(ozarn_test::random_bytes(5321, static_cast<uint32_t>(i + 1)));
      outs.push_back(std::make_unique<OutputStore::Output>(store));
    }
    write_interleaved(outs, data, 777);
    EXPECT_EQ(store.file_pieces_used() > 0, c.file_used);
    EXPECT_EQ(store.memory_only(), c.memory_only);
    for (size_t i = 0; i < outs.size(); ++i) {
      EXPECT_EQ(outs[i]->size(), data[i].size());
      EXPECT_TRUE(drained(*outs[i]) == data[i]) << i;
      EXPECT_EQ(outs[i]->size(), 0u);
    }
    // Everything was given back: the same again needs no more file pieces
    // than the first round did (none once the file has failed).
    const uint64_t before = store.file_pieces_used();
    write_interleaved(outs, data, 1000);
    for (size_t i = 0; i < outs.size(); ++i) EXPECT_TRUE(drained(*outs[i]) == data[i]) << i;
    EXPECT_EQ(store.file_pieces_used() - before, c.file_size_limit ? 0 : before);
  }
}

TEST(OutputStore, ADrainStopsAtTheFirstFailureAndGivesEveryPieceBack) {
  OutputStore store(100, 2);
  OutputStore::Output a(store);
  const std::vector<uint8_t> data = ozarn_test::random_bytes(450, 5);
  ASSERT_EQ(a.write(data.data(), data.size()), 0);
  int calls = 0;
  EXPECT_EQ(a.drain([&](const uint8_t*, size_t) { return ++calls == 2 ? -7 : 0; }), -7);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(a.size(), 0u);
  // Both memory pieces are free again: a new output of two pieces stays in memory.
  const uint64_t before = store.file_pieces_used();
  OutputStore::Output b(store);
  ASSERT_EQ(b.write(data.data(), 200), 0);
  EXPECT_EQ(store.file_pieces_used(), before);
  EXPECT_TRUE(drained(b) == std::vector<uint8_t>(data.begin(), data.begin() + 200));
}

}  // namespace
