// Allocation failures while a staged file is made, written and put in
// place: every allocation made to fail in turn, the directory afterwards
// holds either the whole file or nothing at all (no temporary file).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "common/place.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// 0 when the file was put in place.
int stage_and_commit(const std::string& path, const std::vector<uint8_t>& data) {
  ozarn::StagedFile staged;
  if (staged.open(path) != 0) return -1;
  if (std::fwrite(data.data(), 1, data.size(), staged.file()) != data.size()) return -1;
  return staged.commit();
}

TEST(StagedFileFaults, LeaveTheWholeFileOrNothing) {
  const std::vector<uint8_t> data = ozarn_test::random_bytes(5000, 3);
  ozarn_test::TempDir dir;
  const std::string path = dir / "target.bin";
  const uint64_t first = ozarn_test::allocations_made();
  ASSERT_EQ(stage_and_commit(path, data), 0);
  const uint64_t made = ozarn_test::allocations_made() - first;
  ASSERT_EQ(ozarn_test::read_file(path), data);
  for (uint64_t n = 1; n <= made + 2; ++n) {
    fs::remove(path);
    ozarn_test::fail_allocation_number(ozarn_test::allocations_made() + n);
    int r = -1;
    try {
      r = stage_and_commit(path, data);
    } catch (const std::bad_alloc&) {
    }
    ozarn_test::fail_allocation_number(0);
    const std::vector<std::string> names = names_in(dir.path());
    if (r == 0) {
      EXPECT_EQ(names, std::vector<std::string>{"target.bin"}) << "allocation " << n << " of " << made;
      EXPECT_EQ(ozarn_test::read_file(path), data) << "allocation " << n << " of " << made;
    } else {
      EXPECT_TRUE(names.empty()) << "allocation " << n << " of " << made << " failing left " << names.front();
    }
  }
}

}  // namespace
