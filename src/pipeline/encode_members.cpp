#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "common/ordered_run.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "pipeline/encode_parts.h"
#include "pipeline/output_store.h"

namespace ozarn {

namespace {

// The members of a large file: each is read by itself in pieces of this
// size, and this many members per worker may be compressed ahead of the one
// the writer waits for.
constexpr size_t MEMBER_READ_CHUNK = size_t{256} << 10;
constexpr size_t MEMBERS_AHEAD_PER_WORKER = 2;
// Their compressed output waiting for the writer, all workers together:
// pieces of this size, at most this much of it in memory.
constexpr size_t HELD_PIECE = size_t{1} << 20;
constexpr uint64_t HELD_IN_MEMORY = uint64_t{16} << 20;

// One member of a large file compressed on a worker, read by itself from
// the source: status 0, 1 when it grew too long (given up), -1 when lzlib
// or the reading failed, memory ran out or the run was stopped; the
// member's bytes in out; the digest of the bytes it read.
struct MemberJob {
  explicit MemberJob(OutputStore& store) : out(store) {}
  int status = 0;
  OutputStore::Output out;
  std::array<uint8_t, 32> digest{};
  uint64_t read = 0;
};

// The bytes of a member compressed so far, shown until the reading in order
// comes to the member (which shows them itself from then on).
class MemberShare {
 public:
  MemberShare() = default;
  ~MemberShare() { hand_over(); }
  MemberShare(const MemberShare&) = delete;
  MemberShare& operator=(const MemberShare&) = delete;

  void reach(uint64_t at) {
    std::lock_guard<std::mutex> lk(mu_);
    if (handed_ || at <= noted_) return;
    progress_note(static_cast<int64_t>(at - noted_));
    noted_ = at;
  }
  // Gives back what was shown; shows nothing more until reset.
  void hand_over() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!handed_) progress_note(-static_cast<int64_t>(noted_));
    handed_ = true;
    noted_ = 0;
  }
  // For the next member (the one before has ended).
  void reset() {
    std::lock_guard<std::mutex> lk(mu_);
    handed_ = false;
    noted_ = 0;
  }

 private:
  std::mutex mu_;
  bool handed_ = false;
  uint64_t noted_ = 0;
};

// The encoders of one run, kept from member to member (a restarted member
// is byte-identical to one from a fresh encoder) and closed when the run
// ends: one per member being compressed at once.
class EncoderShelf {
 public:
  explicit EncoderShelf(int level) : level_(level) {}
  ~EncoderShelf() {
    for (LZ_Encoder* e : free_) LZ_compress_close(e);
  }
  EncoderShelf(const EncoderShelf&) = delete;
  EncoderShelf& operator=(const EncoderShelf&) = delete;

  // A fresh or restarted encoder; null when lzlib refuses; throws
  // std::bad_alloc.
  std::unique_ptr<LZ_Encoder, EncoderCloser> take() {
    LZ_Encoder* e = nullptr;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        e = free_.back();
        free_.pop_back();
      }
    }
    if (e && (LZ_compress_restart_member(e, LZ_MEMBER_SIZE) != 0 || LZ_compress_errno(e) != LZ_ok)) {
      LZ_compress_close(e);
      e = nullptr;
    }
    if (!e) e = open_encoder(level_);
    return std::unique_ptr<LZ_Encoder, EncoderCloser>(e);
  }
  // An encoder that has finished its member, for the next one.
  void give_back(std::unique_ptr<LZ_Encoder, EncoderCloser> e) {
    std::lock_guard<std::mutex> lk(mu_);
    free_.reserve(free_.size() + 1);
    free_.push_back(e.release());
  }

 private:
  const int level_;
  std::mutex mu_;
  std::vector<LZ_Encoder*> free_;
};

// The encoder e compresses len bytes from offset into j; chunk is the
// reading buffer.
void compress_member(ByteSource& src, uint64_t offset, uint64_t len, LZ_Encoder* e, const std::atomic<bool>& stop,
                     std::vector<uint8_t>& chunk, MemberShare& shown, MemberJob& j) {
  MemberStream m(e, j.out);
  const uint64_t give_up = len + len / 16 + LZ_IO_CHUNK;
  Sha256 sha;
  StreamStep r = STEP_OK;
  while (j.read < len && r == STEP_OK) {
    if (stop.load(std::memory_order_relaxed)) {
      r = STEP_LZ_FAILED;
      break;
    }
    const int64_t n = src.read_at(offset + j.read, chunk.data(),
                                  static_cast<size_t>(std::min<uint64_t>(chunk.size(), len - j.read)));
    if (n < 0) r = STEP_LZ_FAILED;
    if (n <= 0) break;  // shorter than it was: the comparison with the writer's reading tells
    sha.update(chunk.data(), static_cast<size_t>(n));
    j.read += static_cast<uint64_t>(n);
    r = m.feed(chunk.data(), static_cast<size_t>(n), give_up);
    shown.reach(j.read);
  }
  if (r == STEP_OK) r = m.finish(give_up);
  sha.final(j.digest.data());
  j.status = r == STEP_OK ? 0 : r == STEP_GAVE_UP ? 1 : -1;
}

}  // namespace

// The first reading of a file of several members with the members
// compressed on the workers, each reading its own piece and started as soon
// as a worker is free (up to MEMBERS_AHEAD_PER_WORKER members per worker
// ahead of the one the writer waits for), while this thread reads the file
// in order for the digest and passes the members on in order.  It reads
// and hashes a member's bytes while the member is being compressed, so that
// the digest costs no time of its own.  Each member must have read the
// bytes that this reading finds there; otherwise (the file changed, or it
// is not the size it had), when a member's output cannot be read back or
// memory runs out on a worker, fallback: the caller reads it in order alone.
FirstReading read_compressing_members(ByteSource& data, uint64_t expected_size, int level, BlobWriter& w,
                                      StreamedEntry& first, bool& kept) {
  kept = false;
  const uint64_t split = lz_member_split_size(level, expected_size);
  const uint64_t count64 = (expected_size + split - 1) / split;
  if (count64 > SIZE_MAX / 2) return FirstReading::fallback;
  const size_t count = static_cast<size_t>(count64);
  const size_t helpers = std::min<size_t>(worker_pool().threads(), count);
  const size_t ahead = std::max<size_t>(helpers, 1) * MEMBERS_AHEAD_PER_WORKER;
  auto len_of = [&](size_t i) { return std::min(split, expected_size - uint64_t{i} * split); };

  OutputStore store(HELD_PIECE, static_cast<size_t>(HELD_IN_MEMORY / HELD_PIECE));
  EncoderShelf shelf(level);
  std::vector<std::unique_ptr<MemberJob>> slots(ahead);
  std::vector<MemberShare> shares(ahead);
  auto produce = [&](size_t i, const std::atomic<bool>& stop) {
    std::unique_ptr<MemberJob>& j = slots[i % ahead];
    try {
      j = std::make_unique<MemberJob>(store);
      std::vector<uint8_t> chunk(MEMBER_READ_CHUNK);
      std::unique_ptr<LZ_Encoder, EncoderCloser> e = shelf.take();
      if (!e) {
        j->status = -1;
        return;
      }
      compress_member(data, uint64_t{i} * split, len_of(i), e.get(), stop, chunk, shares[i % ahead], *j);
      if (j->status == 0) shelf.give_back(std::move(e));  // else left mid-member: closed
    } catch (const std::bad_alloc&) {
      if (j) j->status = -1;
    }
  };

  HashedReader in(data);
  uint64_t produced = 0;
  bool gave_up = false;
  FirstReading result = FirstReading::done;
  std::array<uint8_t, 32> piece_digest{};
  uint64_t piece_read = 0;
  // The member's bytes read in order, while it is being compressed.
  auto before = [&](size_t i) {
    shares[i % ahead].hand_over();
    const uint64_t len = len_of(i);
    Sha256 piece;
    piece_read = 0;
    while (piece_read < len) {
      const int64_t n = in.next(static_cast<size_t>(std::min<uint64_t>(len - piece_read, SIZE_MAX)));
      if (n < 0) {
        result = FirstReading::read_failed;
        return false;
      }
      if (n == 0) break;
      piece.update(in.chunk.data(), static_cast<size_t>(n));
      piece_read += static_cast<uint64_t>(n);
    }
    piece.final(piece_digest.data());
    return true;
  };
  auto consume = [&](size_t i) {
    std::unique_ptr<MemberJob> j = std::move(slots[i % ahead]);
    if (!j) {
      result = FirstReading::fallback;
      return false;
    }
    shares[i % ahead].reset();
    if (j->status == 1) {
      gave_up = true;
      return false;
    }
    const uint64_t len = len_of(i);
    if (j->status < 0 || piece_read != len || j->read != len || j->digest != piece_digest) {
      result = FirstReading::fallback;
      return false;
    }
    const uint64_t size = j->out.size();
    constexpr int WRITE_FAILED = -2;
    const int r = j->out.drain([&w](const uint8_t* p, size_t n) { return w.add(p, n) != 0 ? WRITE_FAILED : 0; });
    if (r != 0) {
      result = r == WRITE_FAILED ? FirstReading::write_failed : FirstReading::fallback;
      return false;
    }
    produced += size;
    gave_up = produced >= std::max(expected_size, in.total);
    return !gave_up;
  };
  ordered_run(count, ahead, helpers, produce, consume, nullptr, before);
  slots.clear();  // before the store they write to
  if (result != FirstReading::done) return result;
  // The rest of the data (all of it after giving up) only for the digest;
  // data beyond the expected size means the file grew.
  for (int64_t n; (n = in.next()) != 0;) {
    if (n < 0) return FirstReading::read_failed;
    if (!gave_up) return FirstReading::fallback;
  }
  in.sha.final(first.digest.data());
  first.data_size = in.total;
  kept = !gave_up && produced < in.total;
  return FirstReading::done;
}

}  // namespace ozarn
