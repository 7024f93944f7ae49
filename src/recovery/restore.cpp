// Restoring a damaged archive from its recovery record (the archive itself
// is only read).
//
// Every block is hashed (on the workers) and compared with the index, so
// that damage no other check would see (a stored path, a mode or a time)
// is found as well.  Up to R damaged blocks come back from any R intact
// parity packets (see rs16.h): a few from the syndromes the check gathers
// as it reads (see syndromes.h), more by a pass over the archive of their
// own.  Each restored block must match its hash.
// Then the record must still belong to the archive: a restored entry header
// where the archive holds a different header whose CRC-32 holds (or the
// other way round) is a changed archive, not damage, and nothing restored
// is used.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/diag.h"
#include "common/file.h"
#include "common/progress.h"
#include "common/signals.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "recovery/bch_pass.h"
#include "recovery/block_check.h"
#include "recovery/io.h"
#include "recovery/layout.h"
#include "recovery/messages.h"
#include "recovery/record.h"
#include "recovery/record_reader.h"
#include "recovery/restore_groups.h"
#include "recovery/rs16.h"
#include "recovery/syndromes.h"

namespace ozarn {

using namespace record_msg;

namespace {

constexpr uint64_t CLASSIFY_MEMORY = uint64_t{128} << 20;  // blocks held at once
constexpr uint64_t ZERO_RUN = uint64_t{1} << 20;
constexpr uint64_t FOREIGN_SHARE = 16;

using ByteRead = std::function<bool(uint64_t at, uint8_t* out, uint64_t n)>;

// Bytes [from, size) of the file are all zero.
bool zeros_after(int fd, uint64_t from, uint64_t size) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(ZERO_RUN, size - from)));
  for (uint64_t at = from; at < size; at += buf.size()) {
    const uint64_t n = std::min<uint64_t>(buf.size(), size - at);
    if (!pread_exact(fd, buf.data(), n, at)) return false;
    for (uint64_t i = 0; i < n; ++i)
      if (buf[i]) return false;
  }
  return true;
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool header_crc_holds(const uint8_t* h) { return crc32(h, 76) == le32(h + 76); }

// A name as people give them: UTF-8 without control characters.  A stored
// name that is not (a flipped bit turned a letter into a control byte, or
// broke a UTF-8 sequence) is damage whatever the archive file's time says.
bool looks_given(const std::string& name) {
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const size_t more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 4;
    if (more == 4 || (more > 0 && (c < 0xc2 || i + more >= name.size()))) return false;
    for (size_t k = 1; k <= more; ++k)
      if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) return false;
    i += 1 + more;
  }
  return true;
}

// each(offset, header) for the entries of an archive of `size` bytes from
// the first on, as long as their headers' CRC-32 hold; each returns false to stop.
void walk_headers(const ByteRead& read, uint64_t size, const std::function<bool(uint64_t, const uint8_t*)>& each) {
  uint8_t h[ENTRY_HEADER_SIZE];
  for (uint64_t at = ARCHIVE_HEADER_SIZE; at <= size && size - at >= ENTRY_HEADER_SIZE;) {
    if (!read(at, h, ENTRY_HEADER_SIZE)) return;
    const uint64_t path = h[0] | static_cast<uint64_t>(h[1]) << 8;
    if (path == 0 || !header_crc_holds(h) || !each(at, h)) return;
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | h[14 + i];
    if (stored > size) return;
    at += ENTRY_HEADER_SIZE + path + stored;
  }
}

// The entry headers of the file at fd hold from the first to an end marker
// in its last two bytes.
bool ends_whole(int fd, uint64_t size) {
  uint64_t end = ARCHIVE_HEADER_SIZE;
  bool whole = true;
  walk_headers([&](uint64_t at, uint8_t* out, uint64_t n) { return read_padded(fd, size, out, n, at); }, size,
               [&](uint64_t at, const uint8_t* h) {
                 uint64_t stored = 0;
                 for (int i = 7; i >= 0; --i) stored = (stored << 8) | h[14 + i];
                 end = at + ENTRY_HEADER_SIZE + (h[0] | static_cast<uint64_t>(h[1]) << 8) + stored;
                 return true;
               });
  uint8_t marker[2] = {1, 1};
  whole = end + 2 == size && read_padded(fd, size, marker, 2, end) && marker[0] == 0 && marker[1] == 0;
  return whole;
}

// Where the archive at path ends when it is whole in itself (just past its
// end marker), else 0.  Whole: its header's entry count, then that many
// entries whose blobs the file holds, then an end marker followed by nothing
// but zeros.  A cut archive ends at an arbitrary byte instead (inside an
// entry, or where a header or the end marker should be); sectors lost at its
// end and read as zeros leave fewer entries than its header counts.
uint64_t whole_end(const char* path, int fd, uint64_t size) {
  File f = open_file(path, "rb");
  uint8_t version = 0;
  uint32_t count = 0;
  if (!f || read_archive_header(f.get(), &version, &count) != 0) return 0;
  EntryIterator it(f.get(), size, WalkMode::STRICT);
  for (uint64_t entries = 0;; ++entries) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END)
      return entries == count && step.offset + 2 <= size && zeros_after(fd, step.offset + 2, size) ? step.offset + 2
                                                                                                  : 0;
    if (step.kind != StepKind::ENTRY || !step.blob_fits || entries >= count) return 0;
  }
}


}  // namespace

// What the check of the blocks needs once the record and the archive are open.
struct RestoredImage::Check {
  RecordReader rec;
  std::string record_path;
  uint64_t size = 0;  // of the archive file
  bool same_file = false;
  uint64_t padded = 0;
};

RestoredImage::RestoredImage(const char* archive, bool overlapped) : archive_(archive), deferred_(overlapped) {
  // Deferred, what is said here waits for finish() as well.
  std::optional<ReportCapture> capture;
  if (deferred_) capture.emplace();
  start(overlapped);
  if (!capture) return;
  told_early_ = capture->take();
  // Checked already (no thread, or nothing to check): said at once.
  if (!checking_) finish();
}

RestoredImage::RestoredImage(const char* archive, Quiet) : archive_(archive), deferred_(true) {
  ReportCapture capture;
  start(false);
  deferred_ = false;
  told_out_.clear();
}

void RestoredImage::start(bool overlapped) {
  const std::string record_path = record_path_for(archive_.c_str());
  Descriptor rfd;
  switch (open_record_file(record_path.c_str(), rfd)) {
    case RecordFile::ABSENT:
      return;
    case RecordFile::NOT_REGULAR:
      report(NOT_REGULAR, record_path.c_str());
      verdict = RecordVerdict::NOT_REGULAR;
      return;
    case RecordFile::OPENED:
      break;
  }
  restore(record_path.c_str(), rfd, overlapped);
}

RestoredImage::~RestoredImage() {
  release();
  if (!legacy_copy_.empty()) os::unlink(legacy_copy_.c_str());
}

void RestoredImage::release() {
  if (checker_.joinable()) checker_.join();
  for (int* fd : {&archive_fd_, &store_fd_, &legacy_fd_, &record_fd_})
    if (*fd >= 0) os::close(*fd), *fd = -1;
  std::vector<uint8_t>().swap(held_);
  size_ = 0;
}

void RestoredImage::restore(const char* record_path, Descriptor& record, bool overlapped) {
  const int record_fd = record.fd;
  std::optional<RecordReader> rec = RecordReader::open(record_fd);
  uint64_t record_size = 0;
  if (!rec || !file_size_of(record_fd, &record_size)) {
    report(UNREADABLE, record_path);
    verdict = RecordVerdict::UNREADABLE;
    return;
  }
  const RecordHeader& h = rec->header();
  if (h.version == RECORD_VERSION_GROUPS) {
    GroupsResult g;
    restore_groups(archive_.c_str(), record_path, *rec, record_size, guard_, g);
    damaged = g.damaged, bch_fixed = g.bch_fixed, restored = g.restored, lost = g.lost;
    legacy_copy_ = g.temp;
    if (g.told) tell(!deferred_, shown_name(record_path).c_str());
    verdict = g.temp.empty() ? RecordVerdict::INTACT : lost ? RecordVerdict::NOT_RESTORED : RecordVerdict::RESTORED;
    if (!g.temp.empty()) {
      legacy_fd_ = os::open(g.temp.c_str(), os::READ);
      size_ = h.archive_size;
    }
    return;
  }
  archive_fd_ = os::open(archive_.c_str(), os::READ);
  uint64_t size = 0;
  if (archive_fd_ < 0 || !file_size_of(archive_fd_, &size)) return;  // the reading code reports it
  const uint64_t H = h.archive_size, B = h.block_size, N = h.data_blocks;
  os::FileStatus st;
  const bool same_file = h.archive_mtime_ns != 0 && os::fd_status(archive_fd_, &st) == 0 &&
                         os::mtime_ns(st) == h.archive_mtime_ns;
  uint64_t padded = 0;
  if (size > H) {
    if (!zeros_after(archive_fd_, H, size)) {
      report(GREW, record_path, archive_.c_str());
      verdict = RecordVerdict::FOREIGN;
      return;
    }
    padded = size - H;
  }
  size_ = H;
  archive_bytes_ = std::min(size, H);
  block_size_ = B;
  if (rec->hashes_lost())
    report(HASHES_LOST, record_path, static_cast<unsigned long long>(rec->hashes_lost()), static_cast<unsigned long long>(N));
  blocks_.assign(N, BLOCK_GOOD);
  auto c = std::make_shared<Check>(Check{std::move(*rec), record_path, size, same_file, padded});
  // An archive of the record's size: the caller may read while its blocks
  // are checked (a read waits for the blocks it needs, see read()).  With
  // one worker asked for, nothing runs beside the caller.
  if (overlapped && padded == 0 && size == H && worker_count() > 1) {
    std::swap(record_fd_, record.fd);  // read on the checking thread
    checking_ = true;
    matched_.assign(N, 0);
    try {
      checker_ = std::thread([this, c] {
        ReportCapture capture;
        try {
          check(*c, true);
        } catch (...) {
          error_ = std::current_exception();
        }
        told_err_ = capture.take();
        std::lock_guard<std::mutex> lk(mu_);
        done_ = true;
        cv_.notify_all();
      });
      return;
    } catch (const std::system_error&) {  // no thread to spare: checked first
      checking_ = false;
    }
  }
  check(*c, false);
}

// threaded: on the checking thread, beside the caller's reading (no
// progress line of its own then).
void RestoredImage::check(Check& c, bool threaded) {
  const RecordReader* rec = &c.rec;
  const char* record_path = c.record_path.c_str();
  const uint64_t size = c.size, padded = c.padded;
  const bool same_file = c.same_file;
  const RecordHeader& h = rec->header();
  const uint64_t H = h.archive_size, B = h.block_size, N = h.data_blocks;
  auto say_restored = [&] { tell(!deferred_, record_path); };
  // A few damaged blocks are restored from what the check itself gathers.
  std::optional<SyndromeGather> gather(std::in_place, *rec, archive_fd_, archive_bytes_);
  if (!check_blocks(
          *rec, archive_fd_, archive_bytes_, blocks_, !threaded,
          [&](uint64_t checked, bool) {
            if (!threaded) return;
            std::lock_guard<std::mutex> lk(mu_);
            for (uint64_t i = checked_; i < checked; ++i) matched_[i] = blocks_[i] == BLOCK_GOOD;
            checked_ = checked;
            cv_.notify_all();
          },
          &*gather))
    return;
  std::vector<uint64_t> lost_blocks;
  for (uint64_t i = 0; i < N; ++i)
    if (blocks_[i] == BLOCK_DAMAGED) lost_blocks.push_back(i);
  if (lost_blocks.empty() && padded == 0) {
    verdict = RecordVerdict::INTACT;
    return;
  }
  // Whole in itself, yet ending before the archive the record was made of
  // (zeros after it or not): another archive, or this one made again with
  // less in it, whose missing "tail" would bring back entries the user no
  // longer has.
  if (const uint64_t end = whole_end(archive_.c_str(), archive_fd_, size); end > 0 && end < H) {
    report(SHORTER, archive_.c_str(), static_cast<unsigned long long>(end), static_cast<unsigned long long>(H),
           record_path);
    verdict = RecordVerdict::FOREIGN;
    return;
  }
  damaged = lost_blocks.size();
  // What happened to the file as a whole, said once the record is known to belong.
  auto say_shape = [&] {
    if (size < H) report(CUT, archive_.c_str(), static_cast<unsigned long long>(H - size), static_cast<unsigned long long>(H));
    if (padded) report(PADDED, archive_.c_str(), static_cast<unsigned long long>(padded), record_path);
  };
  auto give_up = [&] {
    lost = damaged - bch_fixed - restored;
    // Almost nothing matches (damage beyond the record's reach leaves far
    // more intact), or an archive whose every entry header holds up to an
    // end marker at its very end: another archive, or this one changed.
    if ((N - lost) * FOREIGN_SHARE < N) {
      report(FOREIGN, record_path, archive_.c_str());
      verdict = RecordVerdict::FOREIGN;
      return;
    }
    if (size <= H && ends_whole(archive_fd_, size)) {
      report(DIFFERS, record_path, static_cast<unsigned long long>(lost), archive_.c_str());
      verdict = RecordVerdict::FOREIGN;
      return;
    }
    say_shape();
    verdict = RecordVerdict::NOT_RESTORED;
    say_restored();
    report(NOT_RESTORED, record_path, static_cast<unsigned long long>(lost));
  };
  slot_.assign(N, 0);
  uint32_t slots = 0;
  auto open_store = [&] {
    if (store_fd_ < 0) store_fd_ = open_unlinked_temporary("ozarn-restored-");
    return store_fd_ >= 0;
  };
  if (lost_blocks.size() > h.parity_blocks && open_store()) {
    // More than the record can take: BCH first, into copies of the blocks.
    std::vector<uint8_t> block(B);
    bool failed = false;
    bch_pass(archive_.c_str(), archive_bytes_, H, B, blocks_, [&](uint64_t i, uint64_t byte, uint8_t v) {
      if (failed) return;
      if (!slot_[i]) {
        slot_[i] = ++slots;
        failed = !read_padded(archive_fd_, archive_bytes_, block.data(), B, i * B) ||
                 !pwrite_exact(store_fd_, block.data(), B, (slot_[i] - 1) * B);
      }
      failed = failed || !pwrite_exact(store_fd_, &v, 1, (slot_[i] - 1) * B + byte % B);
    });
    std::vector<uint64_t> still;
    for (uint64_t i : lost_blocks) {
      const BlockHash* want = rec->block_hash_of(i);
      if (!failed && slot_[i] && pread_exact(store_fd_, block.data(), B, (slot_[i] - 1) * B) &&
          block_hash(block.data(), B) == *want) {
        blocks_[i] = BLOCK_GOOD;
        ++bch_fixed;
      } else {
        slot_[i] = 0;
        still.push_back(i);
      }
    }
    lost_blocks.swap(still);
  }
  const uint64_t restoring = lost_blocks.size();
  // Blocks whose hash the record lost are restored with the damaged ones
  // while the parity suffices: they come out as they were made, intact or not.
  if (restoring > 0 && rec->hashes_lost() > 0 && restoring + rec->hashes_lost() <= h.parity_blocks) {
    for (uint64_t i = 0; i < N; ++i)
      if (blocks_[i] == BLOCK_UNKNOWN) lost_blocks.push_back(i);
    std::sort(lost_blocks.begin(), lost_blocks.end());
  } else if (restoring > 0 && rec->hashes_lost() > 0) {
    // Too many for all: those that read as zeros (a zeroed sector, the
    // commonest damage) are restored with the damaged ones while the parity
    // suffices.  Restoring an intact block is harmless, and a damaged one
    // left among the others fails the hashes of those restored.
    std::vector<uint8_t> block(B);
    for (uint64_t i = 0; i < N && lost_blocks.size() < h.parity_blocks; ++i) {
      if (blocks_[i] != BLOCK_UNKNOWN || !read_padded(archive_fd_, archive_bytes_, block.data(), B, i * B)) continue;
      if (std::all_of(block.begin(), block.end(), [](uint8_t v) { return v == 0; })) lost_blocks.push_back(i);
    }
    std::sort(lost_blocks.begin(), lost_blocks.end());
  }
  const uint64_t e = lost_blocks.size();
  const Rs16Shape shape{N, B, h.parity_blocks};
  const uint64_t first_slot = slots;
  // The syndromes the check gathered, else as many intact parity packets
  // as there are lost blocks and a pass over the archive for them.
  std::vector<uint64_t> rows;
  std::vector<const uint8_t*> syn;
  const bool gathered = e > 0 && gather->take(blocks_, lost_blocks, rows, syn);
  if (e > 0 && !gathered) {
    gather.reset();
    std::vector<uint8_t> parity(B);
    for (uint64_t j = 0; j < h.parity_blocks && rows.size() < e && e <= h.parity_blocks; ++j)
      if (rec->read_parity(j, parity.data())) rows.push_back(j);
  }
  if (rows.size() < e) return give_up();
  // Blocks restored from what the check gathered are few: they are kept in
  // memory (unless BCH put blocks in the store before them).
  const bool in_memory = gathered && first_slot == 0;
  if (e > 0 && !in_memory && !open_store()) {
    report(NO_WORK_COPY, archive_.c_str(), std::strerror(errno));
    return give_up();
  }
  const int sfd = store_fd_;
  // Each restored block must match its hash (where the record kept it).
  auto matches = [&](uint64_t b, const uint8_t* block) {
    const BlockHash* want = rec->block_hash_of(lost_blocks[b]);
    return !want || block_hash(block, B) == *want;
  };
  std::atomic<bool> all{true};
  if (gathered) {
    std::vector<uint8_t> result(e * B);
    rs16_from_syndromes(shape, lost_blocks, rows, syn.data(), B, result.data());
    gather.reset();
    parallel_for(e, [&](size_t b) {
      if (!matches(b, result.data() + b * B) ||
          (!in_memory && !pwrite_exact(sfd, result.data() + b * B, B, (first_slot + b) * B)))
        all = false;
    });
    if (in_memory && all) held_ = std::move(result);
  } else if (e > 0) {
    Progress progress(N * B * ((B + rs16_slice_width(shape, 2 * e) - 1) / rs16_slice_width(shape, 2 * e)));
    const bool solved = rs16_solve(
        shape, lost_blocks, rows,
        [&](uint64_t f, uint64_t n, uint64_t offset, uint64_t width, uint8_t* out) {
          for (uint64_t k = 0; k < n; ++k) {
            // Through the blocks BCH put right; zeros past the archive's end.
            const uint64_t at = (f + k) * B + offset, in = at < H ? std::min(width, H - at) : 0;
            uint8_t* to = out + k * width;
            if (in > 0 && !read_now(at, to, in)) return false;
            std::memset(to + in, 0, width - in);
          }
          return true;
        },
        [&](uint64_t j, uint64_t offset, uint64_t width, uint8_t* out) {
          return rec->read_parity_bytes(j, offset, width, out);
        },
        [&](uint64_t b, uint64_t offset, uint64_t width, const uint8_t* bytes) {
          return pwrite_exact(sfd, bytes, width, (first_slot + b) * B + offset);
        },
        &progress);
    if (!solved) return give_up();
    const uint64_t at_once = std::max<uint64_t>(1, CLASSIFY_MEMORY / B);
    for (uint64_t b0 = 0; b0 < e; b0 += at_once)
      parallel_for(std::min(at_once, e - b0), [&](size_t k) {
        std::vector<uint8_t> block(B);
        if (!pread_exact(sfd, block.data(), B, (first_slot + b0 + k) * B) || !matches(b0 + k, block.data()))
          all = false;
      });
  }
  if (e > 0) {
    if (!all) return give_up();
    for (uint64_t b = 0; b < e; ++b) {
      slot_[lost_blocks[b]] = static_cast<uint32_t>(first_slot + b + 1);
      if (blocks_[lost_blocks[b]] == BLOCK_DAMAGED) blocks_[lost_blocks[b]] = BLOCK_RESTORED;
    }
  }
  // Restored headers against what the archive holds there, both ways.  A
  // header whose CRC-32 holds is as it was written (damage that keeps a
  // CRC-32 is not to be expected): restoration that would alter one is the
  // record of another archive, or of this one before it changed.
  bool changed = false;
  auto touches = [&](uint64_t at, uint64_t n) {
    for (uint64_t i = at / B; i < N && i * B < at + n; ++i)
      if (!slot_.empty() && slot_[i]) return true;
    return false;
  };
  const ByteRead restored_bytes = [&](uint64_t at, uint8_t* out, uint64_t n) { return read_now(at, out, n); };
  const ByteRead archive_bytes = [&](uint64_t at, uint8_t* out, uint64_t n) {
    return read_padded(archive_fd_, archive_bytes_, out, n, at);
  };
  uint8_t other[ENTRY_HEADER_SIZE];
  std::string entry;  // the path of the archive's header that differs
  for (int way = 0; way < 2 && !changed; ++way) {
    const ByteRead& walked = way == 0 ? restored_bytes : archive_bytes;
    const ByteRead& there = way == 0 ? archive_bytes : restored_bytes;
    walk_headers(walked, H, [&](uint64_t at, const uint8_t* header) {
      if (!touches(at, ENTRY_HEADER_SIZE)) return true;
      if (!there(at, other, ENTRY_HEADER_SIZE)) return false;
      // Walking the archive, its header holds: any other bytes are change.
      changed = (way == 1 || header_crc_holds(other)) && std::memcmp(other, header, ENTRY_HEADER_SIZE) != 0;
      if (changed) {
        const uint8_t* now = way == 0 ? other : header;
        entry.resize(now[0] | static_cast<size_t>(now[1]) << 8);
        if (!archive_bytes(at + ENTRY_HEADER_SIZE, reinterpret_cast<uint8_t*>(entry.data()), entry.size())) entry.assign(1, '?');
      }
      return !changed;
    });
  }
  // A stored name is the one part of an entry that no check of the archive
  // covers: a name the archive holds under an intact header, where the
  // record would put another, is damage only while the archive file is the
  // one the record was made of (its modification time as then).  Else the
  // archive may have been made again under that name (copied over, or made
  // alike in the same second), and the record is stale: the archive is read
  // as it is.
  if (!changed && !same_file)
    walk_headers(restored_bytes, H, [&](uint64_t at, const uint8_t* header) {
      const uint64_t len = header[0] | static_cast<uint64_t>(header[1]) << 8;
      if (!touches(at + ENTRY_HEADER_SIZE, len)) return true;
      std::string was(len, '\0');
      entry.assign(len, '\0');
      if (!archive_bytes(at, other, ENTRY_HEADER_SIZE) ||
          !archive_bytes(at + ENTRY_HEADER_SIZE, reinterpret_cast<uint8_t*>(entry.data()), len) ||
          !restored_bytes(at + ENTRY_HEADER_SIZE, reinterpret_cast<uint8_t*>(was.data()), len))
        return false;
      changed = was != entry && std::memcmp(other, header, ENTRY_HEADER_SIZE) == 0 && stored_path_is_safe(entry) &&
                looks_given(entry);
      return !changed;
    });
  if (changed) {
    report(CHANGED, archive_.c_str(), record_path, entry.c_str());
    verdict = RecordVerdict::FOREIGN;
    slot_.clear();
    for (uint8_t& s : blocks_)
      if (s == BLOCK_RESTORED) s = BLOCK_DAMAGED;
    return;
  }
  restored = restoring;
  verdict = RecordVerdict::RESTORED;
  say_shape();
  say_restored();
  report(ARCHIVE_DAMAGED, archive_.c_str(), archive_.c_str());
}

void RestoredImage::tell(bool now, const char* record_path) {
  const unsigned long long d = damaged, b = bch_fixed, r = restored;
  if (now) {
    say(RESTORED, record_path, d, b, r);
    return;
  }
  OZARN_CHECK_PRINTF(RESTORED, record_path, d, b, r);
  const int n = std::snprintf(nullptr, 0, RESTORED, record_path, d, b, r);
  std::string line(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::snprintf(line.data(), line.size() + 1, RESTORED, record_path, d, b, r);
  told_out_ += line;
}

bool RestoredImage::wait_clean(uint64_t at, uint64_t n) const {
  const uint64_t last = (at + std::max<uint64_t>(n, 1) - 1) / block_size_;
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t first = at / block_size_;
  // Every block of the range checked and matching; false while one is not
  // checked yet, and for good once one does not match.
  bool mismatch = false;
  auto matching = [&] {
    for (uint64_t i = first; i <= last && i < checked_; ++i)
      if (!matched_[i]) mismatch = true;
    return !mismatch && last < checked_;
  };
  cv_.wait(lk, [&] { return done_ || matching() || mismatch; });
  if (done_) return false;
  if (!mismatch) return true;
  cv_.wait(lk, [&] { return done_.load(); });
  return false;
}

void RestoredImage::finish() {
  if (!deferred_) return;
  deferred_ = false;
  if (checker_.joinable()) checker_.join();
  checking_ = false;
  if (error_) std::rethrow_exception(error_);
  if (!told_out_.empty()) say("%s", told_out_.c_str());
  told_out_.clear();
  for (const std::string* text : {&told_early_, &told_err_})
    if (!text->empty()) {
      OutputGuard guard;
      std::fputs(text->c_str(), err_stream());
    }
}

bool RestoredImage::read(uint64_t at, uint8_t* out, uint64_t n) const {
  if (at > size_ || n > size_ - at) return false;
  if (legacy_fd_ >= 0) return pread_exact(legacy_fd_, out, n, at);
  // While the blocks are checked: those that match the record are the
  // archive's own; any other waits for the check (and its restoration).
  if (checking_ && !done_flag()) {
    if (wait_clean(at, n)) return read_padded(archive_fd_, archive_bytes_, out, n, at);
  }
  if (error_) std::rethrow_exception(error_);
  return read_now(at, out, n);
}

bool RestoredImage::read_now(uint64_t at, uint8_t* out, uint64_t n) const {
  auto stored = [&](uint64_t i) { return i < slot_.size() && slot_[i] != 0; };
  while (n > 0) {
    const uint64_t i = at / block_size_, in = at % block_size_;
    const bool from_store = stored(i);
    uint64_t len = std::min(n, block_size_ - in);
    // The blocks the store does not hold, read from the archive at once.
    for (uint64_t j = i + 1; !from_store && len < n && !stored(j); ++j) len = std::min(n, len + block_size_);
    const uint64_t place = from_store ? (slot_[i] - 1) * block_size_ + in : 0;
    if (from_store && !held_.empty())
      std::memcpy(out, held_.data() + place, len);
    else if (from_store ? !pread_exact(store_fd_, out, len, place)
                        : !read_padded(archive_fd_, archive_bytes_, out, len, at))
      return false;
    at += len, out += len, n -= len;
  }
  return true;
}

}  // namespace ozarn
