// Extracted runs of zeros become holes: the bytes come back the same and
// the file takes no more space than the sparse original.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "blob/file_stream.h"
#include "common/file.h"
#include "support/support.h"

namespace {

using ozarn_test::RunResult;
using ozarn_test::TempDir;

// Zeros written over bytes already in the file clear them, whether they
// become a hole or are written; zeros at the end still count in the size.
TEST(SparseSink, ZerosOverWrittenBytesClearThem) {
  TempDir dir;
  const std::string path = dir / "f";
  ozarn::File f = ozarn::open_file(path.c_str(), "w+b");
  ASSERT_TRUE(f);
  ozarn::StreamSink sink(f.get(), true);
  const std::vector<uint8_t> ones(3 * 4096 + 700, 0xff), zeros(5 * 4096 + 100, 0);
  ASSERT_TRUE(sink.prepare_write_at());
  ASSERT_EQ(sink.write_at(1000, ones.data(), ones.size()), 0);
  ASSERT_EQ(sink.write_at(0, zeros.data(), zeros.size()), 0);  // over all of it, and past its end
  ASSERT_EQ(sink.settle_size(), 0);
  ASSERT_EQ(ozarn::close_file(f), 0);
  EXPECT_EQ(ozarn_test::read_file(path), std::vector<uint8_t>(zeros.size(), 0));

  // In order: data, a long run of zeros, data, zeros to the end.
  f = ozarn::open_file(path.c_str(), "w+b");
  ozarn::StreamSink seq(f.get(), true);
  std::vector<uint8_t> expect;
  for (const auto& [size, byte] : std::vector<std::pair<size_t, uint8_t>>{{5000, 7}, {70000, 0}, {3, 9}, {9000, 0}}) {
    const std::vector<uint8_t> piece(size, byte);
    ASSERT_EQ(seq.write(piece.data(), piece.size()), 0);
    expect.insert(expect.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(seq.settle_size(), 0);
  ASSERT_EQ(ozarn::close_file(f), 0);
  EXPECT_EQ(ozarn_test::read_file(path), expect);
}

#ifndef _WIN32
uint64_t allocated(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// A sparse image large enough to be streamed: a few scattered pieces of
// data, with zeros (a hole) or data at its very end.
void make_image(const std::string& path, bool data_at_end, uint64_t size = 24u << 20) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  const std::vector<uint8_t> data = ozarn_test::random_bytes(100000, 3);
  for (uint64_t at : {uint64_t{0}, size / 5, size / 2 + 123}) {
    ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
  }
  if (data_at_end) {
    ASSERT_EQ(std::fseek(f, static_cast<long>(size - 10), SEEK_SET), 0);
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
  }
  ASSERT_EQ(std::fclose(f), 0);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

TEST(SparseExtract, HolesStayHoles) {
  TempDir dir;
  ozarn_test::make_dir(dir / "in");
  make_image(dir / "in/hole-at-end.img", false);
  make_image(dir / "in/data-at-end.img", true);
  make_image(dir / "in/small.img", false, 3u << 20);  // decoded whole, in memory
  for (const char* level : {"-6", "-0"}) {  // decoded as a stream, and in pieces at once
    SCOPED_TRACE(level);
    RunResult r = ozarn_test::run_ozarn({"-c", level, "-y", "in", "a.ozarn"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove_all(dir / "out");
    std::filesystem::remove_all(dir / "rep");
    r = ozarn_test::run_ozarn({"-d", "a.ozarn", "out"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    r = ozarn_test::run_ozarn({"-r", "a.ozarn", "rep"}, dir.path());  // repair writes what it recovers alike
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"hole-at-end.img", "data-at-end.img", "small.img"}) {
      const std::string original = dir / ("in/" + std::string(name));
      for (const char* where : {"out/in/", "rep/in/"}) {
        const std::string copy = dir / (where + std::string(name));
        EXPECT_EQ(ozarn_test::read_file(copy), ozarn_test::read_file(original)) << copy;
        // Block rounding at the edges of the data: a few blocks at most.
        EXPECT_LE(allocated(copy), allocated(original) + 64 * 1024) << copy;
      }
    }
  }
}

// Repair's searches write what they recover with holes too: two flipped
// bits in the first codeword of a large stored image, beyond what the
// standard decoding corrects at t = 1.
TEST(SparseExtract, RepairSearchesKeepHoles) {
  TempDir dir;
  ozarn_test::make_dir(dir / "in");
  make_image(dir / "in/disk.img", false);
  RunResult r = ozarn_test::run_ozarn({"-c", "-0", "-e", "1", "-y", "in", "a.ozarn"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<uint8_t> a = ozarn_test::read_file(dir / "a.ozarn");
  const std::string name = "in/disk.img";
  const auto hit = std::search(a.begin(), a.end(), name.begin(), name.end());
  ASSERT_NE(hit, a.end());
  const size_t blob = static_cast<size_t>(hit - a.begin()) + name.size();
  a[blob + 10] ^= 0x01;
  a[blob + 20] ^= 0x40;
  ozarn_test::write_file(dir / "a.ozarn", a);
  r = ozarn_test::run_ozarn({"-r", "a.ozarn", "rep"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find(" L0 "), std::string::npos) << r.out;  // not the standard decoding
  const std::string copy = dir / "rep/in/disk.img";
  EXPECT_EQ(ozarn_test::read_file(copy), ozarn_test::read_file(dir / "in/disk.img"));
  EXPECT_LE(allocated(copy), allocated(dir / "in/disk.img") + 64 * 1024);
}
#endif

}  // namespace
