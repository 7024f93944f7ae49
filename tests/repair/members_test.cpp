// Members of an lzip payload unpacked side by side into a file: the file
// holds exactly the original data, and whatever the members cannot settle
// on their own is left to the decoding in one piece.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/entry_encode.h"
#include "repair/members.h"
#include "support/support.h"

using namespace ozarn;
using namespace ozarn_test;

namespace {

// Members of `piece` bytes of data each, back to back.
std::vector<uint8_t> members_of(const std::vector<uint8_t>& data, size_t piece) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < data.size(); at += piece) {
    std::vector<uint8_t> m;
    if (lz_compress(data.data() + at, std::min(piece, data.size() - at), 6, m) != 0) throw std::runtime_error("lz");
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

std::vector<uint8_t> contents(int fd) {
  std::vector<uint8_t> v(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  if (!v.empty() && pread(fd, v.data(), v.size(), 0) != static_cast<ssize_t>(v.size())) v.clear();
  return v;
}

}  // namespace

TEST(UnpackMembers, OutcomesOnRealPayloads) {
  SKIP_ON_WINDOWS("a write refused through permission bits");
  const unsigned saved = worker_count();
  set_worker_count(3);
  const std::vector<uint8_t> data = text_bytes(300000, 7);
  uint8_t digest[32];
  sha256(data.data(), data.size(), digest);
  const std::vector<uint8_t> many = members_of(data, 40000), one = members_of(data, data.size());
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint64_t limit;
    bool wrong_digest;
    MembersResult expected;
  };
  auto damaged = many;
  damaged[many.size() / 2] ^= 0x10;  // inside a member's compressed data
  auto cut = many;
  cut.erase(cut.begin() + 100);  // the trailers no longer tile the payload
  const Case cases[] = {
      {"several members", many, data.size(), false, MembersResult::ok},
      {"another digest", many, data.size(), true, MembersResult::mismatch},
      {"one member", one, data.size(), false, MembersResult::not_decided},
      {"a damaged member", damaged, data.size(), false, MembersResult::not_decided},
      {"members that do not tile", cut, data.size(), false, MembersResult::not_decided},
      {"more than the limit", many, data.size() - 1, false, MembersResult::not_decided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const int fd = ::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    MemorySource src(c.payload.data(), c.payload.size());
    uint8_t want[32];
    std::memcpy(want, digest, 32);
    if (c.wrong_digest) want[0] ^= 1;
    uint64_t size = 0;
    EXPECT_EQ(unpack_members_into(src, c.payload.size(), want, c.limit, fd, &size), c.expected);
    if (c.expected == MembersResult::ok) {
      EXPECT_EQ(size, data.size());
      EXPECT_EQ(contents(fd), data);
    }
    ::close(fd);
  }
  // A file that cannot be written.
  TempDir dir;
  {
    const int fd = ::open((dir / "ro").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ::close(fd);
  }
  const int ro = ::open((dir / "ro").c_str(), O_RDONLY);
  MemorySource src(many.data(), many.size());
  uint64_t size = 0;
  EXPECT_EQ(unpack_members_into(src, many.size(), digest, data.size(), ro, &size), MembersResult::write_failed);
  EXPECT_EQ(errno, EBADF);
  ::close(ro);
  set_worker_count(saved);
}
