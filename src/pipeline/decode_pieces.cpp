#include "pipeline/decode_pieces.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "bch/decode.h"
#include "blob/layout.h"
#include "blob/lz_members.h"
#include "blob/lz_unpack.h"
#include "blob/split.h"
#include "common/ordered_run.h"
#include "common/progress.h"
#include "common/worker_pool.h"
#include "format/checksum.h"
#include "pipeline/output_store.h"

namespace ozarn {

namespace {

// A part of a payload that decodes on its own: an lzip member, or a range
// of stored data.
using Piece = LzMember;

// The members of a multi-member payload from the member sizes in their
// trailers, read raw from the blob (a damaged trailer only means the
// decoding in order is used); none is larger than a member of the largest
// split size can be.
bool find_blob_members(ByteSource& blob, const EntryBlobInfo& info, const BlobLayout& lay,
                       std::vector<Piece>& members) {
  LzMemberBounds bounds;
  bounds.size_limit = info.size_limit;
  bounds.max_data = lz_one_member_limit(9);
  bounds.max_member = bounds.max_data + bounds.max_data / 16 + (1 << 20);
  return find_lz_members([&](uint64_t offset, uint8_t* dst, size_t n) { return read_payload_at(blob, lay, offset, dst, n); },
                         info.payload_size, bounds, members);
}

// Stored data is decoded in ranges of about this many bytes (whole codewords).
constexpr uint64_t STORED_PIECE = uint64_t{2} << 20;

// The pieces of a payload; false when it is not worth splitting or the
// decoding in order has to judge it.
bool find_pieces(ByteSource& blob, const EntryBlobInfo& info, const BlobLayout& lay, std::vector<Piece>& pieces) {
  if (info.level != 0) return find_blob_members(blob, info, lay, pieces);
  if (info.payload_size > info.size_limit) return false;
  const uint64_t step = lay.code ? (STORED_PIECE + lay.k - 1) / lay.k * lay.k : STORED_PIECE;
  pieces.clear();
  for (uint64_t off = 0; off < info.payload_size; off += step) {
    const uint64_t n = std::min(step, info.payload_size - off);
    pieces.push_back({off, n, off, n});
  }
  return pieces.size() > 1;
}

// The writes of the pieces' data to a sink that takes it in place, done in
// the order they come by one thread of their own: a file takes one writer
// at a time, and workers waiting for its lock would not be decoding.  The
// data goes in chunks, at most `chunks` of them filled, queued or being
// written at once.  Without a thread of its own, chunks are written at once
// by the worker that filled them.
class PlaceWriter {
 public:
  PlaceWriter(ByteSink& sink, size_t pieces, size_t chunks)
      : sink_(sink), left_(pieces, 0), error_(pieces, 0), free_(chunks) {
    spare_.reserve(chunks);  // give_back never allocates
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~PlaceWriter() { finish(); }
  // Returns when everything queued is written; later chunks are written at
  // once by the worker that filled them.
  void finish() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  PlaceWriter(const PlaceWriter&) = delete;
  PlaceWriter& operator=(const PlaceWriter&) = delete;

  // An empty chunk of STREAM_CHUNK bytes, waiting until one is free; null
  // when none can be had.
  std::unique_ptr<uint8_t[]> chunk() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
    if (!spare_.empty()) {
      std::unique_ptr<uint8_t[]> c = std::move(spare_.back());
      spare_.pop_back();
      return c;
    }
    lk.unlock();
    std::unique_ptr<uint8_t[]> c(new (std::nothrow) uint8_t[STREAM_CHUNK]);
    if (!c) give_back(nullptr);
    return c;
  }
  // n bytes of c for offset in the sink, from piece.
  void put(size_t piece, uint64_t offset, std::unique_ptr<uint8_t[]> c, size_t n) {
    if (!thread_.joinable()) {
      write(Job{piece, offset, std::move(c), n});
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      try {
        queue_.push_back(Job{piece, offset, std::move(c), n});
      } catch (...) {
        // Not queued (no memory): the chunk is gone, its place free again.
        ++free_;
        cv_.notify_all();
        throw;
      }
      ++left_[piece];
    }
    cv_.notify_all();
  }
  // Returns an unused chunk.
  void give_back(std::unique_ptr<uint8_t[]> c) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (c) spare_.push_back(std::move(c));
      ++free_;
    }
    cv_.notify_all();
  }
  // Waits until the data of piece is written: 0, or the errno of a write
  // that failed.
  int settle(size_t piece) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return left_[piece] == 0; });
    return error_[piece];
  }

 private:
  struct Job {
    size_t piece;
    uint64_t offset;
    std::unique_ptr<uint8_t[]> chunk;
    size_t n;
  };
  void write(Job j) {
    const int e = sink_.write_at(j.offset, j.chunk.get(), j.n) == 0 ? 0 : (errno != 0 ? errno : EIO);
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (e != 0 && error_[j.piece] == 0) error_[j.piece] = e;
    }
    give_back(std::move(j.chunk));
  }
  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job j = std::move(queue_.front());
      queue_.pop_front();
      const size_t piece = j.piece;
      lk.unlock();
      write(std::move(j));
      lk.lock();
      --left_[piece];
      cv_.notify_all();
    }
  }

  ByteSink& sink_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<size_t> left_;  // chunks of each piece queued or being written
  std::vector<int> error_;
  size_t free_;  // chunks that may still be handed out
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  bool stop_ = false;
  std::thread thread_;
};

// How long the caller waits for the first piece to start before it leaves
// that piece to be hashed once whole.
constexpr std::chrono::milliseconds FIRST_START{5};
// At most this many bytes handed over and not yet hashed: a producer waits
// for the caller beyond it (the caller does nothing else meanwhile).
constexpr size_t FOLLOW_QUEUE = size_t{4} << 20;

// When the data is needed for the digest alone (a test), the caller hashes
// the data of the piece whose turn it is while that piece is still
// decoding, instead of once it is whole: the digest then follows the
// decoding, and the piece's data need not wait in the store.  The piece's
// output hands its data over from the moment the caller follows it (what it
// held before is hashed first).  The digest is taken by the caller alone,
// in order.  (Data in place is read back once its piece is whole: reading
// it back while the writer puts it there did not pay.)
struct Follow {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;   // the piece's output is set up
  bool ended = false;     // its producer is done with it
  bool followed = false;  // what comes goes to `ready`, not to the store
  std::deque<std::vector<uint8_t>> ready;
  size_t ready_bytes = 0;
  bool dropped = false;  // the caller gave up on it: nothing more is taken
  std::vector<std::vector<uint8_t>> spare;  // hashed, for the next hand-over

  void start() {
    {
      std::lock_guard<std::mutex> lk(mu);
      started = true;
    }
    cv.notify_all();
  }
  void end() {
    {
      std::lock_guard<std::mutex> lk(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

// Where the data of a piece goes: into a store, held until its turn comes,
// or (in chunks) straight to its place in the entry's sink.
class PieceOutput final : public ByteSink {
 public:
  // At most cap bytes held.
  PieceOutput(OutputStore::Output& held, uint64_t cap, Follow* follow = nullptr)
      : held_(&held), cap_(cap), follow_(follow) {}
  PieceOutput(PlaceWriter& writer, size_t piece, uint64_t base) : writer_(&writer), piece_(piece), base_(base) {}
  ~PieceOutput() override {
    if (chunk_) writer_->give_back(std::move(chunk_));
  }
  PieceOutput(const PieceOutput&) = delete;
  PieceOutput& operator=(const PieceOutput&) = delete;
  int write(const uint8_t* p, size_t n) override {
    if (!writer_) {
      if (n > cap_ - len_) return -1;
      if (follow_) {
        // The store is not touched once the caller follows the piece.
        std::unique_lock<std::mutex> lk(follow_->mu);
        if (follow_->followed) {
          std::vector<uint8_t> part;
          if (!follow_->spare.empty()) {
            part = std::move(follow_->spare.back());
            follow_->spare.pop_back();
          }
          lk.unlock();
          part.assign(p, p + n);
          lk.lock();
          follow_->cv.wait(lk, [&] { return follow_->ready_bytes < FOLLOW_QUEUE || follow_->dropped; });
          if (follow_->dropped) return -1;
          follow_->ready_bytes += n;
          follow_->ready.push_back(std::move(part));
          lk.unlock();
          follow_->cv.notify_all();
          len_ += n;
          return 0;
        }
        if (held_->write(p, n) != 0) return -1;
      } else if (held_->write(p, n) != 0) {
        return -1;
      }
      len_ += n;
      return 0;
    }
    while (n > 0) {
      if (!chunk_ && !(chunk_ = writer_->chunk())) throw std::bad_alloc();
      const size_t take = std::min(n, STREAM_CHUNK - used_);
      std::memcpy(chunk_.get() + used_, p, take);
      used_ += take;
      p += take;
      n -= take;
      if (used_ == STREAM_CHUNK) flush();
    }
    return 0;
  }
  int restart() override { return -1; }
  bool in_place() const { return writer_ != nullptr; }
  // Hands what is filled to the writer.
  void flush() {
    if (!writer_ || used_ == 0) return;
    writer_->put(piece_, base_ + len_, std::move(chunk_), used_);
    len_ += used_;
    used_ = 0;
  }

 private:
  OutputStore::Output* held_ = nullptr;
  uint64_t cap_ = 0;
  Follow* follow_ = nullptr;
  PlaceWriter* writer_ = nullptr;
  size_t piece_ = 0;
  uint64_t base_ = 0;
  std::unique_ptr<uint8_t[]> chunk_;
  size_t used_ = 0;
  uint64_t len_ = 0;  // bytes held, or handed to the writer
};

// What the decoding of one piece found.
struct PieceResult {
  bool ok = false;
  int write_error = 0;  // errno of a write to the sink that failed (then not ok)
  int64_t fixed = 0;    // bits corrected in the codewords that start in the piece
  uint16_t crc = 0;     // CRC-16 register over the piece's payload bytes, from 0
  std::unique_ptr<OutputStore::Output> held;  // its data, when held
};

// Codewords are read about this many bytes at a time (at least one).
constexpr uint64_t WORDS_READ = uint64_t{256} << 10;

// One piece: its codewords read and BCH-decoded (one it shares with the
// piece before counts there), its bytes passed through the CRC-16 and
// unpacked into out.
void decode_piece(ByteSource& blob, const BlobLayout& lay, const EntryBlobInfo& info, const Piece& piece,
                  PieceOutput& out, PieceResult& res) {
  const uint64_t end = piece.offset + piece.size;
  std::optional<Unpacker> up;
  if (info.level != 0) {
    up.emplace(info.level, piece.size, std::min(info.size_limit, piece.data_size), out, false);
  }
  int step = UNPACK_OK;
  auto take = [&](const uint8_t* p, size_t n) {
    res.crc = crc16_update(res.crc, p, n);
    step = up ? up->add(p, n) : (out.write(p, n) == 0 ? UNPACK_OK : UNPACK_SINK_FAILED);
    return step == UNPACK_OK;
  };
  if (lay.code) {
    const uint64_t per_read = std::max<uint64_t>(1, WORDS_READ / (lay.k + lay.p));
    std::vector<uint8_t> words(static_cast<size_t>(per_read * (lay.k + lay.p))), plain(static_cast<size_t>(lay.k));
    bool going = true;
    const uint64_t stop = lay.codeword_of(end - 1) + 1;
    for (uint64_t w = lay.codeword_of(piece.offset); going && w < stop;) {
      const uint64_t last = std::min(stop, w + per_read);  // codewords [w, last)
      if (!read_exact_at(blob, lay.codeword_offset(w), words.data(), static_cast<size_t>(lay.span_bytes(w, last))))
        return;
      for (const uint8_t* word = words.data(); going && w < last; ++w, word += lay.k + lay.p) {
        const uint64_t at = lay.data_offset(w);
        const size_t len = static_cast<size_t>(lay.data_len(w));
        int n = 0;
        if (bch_decode_codeword(word, len + lay.p, len, *lay.code, plain.data(), &n) != 0) return;
        if (at >= piece.offset) res.fixed += n;
        const uint64_t from = std::max(at, piece.offset), to = std::min(at + len, end);
        going = take(plain.data() + (from - at), static_cast<size_t>(to - from));
      }
    }
  } else {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(STREAM_CHUNK, piece.size)));
    for (uint64_t at = piece.offset; at < end;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), end - at));
      if (!read_exact_at(blob, at, chunk.data(), n)) return;
      if (!take(chunk.data(), n)) break;
      at += n;
    }
  }
  if (step == UNPACK_OK && up) {
    step = up->finish(nullptr);
    if (step == UNPACK_OK && up->size() != piece.data_size) return;
  }
  if (step == UNPACK_OK) out.flush();
  if (step == UNPACK_SINK_FAILED) {
    // Held data that finds no room (no memory left) only means the decoding
    // in order is used.
    if (out.in_place()) res.write_error = errno != 0 ? errno : EIO;
    return;
  }
  res.ok = step == UNPACK_OK;
}

enum class AtOnce : int { done, fallback, write_failed };

// The standard decoding of a payload in pieces on the workers, their data
// passed on in order: the bytes, count and outcome of the decoding in order
// whenever that succeeds.  The pieces' CRC-16 registers are combined in
// order, the data hashed in order.  A sink that takes its bytes out of
// order (a file) gets each piece's data from the worker that decoded it and
// is read back for the digest, so that no data waits in memory; otherwise a
// piece's data is held until its turn in an OutputStore, within its memory
// budget and beyond it in a temporary file.  Anything else than success (a
// codeword that does not decode, a check that fails, trailers that do not
// tile the payload) gives fallback with the sink restarted, and the decoding
// in order decides, with its messages and candidates.
AtOnce decode_pieces_at_once(ByteSource& blob, const EntryBlobInfo& info, const BlobLayout& lay, ByteSink& data,
                             bool in_place, int* corrected, uint64_t* data_size) {
  std::vector<Piece> pieces;
  if (!find_pieces(blob, info, lay, pieces)) return AtOnce::fallback;
  WorkerPool& pool = worker_pool();
  // One chunk being filled per worker and the caller, and a few queued for
  // the writer.
  std::optional<PlaceWriter> writer;
  if (in_place) writer.emplace(data, pieces.size(), pool.threads() + 1 + 4);
  std::unique_ptr<OutputStore> store;
  if (!in_place) {
    const HeldBudget budget = held_budget();
    store = std::make_unique<OutputStore>(budget.piece_size, budget.memory_pieces);
  }
  // Claims ahead keep the workers busy while the caller hashes; they cost
  // no memory in place, and held data beyond the store's budget waits in
  // its temporary file.  Without one, held data is in memory after all:
  // one piece per worker and one more.
  const size_t window = (in_place ? 4 : 2) * (pool.threads() + 1);
  const size_t memory_window = pool.threads() + 1;
  // After store: their held data goes back to it first.
  std::vector<PieceResult> results(pieces.size());
  // The pieces taken show as progress until the entry is finished.
  struct Unnote {
    int64_t noted = 0;
    ~Unnote() { progress_note(-noted); }
  } unnote;

  uint16_t crc = 0xFFFF;
  Sha256 sha;
  int64_t fixed = 0;
  uint64_t total = 0;
  bool wrote = in_place, failed = false, write_failed = false;
  std::vector<uint8_t> back(in_place ? STREAM_CHUNK : 0);
  // Data held for the digest alone is hashed by the caller as it comes
  // (Follow); data in place is read back for it, and data held for a sink
  // that takes it in order is hashed as it is passed on.
  const bool follow = !in_place && data.discards();
  std::vector<Follow> follows(follow ? pieces.size() : 0);
  std::vector<char> hashed(pieces.size(), 0);  // by the caller as it came
  auto produce = [&](size_t i, const std::atomic<bool>&) {
    const Piece& piece = pieces[i];
    PieceResult& r = results[i];
    // Whatever happens, a caller that follows the piece learns its end.
    struct Ender {
      Follow* f;
      ~Ender() {
        if (f) f->end();
      }
    } ender{follow ? &follows[i] : nullptr};
    if (writer) {
      PieceOutput out(*writer, i, piece.data_offset);
      decode_piece(blob, lay, info, piece, out, r);
    } else {
      r.held.reset(new (std::nothrow) OutputStore::Output(*store));
      if (r.held) {
        if (follow) follows[i].start();
        PieceOutput out(*r.held, piece.data_size, follow ? &follows[i] : nullptr);
        decode_piece(blob, lay, info, piece, out, r);
      }
    }
  };
  // The piece whose turn it is, hashed as it decodes when it has started
  // (one not started yet is decoded and hashed as before).  false when what
  // it held could not be read back: the decoding in order decides.
  auto follow_piece = [&](size_t i) {
    Follow& f = follows[i];
    {
      std::unique_lock<std::mutex> lk(f.mu);
      // The first piece is claimed by a helper just posted: a moment for it
      // to start, since nothing else can be hashed meanwhile.  (One nobody
      // claims is decoded by the caller when it waits for it.)
      if (i == 0) f.cv.wait_for(lk, FIRST_START, [&] { return f.started; });
      if (!f.started) return true;
      f.followed = true;
    }
    // The held part no longer grows: its producer hands over what comes.
    if (results[i].held->drain([&](const uint8_t* p, size_t n) {
          sha.update(p, n);
          return 0;
        }) != 0) {
      {
        std::lock_guard<std::mutex> lk(f.mu);
        f.dropped = true;
      }
      f.cv.notify_all();
      failed = true;
      return false;
    }
    for (;;) {
      std::unique_lock<std::mutex> lk(f.mu);
      f.cv.wait(lk, [&] { return !f.ready.empty() || f.ended; });
      if (f.ready.empty()) break;
      std::vector<uint8_t> part = std::move(f.ready.front());
      f.ready.pop_front();
      lk.unlock();
      sha.update(part.data(), part.size());
      lk.lock();
      f.ready_bytes -= part.size();
      f.spare.push_back(std::move(part));
      lk.unlock();
      f.cv.notify_all();
    }
    hashed[i] = 1;
    return true;
  };
  auto consume = [&](size_t i) {
    PieceResult r = std::move(results[i]);
    const Piece& piece = pieces[i];
    if (writer) {
      const int e = writer->settle(i);
      if (e != 0) {
        r.ok = false;
        r.write_error = e;
      }
    }
    if (!r.ok) {
      if (r.write_error != 0) {
        errno = r.write_error;
        write_failed = true;
      }
      failed = true;
      return false;
    }
    crc = static_cast<uint16_t>(crc16_zeros(crc, piece.size) ^ r.crc);
    if (hashed[i]) {
      // Hashed as it came; nothing held.
    } else if (in_place) {
      for (uint64_t at = piece.data_offset, left = piece.data_size; left > 0 && !failed;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, back.size()));
        failed = !read_back_written(data, at, back.data(), n);
        if (!failed) sha.update(back.data(), n);
        at += n;
        left -= n;
      }
    } else {
      wrote = true;
      const int e = r.held->drain([&](const uint8_t* p, size_t n) {
        sha.update(p, n);
        return data.write(p, n) == 0 ? 0 : 1;
      });
      write_failed = e > 0;
      // Held data that cannot be read back: the decoding in order decides.
      failed = e != 0;
    }
    fixed += r.fixed;
    total += piece.data_size;
    progress_note(static_cast<int64_t>(piece.size));
    unnote.noted += static_cast<int64_t>(piece.size);
    return !failed;
  };
  ordered_run(pieces.size(), window, pool.threads(), produce, consume,
              [&] { return store && store->memory_only() ? memory_window : window; },
              follow ? OrderedBefore(follow_piece) : OrderedBefore());
  if (write_failed) return AtOnce::write_failed;
  // Nothing may reach the sink after this: it may be restarted.
  if (writer) writer->finish();
  uint8_t got[32];
  sha.final(got);
  if (!failed && crc == info.crc16 && total <= info.size_limit && std::memcmp(got, info.digest, 32) == 0) {
    if (corrected) *corrected = fixed > INT32_MAX ? INT32_MAX : static_cast<int>(fixed);
    *data_size = total;
    return AtOnce::done;
  }
  if (wrote && data.restart() != 0) return AtOnce::write_failed;
  return AtOnce::fallback;
}

}  // namespace

bool decoded_at_once(ByteSource& blob, const EntryBlobInfo& info, const BchCode* code, ByteSink& data,
                     int* corrected, uint64_t* data_size, StreamDecodeStatus* status) {
  uint8_t probe;
  if (worker_pool().threads() == 0 || info.payload_size <= DECODE_RANGE || blob.read_at(0, &probe, 1) != 1)
    return false;
  const bool in_place = data.prepare_write_at();
  if (!in_place && on_pool_thread()) return false;
  switch (decode_pieces_at_once(blob, info, blob_layout(code, info.payload_size), data, in_place, corrected, data_size)) {
    case AtOnce::done:
      *status = StreamDecodeStatus::ok;
      return true;
    case AtOnce::write_failed:
      *status = StreamDecodeStatus::write_failed;
      return true;
    case AtOnce::fallback:
      break;
  }
  if (corrected) *corrected = 0;
  return false;
}


}  // namespace ozarn
