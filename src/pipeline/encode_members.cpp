#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "common/progress.h"
#include "common/worker_pool.h"
#include "pipeline/encode_parts.h"
#include "pipeline/output_store.h"

namespace ozarn {

namespace {

// The members of a large file: each worker reads its member in pieces of
// this size, and may run this many members per worker ahead of the one the
// writer waits for.
constexpr size_t MEMBER_READ_CHUNK = size_t{256} << 10;
constexpr uint64_t MEMBERS_AHEAD_PER_WORKER = 2;
// Their compressed output waiting for the writer, all workers together:
// pieces of this size, at most this much of it in memory.
constexpr size_t HELD_PIECE = size_t{1} << 20;
constexpr uint64_t HELD_IN_MEMORY = uint64_t{16} << 20;

// One member of a large file compressed on a worker, read by itself from
// the source: status 0, 1 when it grew too long (given up), -1 when lzlib
// or the reading failed or the run was stopped; the member's bytes in out;
// the digest of the bytes it read.
struct MemberJob {
  explicit MemberJob(OutputStore& store) : out(store) {}
  bool done = false;  // guarded by the run's mutex
  int status = 0;
  OutputStore::Output out;
  std::array<uint8_t, 32> digest{};
  uint64_t read = 0;
  ProgressShare shown;  // the bytes compressed, until the writer takes the member
};

// The encoder e (fresh or just restarted) compresses len bytes from offset
// into j; chunk is the reading buffer.
void compress_member(ByteSource& src, uint64_t offset, uint64_t len, LZ_Encoder* e, const std::atomic<bool>& stop,
                     std::vector<uint8_t>& chunk, MemberJob& j) {
  MemberStream m(e, j.out);
  const uint64_t give_up = len + len / 16 + LZ_READ_CHUNK;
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
    j.shown.reach(j.read);
  }
  if (r == STEP_OK) r = m.finish(give_up);
  sha.final(j.digest.data());
  j.status = r == STEP_OK ? 0 : r == STEP_GAVE_UP ? 1 : -1;
}

// The members of one large file compressed on the workers ahead of the
// writer, which takes them in order with next().  Each worker keeps
// compressing the next member not yet started while the writer waits for
// an older one, up to MEMBERS_AHEAD_PER_WORKER members per worker past the
// one the writer waits for; their output waits in an OutputStore, so memory
// stays bounded however long the members come out.  Each worker keeps its
// encoder from member to member (a restarted member is byte-identical to
// one from a fresh encoder).
class MemberRun {
 public:
  MemberRun(ByteSource& data, uint64_t size, int level) : s_(std::make_shared<Shared>(data, size, level)) {
    const uint64_t lanes = std::min<uint64_t>(std::max(1u, worker_pool().threads()), s_->count);
    s_->ahead = lanes * MEMBERS_AHEAD_PER_WORKER;
    s_->lanes = static_cast<unsigned>(lanes);
    uint64_t posted = 0;
    try {
      for (; posted < lanes; ++posted) {
        std::shared_ptr<Shared> s = s_;
        worker_pool().post([s] { lane(*s); });
      }
    } catch (const std::bad_alloc&) {
      // Fewer lanes (no memory to queue them); with none the run fails and
      // the writer falls back to the reading in order.
      std::lock_guard<std::mutex> lk(s_->mu);
      s_->lanes -= static_cast<unsigned>(lanes - posted);
      if (posted == 0) s_->failed = true;
    }
  }
  // Stops the members still being compressed and waits until no worker
  // touches the source any more.
  ~MemberRun() {
    stop();
    std::unique_lock<std::mutex> lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->lanes == 0; });
  }
  MemberRun(const MemberRun&) = delete;
  MemberRun& operator=(const MemberRun&) = delete;

  void stop() {
    std::lock_guard<std::mutex> lk(s_->mu);
    s_->stop = true;
    s_->stopping.store(true, std::memory_order_relaxed);
    s_->cv.notify_all();
  }

  // The next member in order (at most one call per member), once it is
  // done; null when the run failed for want of memory.
  std::unique_ptr<MemberJob> next() {
    std::unique_lock<std::mutex> lk(s_->mu);
    auto ready = [&] { return !s_->started.empty() && s_->started.front()->done; };
    s_->cv.wait(lk, [&] { return s_->failed || ready(); });
    if (!ready()) return nullptr;
    std::unique_ptr<MemberJob> j = std::move(s_->started.front());
    s_->started.pop_front();
    ++s_->head;
    s_->cv.notify_all();
    return j;
  }

 private:
  struct Shared {
    Shared(ByteSource& d, uint64_t size, int lv)
        : data(d), size(size), level(lv), split(lz_member_split_size(lv)), count((size + split - 1) / split) {}
    ByteSource& data;
    const uint64_t size;
    const int level;
    const uint64_t split, count;
    OutputStore store{HELD_PIECE, static_cast<size_t>(HELD_IN_MEMORY / HELD_PIECE)};
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<MemberJob>> started;  // members head .. next - 1, in order
    uint64_t head = 0, next = 0, ahead = 1;
    unsigned lanes = 0;
    bool stop = false;
    bool failed = false;
    std::atomic<bool> stopping{false};  // stop, seen by members being compressed
  };

  // A worker's part: the next member not yet started, as long as there is
  // one within reach of the writer.  Out of memory, the run fails and the
  // writer falls back to the reading in order.
  static void lane(Shared& s) {
    std::unique_ptr<LZ_Encoder, EncoderCloser> e;
    std::unique_lock<std::mutex> lk(s.mu, std::defer_lock);
    try {
      std::vector<uint8_t> chunk(MEMBER_READ_CHUNK);
      lk.lock();
      for (;;) {
        s.cv.wait(lk, [&] { return s.stop || s.next >= s.count || s.next < s.head + s.ahead; });
        if (s.stop || s.next >= s.count) break;
        s.started.push_back(std::make_unique<MemberJob>(s.store));
        MemberJob& j = *s.started.back();
        const uint64_t off = s.next++ * s.split;
        lk.unlock();
        if (e && (LZ_compress_restart_member(e.get(), LZ_MEMBER_SIZE) != 0 || LZ_compress_errno(e.get()) != LZ_ok))
          e.reset();
        if (!e) e.reset(take_encoder(s.level));
        if (e) {
          compress_member(s.data, off, std::min(s.split, s.size - off), e.get(), s.stopping, chunk, j);
        } else {
          j.status = -1;
        }
        if (j.status != 0) e.reset();  // left mid-member: never restarted
        lk.lock();
        j.done = true;
        s.cv.notify_all();
      }
    } catch (const std::bad_alloc&) {
      if (!lk.owns_lock()) lk.lock();
      s.failed = true;
    }
    lk.unlock();
    e.reset();
    lk.lock();
    --s.lanes;
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace

// The first reading of a file of several members with the members
// compressed on the workers, each reading its own piece, while this thread
// reads the file in order for the digest and passes the members on in
// order.  Each member must have read the bytes that this reading finds
// there; otherwise (the file changed, or it is not the size it had) or when
// a member's output cannot be read back, fallback: the caller reads it in
// order alone.
FirstReading read_compressing_members(ByteSource& data, uint64_t expected_size, int level, BlobWriter& w,
                                      StreamedEntry& first, bool& kept) {
  kept = false;
  const uint64_t split = lz_member_split_size(level);
  const uint64_t count = (expected_size + split - 1) / split;
  MemberRun run(data, expected_size, level);
  HashedReader in(data);
  uint64_t produced = 0;
  bool gave_up = false;
  for (uint64_t i = 0; i < count && !gave_up; ++i) {
    const uint64_t len = std::min(split, expected_size - i * split);
    // The member's progress is shown by the reading in order from here on.
    std::unique_ptr<MemberJob> j = run.next();
    if (!j) return FirstReading::fallback;
    j->shown.give_back();
    Sha256 piece;
    uint64_t got = 0;
    while (got < len) {
      const int64_t n = in.next(static_cast<size_t>(std::min<uint64_t>(len - got, SIZE_MAX)));
      if (n < 0) return FirstReading::read_failed;
      if (n == 0) break;
      piece.update(in.chunk.data(), static_cast<size_t>(n));
      got += static_cast<uint64_t>(n);
    }
    if (j->status == 1) {
      gave_up = true;
      break;
    }
    std::array<uint8_t, 32> digest{};
    piece.final(digest.data());
    if (j->status < 0 || got != len || j->read != len || j->digest != digest) return FirstReading::fallback;
    const uint64_t size = j->out.size();
    constexpr int WRITE_FAILED = -2;
    const int r = j->out.drain([&w](const uint8_t* p, size_t n) { return w.add(p, n) != 0 ? WRITE_FAILED : 0; });
    if (r == WRITE_FAILED) return FirstReading::write_failed;
    if (r != 0) return FirstReading::fallback;
    produced += size;
    gave_up = produced >= std::max(expected_size, in.total);
  }
  if (gave_up) run.stop();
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
