// Listing, inspection and the tree view: formatting helpers, the tree, and
// the exact output of -l, -i and -tr on archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ops/list.h"
#include "support/capture.h"
#include "support/support.h"

namespace {

TEST(ListFormat, MtimeInUtc) {
  struct Case {
    int64_t t;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1709210096, "2024-02-29 12:34:56 UTC"},
      {253402300799, "9999-12-31 23:59:59 UTC"},
      {-1, "-"},
      {INT64_MIN, "-"},
      {INT64_MAX, "-"},
  };
  for (const auto& c : cases) {
    char buf[32];
    ozarn::format_mtime_utc(c.t, buf);
    EXPECT_STREQ(buf, c.text) << c.t;
  }
}

TEST(ListFormat, SymbolicModes) {
  struct Case {
    bool dir;
    uint32_t mode;
    const char* text;
  } cases[] = {
      {false, 0644, "-rw-r--r--"}, {true, 0755, "drwxr-xr-x"},  {false, 04755, "-rwsr-xr-x"},
      {false, 04644, "-rwSr--r--"}, {false, 02755, "-rwxr-sr-x"}, {false, 02745, "-rwxr-Sr-x"},
      {true, 01777, "drwxrwxrwt"},  {true, 01776, "drwxrwxrwT"},  {false, 0, "----------"},
      {false, 07777, "-rwsrwsrwt"}, {false, 07000, "---S--S--T"},
  };
  for (const auto& c : cases) {
    char buf[11];
    ozarn::format_mode_symbolic(c.dir, c.mode, buf);
    EXPECT_STREQ(buf, c.text) << std::oct << c.mode;
  }
}

std::string print_tree(const ozarn::TreeNode& root) {
  ozarn_test::CaptureStreams cap;
  ozarn::tree_print(root, "");
  return cap.out();
}

TEST(Tree, ChildrenSortedByByteAndConnectors) {
  ozarn::TreeNode root;
  auto& docs = ozarn::tree_child(root, "docs", true, 0);
  ozarn::tree_child(docs, "b.txt", false, 2048);
  ozarn::tree_child(docs, "B.txt", false, 5);
  auto& sub = ozarn::tree_child(docs, "sub", true, 0);
  ozarn::tree_child(sub, "deep.bin", false, 1536);
  ozarn::tree_child(root, "a", false, 0);
  ozarn::tree_child(root, "\xc3\xa9t\xc3\xa9", true, 0);  // UTF-8 sorts after ASCII
  EXPECT_EQ(print_tree(root),
            "├── a (0 B)\n"
            "├── docs/\n"
            "│   ├── B.txt (5 B)\n"
            "│   ├── b.txt (2.0 KiB)\n"
            "│   └── sub/\n"
            "│       └── deep.bin (1.5 KiB)\n"
            "└── \xc3\xa9t\xc3\xa9/\n");
  uint32_t d = 0, f = 0;
  ozarn::tree_count(root, &d, &f);
  EXPECT_EQ(d, 3u);
  EXPECT_EQ(f, 4u);
}

TEST(Tree, SecondRequestsForTheSameName) {
  ozarn::TreeNode root;
  auto& first = ozarn::tree_child(root, "x", false, 10);
  // A second file keeps the first size; a directory request turns it into a directory.
  EXPECT_EQ(&ozarn::tree_child(root, "x", false, 99), &first);
  EXPECT_EQ(first.size, 10u);
  EXPECT_FALSE(first.is_directory);
  EXPECT_EQ(&ozarn::tree_child(root, "x", true, 0), &first);
  EXPECT_TRUE(first.is_directory);
  EXPECT_EQ(first.size, 0u);
  // A file request never turns a directory back into a file.
  ozarn::tree_child(root, "x", false, 7);
  EXPECT_TRUE(first.is_directory);
  EXPECT_EQ(root.children.size(), 1u);
}

TEST(Tree, VeryDeepTreeIsPrintedAndFreedWithoutDeepRecursion) {
  // A stored path may hold 32767 components; the prefix is cut at 4095
  // bytes and nothing may recurse once per level.
  const int depth = 32767;
  std::string out;
  {
    ozarn::TreeNode root;
    ozarn::TreeNode* n = &root;
    for (int i = 0; i < depth - 1; ++i) n = &ozarn::tree_child(*n, "a", true, 0);
    ozarn::tree_child(*n, "f", false, 1);
    uint32_t d = 0, f = 0;
    ozarn::tree_count(root, &d, &f);
    EXPECT_EQ(d, static_cast<uint32_t>(depth - 1));
    EXPECT_EQ(f, 1u);
    out = print_tree(root);
  }
  size_t lines = 0, longest = 0, start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\n') continue;
    ++lines;
    longest = std::max(longest, i - start);
    start = i + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(depth));
  EXPECT_LE(longest, 4095u + std::strlen("└── ") + std::strlen("f (1 B)"));
  const std::string tail = "└── f (1 B)\n";
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

}  // namespace
