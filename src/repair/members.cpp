#include "repair/members.h"

#include <lzlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "pipeline/lz_memory.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

constexpr uint64_t HEADER = 6, TRAILER = 20;
constexpr size_t CHUNK = size_t{64} << 10;
constexpr size_t READ_BACK = size_t{1} << 20;

struct Member {
  uint64_t offset = 0;     // in the payload
  uint64_t size = 0;       // member bytes
  uint64_t data_size = 0;  // what its trailer says it unpacks to
  uint64_t data_at = 0;    // where that goes in the file
};

uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The members, found from the end through the member sizes in their
// trailers; false when there is only one, or when the trailers do not tile
// the payload exactly or promise more than size_limit.
bool find_members(ByteSource& payload, uint64_t size, uint64_t size_limit, std::vector<Member>& members) {
  uint64_t end = size, total = 0;
  while (end > 0) {
    uint8_t tail[16], magic[4];
    if (end < HEADER + TRAILER || !read_exact_at(payload, end - 16, tail, 16)) return false;
    const uint64_t data_size = get_le64(tail);
    const uint64_t member = get_le64(tail + 8);
    if (member < HEADER + TRAILER || member > end) return false;
    const uint64_t start = end - member;
    if (!read_exact_at(payload, start, magic, 4) || std::memcmp(magic, "LZIP", 4) != 0) return false;
    if (data_size > size_limit - total) return false;
    total += data_size;
    members.push_back({start, member, data_size, 0});
    end = start;
  }
  std::reverse(members.begin(), members.end());
  for (size_t i = 1; i < members.size(); ++i) members[i].data_at = members[i - 1].data_at + members[i - 1].data_size;
  return members.size() > 1;
}

// A member unpacks exactly alike with any dictionary at least as large as
// its output, so the one its header names is cut to the power of two at or
// above the size its trailer promises (at least 4 KiB): a member that would
// unpack to more fails anyway.
void cut_dictionary(uint8_t* head, uint64_t data_size) {
  const int base = head[5] & 0x1f;
  if (base < 12 || base > 29) return;
  const uint64_t dict = (uint64_t{1} << base) - (uint64_t{1} << base) / 16 * (head[5] >> 5);
  int need = 12;
  while (need < 29 && (uint64_t{1} << need) < data_size) ++need;
  if (dict > (uint64_t{1} << need)) head[5] = static_cast<uint8_t>(need);
}

struct DecoderCloser {
  void operator()(LZ_Decoder* d) const { LZ_decompress_close(d); }
};

enum class Step { ok, bad, write_failed };

// One member from the payload into the file.
Step unpack_member(ByteSource& payload, const Member& m, int fd, std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                   int& write_errno) {
  std::unique_ptr<LZ_Decoder, DecoderCloser> dec(LZ_decompress_open());
  lz_throw_if_out_of_memory(dec.get());
  if (LZ_decompress_errno(dec.get()) != LZ_ok) return Step::bad;
  // A decoder out of memory ends the run; any other error judges the member.
  auto bad = [&] {
    lz_throw_if_out_of_memory(dec.get());
    return Step::bad;
  };
  uint64_t produced = 0;
  // Everything the decoder has ready goes to the file; false past the size
  // the trailer promised, on a decoder error or a failed write.
  Step failed = Step::bad;
  auto drain = [&]() -> int {
    for (;;) {
      const int got = LZ_decompress_read(dec.get(), out.data(), static_cast<int>(out.size()));
      if (got < 0) lz_throw_if_out_of_memory(dec.get());
      if (got < 0 || produced + static_cast<uint64_t>(got) > m.data_size) return -1;
      if (got == 0) return 0;
      for (int done = 0; done < got;) {
        const int64_t w = os::pwrite(fd, out.data() + done, static_cast<size_t>(got - done),
                                   static_cast<uint64_t>(m.data_at + produced + static_cast<uint64_t>(done)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          write_errno = w < 0 ? errno : EIO;
          failed = Step::write_failed;
          return -1;
        }
        done += static_cast<int>(w);
      }
      produced += static_cast<uint64_t>(got);
    }
  };
  for (uint64_t fed = 0; fed < m.size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), m.size - fed));
    if (!read_exact_at(payload, m.offset + fed, in.data(), n)) return Step::bad;
    if (fed == 0) cut_dictionary(in.data(), m.data_size);
    for (size_t off = 0; off < n;) {
      const int ws = LZ_decompress_write_size(dec.get());
      if (ws <= 0) {
        if (drain() < 0) return failed;
        if (LZ_decompress_write_size(dec.get()) <= 0) return bad();
        continue;
      }
      const int w = LZ_decompress_write(dec.get(), in.data() + off, static_cast<int>(std::min<size_t>(ws, n - off)));
      if (w < 0) return bad();
      off += static_cast<size_t>(w);
      if (drain() < 0) return failed;
    }
    fed += n;
  }
  if (LZ_decompress_finish(dec.get()) < 0) return bad();
  while (LZ_decompress_finished(dec.get()) != 1) {
    const uint64_t before = produced;
    if (drain() < 0) return failed;
    if (produced == before && LZ_decompress_finished(dec.get()) != 1) return bad();
  }
  return LZ_decompress_errno(dec.get()) == LZ_ok && produced == m.data_size ? Step::ok : bad();
}

}  // namespace

bool read_exact_at(ByteSource& src, uint64_t offset, uint8_t* dst, size_t n) {
  while (n > 0) {
    const int64_t got = src.read_at(offset, dst, n);
    if (got <= 0) return false;
    offset += static_cast<uint64_t>(got);
    dst += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

MembersResult unpack_members_into(ByteSource& payload, uint64_t size, const uint8_t* digest, uint64_t size_limit,
                                  int fd, uint64_t* data_size) {
  std::vector<Member> members;
  if (!find_members(payload, size, size_limit, members)) return MembersResult::not_decided;
  std::atomic<size_t> next{0};
  std::atomic<bool> bad{false}, write_failed{false};
  std::atomic<int> write_errno{0};
  const size_t workers = std::min<size_t>(worker_count(), members.size());
  parallel_for(workers, [&](size_t) {
    std::vector<uint8_t> in(CHUNK), out(CHUNK);
    for (size_t i; !bad && (i = next.fetch_add(1)) < members.size();) {
      int err = 0;
      const Step s = unpack_member(payload, members[i], fd, in, out, err);
      if (s == Step::write_failed) {
        write_errno = err;
        write_failed = true;
      }
      if (s != Step::ok) bad = true;
    }
  });
  if (write_failed) {
    errno = write_errno;
    return MembersResult::write_failed;
  }
  if (bad) return MembersResult::not_decided;
  const uint64_t total = members.back().data_at + members.back().data_size;
  Sha256 sha;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(READ_BACK, std::max<uint64_t>(total, 1))));
  for (uint64_t at = 0; at < total;) {
    const int64_t got = os::pread(fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), total - at)),
                                static_cast<uint64_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return MembersResult::write_failed;
    }
    sha.update(buf.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  uint8_t got[32];
  sha.final(got);
  if (std::memcmp(got, digest, 32) != 0) return MembersResult::mismatch;
  *data_size = total;
  return MembersResult::ok;
}

}  // namespace ozarn
