/*
 * Decodes the members of a multi-member payload through ordered_run, each writing straight to its
 * own data offset in the sink, so the output is never held whole in memory. As members may finish
 * out of order, the digest is checked afterwards by reading the sink back from 0 to the total. The
 * result is not_decided when the payload cannot be cut into members or one fails to read or
 * decode; the sink may already hold some data by then.
 */
#include "blob/members_in_place.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "blob/layout.h"
#include "blob/lz_members.h"
#include "blob/lz_unpack.h"
#include "common/ordered_run.h"
#include "common/worker_pool.h"
#include "format/checksum.h"

namespace ozarn {

namespace {

constexpr size_t FEED = size_t{64} << 10;
constexpr size_t READ_BACK = size_t{1} << 20;

// A member's data on its way to its place in the sink.
class PlacedSink final : public ByteSink {
 public:
  PlacedSink(ByteSink& sink, uint64_t at) : sink_(sink), at_(at) {}
  int write(const uint8_t* p, size_t n) override {
    if (sink_.write_at(at_, p, n) != 0) {
      // Kept here because the Unpacker reports only UNPACK_SINK_FAILED; a zero errno becomes EIO
      // so that the failure still counts as one.
      error = errno != 0 ? errno : EIO;
      return -1;
    }
    at_ += n;
    return 0;
  }
  int restart() override { return -1; }
  int error = 0;

 private:
  ByteSink& sink_;
  uint64_t at_;
};

struct MemberResult {
  bool ok = false;
  int write_error = 0;
};

// One member from the payload into its place.
void unpack_member(ByteSource& payload, const LzMember& m, ByteSink& sink, MemberResult& res) {
  PlacedSink out(sink, m.data_offset);
  constexpr int LZIP = 1;  // any level but 0
  // Hashing is off, as the digest covers the whole payload. The limit is the trailer's data size,
  // so longer output fails while decoding and shorter output fails the size comparison at the end.
  auto up = std::make_unique<Unpacker>(LZIP, m.size, m.data_size, out, false);
  std::vector<uint8_t> in(static_cast<size_t>(std::min<uint64_t>(FEED, m.size)));
  int step = UNPACK_OK;
  for (uint64_t fed = 0; fed < m.size && step == UNPACK_OK;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(in.size(), m.size - fed));
    // res.ok stays false, so a member that cannot be read ends as not_decided.
    if (!read_exact_at(payload, m.offset + fed, in.data(), n)) return;
    step = up->add(in.data(), n);
    fed += n;
  }
  if (step == UNPACK_OK) step = up->finish(nullptr);
  if (step == UNPACK_SINK_FAILED) res.write_error = out.error != 0 ? out.error : EIO;
  res.ok = step == UNPACK_OK && up->size() == m.data_size;
}

}  // namespace

MembersInPlace unpack_members_in_place(ByteSource& payload, uint64_t size, const uint8_t* digest, uint64_t size_limit,
                                       ByteSink& sink, uint64_t* data_size) {
  std::vector<LzMember> members;
  LzMemberBounds bounds;
  bounds.size_limit = size_limit;
  if (!find_lz_members([&](uint64_t o, uint8_t* dst, size_t n) { return read_exact_at(payload, o, dst, n); }, size,
                       bounds, members))
    return MembersInPlace::not_decided;
  const size_t helpers = worker_pool().threads();
  const size_t ahead = 2 * (helpers + 1);
  std::vector<MemberResult> results(ahead);
  bool bad = false;
  int write_error = 0;
  ordered_run(
      members.size(), ahead, helpers,
      [&](size_t i, const std::atomic<bool>& stop) {
        // Slots are reused: with 3 helpers ahead is 8, so member 8 clears the slot of member 0,
        // whose result must have been consumed by then.
        results[i % ahead] = MemberResult{};
        if (!stop) unpack_member(payload, members[i], sink, results[i % ahead]);
      },
      [&](size_t i) {
        const MemberResult& r = results[i % ahead];
        if (r.write_error != 0) write_error = r.write_error;
        bad = !r.ok;
        return r.ok;
      });
  // Tested before bad, which a failed write sets too.
  if (write_error != 0) {
    errno = write_error;
    return MembersInPlace::write_failed;
  }
  if (bad) return MembersInPlace::not_decided;
  const uint64_t total = members.back().data_offset + members.back().data_size;
  Sha256 sha;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(READ_BACK, std::max<uint64_t>(total, 1))));
  for (uint64_t at = 0; at < total;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - at));
    if (!read_back_written(sink, at, buf.data(), n)) return MembersInPlace::write_failed;
    sha.update(buf.data(), n);
    at += n;
  }
  uint8_t got[32];
  sha.final(got);
  if (std::memcmp(got, digest, 32) != 0) return MembersInPlace::mismatch;
  *data_size = total;
  return MembersInPlace::ok;
}

}  // namespace ozarn
