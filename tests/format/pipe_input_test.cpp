// The forward-only input of a pipe, fed through a real pipe by a writer
// thread: every read checked against the bytes written.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "format/archive_input.h"
#include "support/support.h"

namespace {

using ozarn::PipeInput;

#ifndef _WIN32
// A pipe whose write end a thread fills with data in small pieces, then closes.
struct Feeder {
  explicit Feeder(const std::vector<uint8_t>& data) {
    EXPECT_EQ(pipe(fds), 0);
    writer = std::thread([this, &data] {
      for (size_t at = 0; at < data.size();) {
        const ssize_t w = write(fds[1], data.data() + at, std::min<size_t>(data.size() - at, 7001));
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      close(fds[1]);
    });
  }
  ~Feeder() {
    close(fds[0]);  // a writer still at work gets EPIPE
    writer.join();
  }
  int fds[2] = {-1, -1};
  std::thread writer;
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& d, uint64_t at, uint64_t n) {
  return std::vector<uint8_t>(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + n));
}
#endif


TEST(PipeInput, KeepsWhatIsNotReleasedAndDropsTheRest) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX pipes";
#else
  // Beyond the bound held in memory: the window moves to the spool and back.
  const std::vector<uint8_t> data = ozarn_test::random_bytes(14u << 20, 5);
  signal(SIGPIPE, SIG_IGN);
  Feeder feed(data);
  {
    PipeInput in(feed.fds[0]);
    EXPECT_EQ(in.size(), ozarn::UNKNOWN_SIZE);
    std::vector<uint8_t> buf(9u << 20);
    // Forward, then the same bytes again (a second pass over a blob).
    ASSERT_EQ(in.read_at(100, buf.data(), 1000), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 1000), slice(data, 100, 1000));
    ASSERT_EQ(in.read_at(50, buf.data(), buf.size()), buf.size());  // spooled now
    EXPECT_EQ(buf, slice(data, 50, buf.size()));
    ASSERT_EQ(in.read_at(60, buf.data(), 10), 10u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 10), slice(data, 60, 10));
    // Released bytes are gone; bytes released before they arrived are skipped.
    in.release(5u << 20);
    EXPECT_EQ(in.read_at(100, buf.data(), 10), 0u);
    in.release(11u << 20);
    ASSERT_EQ(in.read_at(11u << 20, buf.data(), 4096), 4096u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 4096), slice(data, 11u << 20, 4096));
    EXPECT_TRUE(in.holds(data.size()));
    EXPECT_FALSE(in.holds(data.size() + 1));
    EXPECT_FALSE(in.ends_at(data.size() - 1));
    EXPECT_TRUE(in.ends_at(data.size()));
    EXPECT_EQ(in.length(), data.size());
    // A short read at the end.
    EXPECT_EQ(in.read_at(data.size() - 3, buf.data(), 10), 3u);
    // Never the whole stream: at most the largest span asked for at once.
    EXPECT_LE(in.most_held(), (10u << 20));
  }
#endif
}

TEST(PipeInput, CursorReadsForwardThroughIt) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX pipes";
#else
  const std::vector<uint8_t> data = ozarn_test::random_bytes(300000, 9);
  signal(SIGPIPE, SIG_IGN);
  Feeder feed(data);
  PipeInput in(feed.fds[0]);
  ozarn::InputCursor c(in);
  std::vector<uint8_t> got;
  for (uint64_t n : {1, 79, 65536, 100000, 3}) {
    std::vector<uint8_t> b(n);
    ASSERT_EQ(c.read(b.data(), n), n);
    got.insert(got.end(), b.begin(), b.end());
    in.release(c.tell());
  }
  EXPECT_EQ(got, slice(data, 0, got.size()));
  c.seek(250000);
  std::vector<uint8_t> tail(60000);
  EXPECT_EQ(c.read(tail.data(), tail.size()), 50000u);
  EXPECT_EQ(std::vector<uint8_t>(tail.begin(), tail.begin() + 50000), slice(data, 250000, 50000));
#endif
}

}  // namespace
