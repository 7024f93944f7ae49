// Archive creation and the entry writer shared with append.
//
// Entries are encoded (digest, payload, code, CRC-16, parity) ahead of the
// writer on the workers and written in list order; the number of workers
// never shows in the archive bytes.
#include "ops/create.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "bch/encode.h"
#include "common/diag.h"
#include "common/size_text.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "format/container.h"

namespace ozarn {

namespace {

// Messages of archive creation.
constexpr const char* MSG_OVERWRITE_INPUT = "%s: output would overwrite the input\n";
constexpr const char* MSG_CANNOT_CREATE = "%s: cannot create %s: %s\n";
constexpr const char* MSG_WRITE_FAILED = "%s: write failed on %s: %s\n";
constexpr const char* MSG_ERROR_CLOSING = "%s: error closing %s: %s\n";
constexpr const char* MSG_WROTE = "%s: wrote %s (%zu entries, %s -> %s)%s\n";
constexpr const char* MSG_CANNOT_READ = "%s: cannot read %s, aborting\n";
constexpr const char* MSG_FAILED_ENCODE = "%s: failed to encode %s\n";
constexpr const char* MSG_EXISTS_SKIPPING = "%s: %s exists, skipping (--no-clobber)\n";
constexpr const char* MSG_OVERWRITE_QUESTION = "%s: %s exists. Overwrite? [y/N] ";
constexpr const char* LINE_DIRECTORY = "  %s (dir)\n";
constexpr const char* LINE_FILE = "  %s  %s -> %s (%.1f%%)\n";
constexpr const char* SKIPPED_SUFFIX = " [some files skipped]";

constexpr size_t READ_CHUNK = 65536;
// Encoded entries waiting for the writer: at most this many per worker, and
// about this much file data per worker (a larger file is encoded alone).
constexpr size_t JOBS_PER_WORKER = 4;
constexpr uint64_t DATA_PER_WORKER = 16ull << 20;
constexpr uint64_t MIN_DATA_IN_FLIGHT = 64ull << 20;

struct PendingEntry {
  EntryRecord record;
  std::vector<uint8_t> payload;              // the blob when there is no code
  std::unique_ptr<uint8_t[]> blob;           // parity-protected payload; empty without a code
  uint64_t protected_size = 0;
};

struct Totals {
  uint64_t original = 0;
  uint64_t stored = 0;
};

int write_all(FILE* f, const uint8_t* p, uint64_t n) {
  while (n > 0) {
    size_t chunk = static_cast<size_t>(n > (1u << 30) ? (1u << 30) : n);
    if (std::fwrite(p, 1, chunk, f) != chunk) return -1;
    p += chunk;
    n -= chunk;
  }
  return 0;
}

// Writes one encoded entry and its listing line; 0 or -1.
int write_pending(FILE* f, const PendingEntry& s, Totals& totals) {
  const uint8_t* bytes = s.blob ? s.blob.get() : s.payload.data();
  if (write_entry_header(f, s.record) != 0) return -1;
  if (s.protected_size > 0 && write_all(f, bytes, s.protected_size) != 0) return -1;
  double pct = s.record.original_size == 0
                   ? 0.0
                   : 100.0 * static_cast<double>(s.protected_size) / static_cast<double>(s.record.original_size);
  say(LINE_FILE, s.record.path.c_str(), format_size(s.record.original_size).c_str(),
      format_size(s.protected_size).c_str(), pct);
  totals.original += s.record.original_size;
  totals.stored += s.protected_size;
  return 0;
}

enum EncodeStatus : int { ENCODE_OK = 0, ENCODE_CANNOT_READ = 1, ENCODE_FAILED = 2 };

// Reads and encodes one file into a slot.  Touches nothing but its
// arguments, so that several items can be encoded at once.
EncodeStatus encode_item(const InputEntry& item, int level, const EncodeOptions& options, PendingEntry& slot) {
  std::vector<uint8_t> data;
  if (read_whole_file(item.disk_path.c_str(), data) != 0) return ENCODE_CANNOT_READ;
  slot.record.path = item.stored_path;
  slot.record.original_size = data.size();
  slot.record.mode = item.mode;
  slot.record.mtime = item.mtime;
  EntryPayload ep;
  if (encode_entry_payload(std::move(data), level, options, ep) != 0) return ENCODE_FAILED;
  std::vector<uint8_t>().swap(data);
  slot.record.digest = ep.digest;
  slot.record.crc16 = ep.crc16;
  slot.record.level = static_cast<uint8_t>(ep.level_used);
  slot.payload = std::move(ep.payload);
  slot.record.payload_size = slot.payload.size();
  if (ep.code) {
    slot.protected_size = bch_protected_size(slot.payload.size(), *ep.code);
    if (slot.protected_size == 0) return ENCODE_FAILED;
    slot.blob = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(slot.protected_size));
    if (protect_payload(slot.payload.data(), slot.payload.size(), *ep.code, slot.blob.get()) != slot.protected_size)
      return ENCODE_FAILED;
    // The blob holds its own copy of the payload.
    std::vector<uint8_t>().swap(slot.payload);
    slot.record.flags = ENTRY_FLAG_BCH;
    slot.record.set_code_id(ep.code->id);
  } else {
    // Without parity the payload itself is the blob: no second copy.
    slot.protected_size = slot.payload.size();
    slot.record.flags = 0;
    slot.record.set_code_id(0);
  }
  slot.record.stored_size = slot.protected_size;
  return ENCODE_OK;
}

struct EncodedItem {
  PendingEntry slot;
  EncodeStatus status = ENCODE_OK;
};

void remove_partial(File& f, const char* path) {
  f.reset();
  std::remove(path);
}


}  // namespace

int write_entries(FILE* f, const InputList& list, int level, const EncodeOptions& options, uint64_t* total_original,
                  uint64_t* total_stored) {
  Totals totals;
  int result = 0;
  std::array<uint8_t, 32> empty_digest{};
  sha256(nullptr, 0, empty_digest.data());
  // Files are read and encoded on the workers in list order, ahead of the
  // writer, which takes them in the same order: the archive and every line
  // come out exactly as from one thread.
  const unsigned workers = worker_count();
  const size_t max_jobs = JOBS_PER_WORKER * workers;
  const uint64_t max_data = std::max<uint64_t>(MIN_DATA_IN_FLIGHT, DATA_PER_WORKER * workers);
  int saved_errno = 0;
  {
    OrderedJobs<EncodedItem> jobs(worker_pool());
    std::deque<const InputEntry*> queued;  // the items of the pending jobs
    uint64_t in_flight = 0;
    size_t next_file = 0;
    std::vector<const InputEntry*> files;
    for (const InputEntry& item : list)
      if (!item.is_directory) files.push_back(&item);
    auto fill = [&] {
      while (next_file < files.size() && jobs.pending() < max_jobs) {
        const InputEntry* item = files[next_file];
        if (in_flight > 0 && in_flight + item->size > max_data) break;
        jobs.submit([item, level, &options] {
          EncodedItem e;
          e.status = encode_item(*item, level, options, e.slot);
          return e;
        });
        queued.push_back(item);
        in_flight += item->size;
        ++next_file;
      }
    };
    for (const InputEntry& item : list) {
      if (item.is_directory) {
        EntryRecord rec;
        rec.path = item.stored_path;
        rec.level = static_cast<uint8_t>(level);
        rec.flags = ENTRY_FLAG_DIRECTORY;
        rec.digest = empty_digest;
        rec.crc16 = 0xFFFF;
        rec.mode = item.mode;
        rec.mtime = item.mtime;
        if (write_entry_header(f, rec) != 0) {
          result = -1;
          break;
        }
        say(LINE_DIRECTORY, item.stored_path.c_str());
        continue;
      }
      fill();
      EncodedItem done = jobs.next();
      in_flight -= queued.front()->size;
      queued.pop_front();
      fill();
      if (done.status != ENCODE_OK) {
        report(done.status == ENCODE_CANNOT_READ ? MSG_CANNOT_READ : MSG_FAILED_ENCODE, item.disk_path.c_str());
        result = -1;
        break;
      }
      if (write_pending(f, done.slot, totals) != 0) {
        result = -1;
        break;
      }
    }
    saved_errno = errno;
  }
  // The caller reports a failed write with the error of that write.
  errno = saved_errno;
  if (total_original) *total_original = totals.original;
  if (total_stored) *total_stored = totals.stored;
  return result;
}

int read_whole_file(const char* path, std::vector<uint8_t>& out) {
  out.clear();
  // Non-blocking open, so that a file replaced by a pipe since it was
  // collected fails instead of hanging.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // Read straight into a buffer of the file's size; what a growing file
  // adds beyond it is appended from a small buffer (no reallocation of the
  // whole data in the common case).
  size_t used = 0;
  out.resize(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0));
  uint8_t extra[READ_CHUNK];
  for (;;) {
    bool tail = used == out.size();
    uint8_t* dst = tail ? extra : out.data() + used;
    size_t room = tail ? sizeof extra : out.size() - used;
    ssize_t n = read(fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      out.clear();
      out.shrink_to_fit();
      errno = e;
      return -1;
    }
    if (n == 0) break;
    if (tail) out.insert(out.end(), extra, extra + n);
    used += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(used);
  return 0;
}

int confirm_overwrite(const char* path, OverwriteMode mode) {
  struct stat st;
  if (mode == OverwriteMode::force || lstat(path, &st) != 0) return 1;
  if (mode == OverwriteMode::no_clobber) {
    report(MSG_EXISTS_SKIPPING, path);
    return 0;
  }
  report(MSG_OVERWRITE_QUESTION, path);
  std::fflush(err_stream());
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 0;
  return line[0] == 'y' || line[0] == 'Y' ? 1 : 0;
}

namespace {

const int CLEANUP_SIGNALS[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The file to remove when one of those signals ends the program; read by
// the handler only, so it is a plain buffer.
char cleanup_path[PATH_MAX];
volatile sig_atomic_t cleanup_armed = 0;

extern "C" void remove_and_reraise(int sig) {
  if (cleanup_armed) unlink(cleanup_path);
  signal(sig, SIG_DFL);
  raise(sig);
}

void arm_cleanup(const std::string& path) {
  cleanup_armed = 0;
  if (path.empty() || path.size() >= sizeof cleanup_path) return;
  std::memcpy(cleanup_path, path.c_str(), path.size() + 1);
  cleanup_armed = 1;
}

}  // namespace

RemoveOnSignal::RemoveOnSignal() {
  if (cleanup_armed) previous_ = cleanup_path;
  struct sigaction sa {};
  sa.sa_handler = remove_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) {
    sigaction(CLEANUP_SIGNALS[i], nullptr, &old_[i]);
    // A signal the caller chose to ignore stays ignored.
    if (old_[i].sa_handler != SIG_IGN) sigaction(CLEANUP_SIGNALS[i], &sa, nullptr);
  }
}

void RemoveOnSignal::arm(const std::string& path) {
  arm_cleanup(path);
  active_ = true;
}

void RemoveOnSignal::release() {
  if (!active_) return;
  active_ = false;
  arm_cleanup(previous_);
}

RemoveOnSignal::~RemoveOnSignal() {
  release();
  for (int i = 0; i < 4; ++i) sigaction(CLEANUP_SIGNALS[i], &old_[i], nullptr);
}

DeferSignals::DeferSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

DeferSignals::~DeferSignals() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

std::string directory_of(const char* path) {
  std::string p(path);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

// Makes the directory entry of a new or renamed file durable too.
void sync_parent_dir(const char* path) {
  int fd = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

IgnoreFileSizeSignal::IgnoreFileSizeSignal() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGXFSZ, &ign, &old_);
}

IgnoreFileSizeSignal::~IgnoreFileSizeSignal() { sigaction(SIGXFSZ, &old_, nullptr); }

int create_archive(const std::vector<std::string>& inputs, const char* output, int level, const EncodeOptions& options,
                   OverwriteMode overwrite) {
  if (inputs.empty()) return 1;
  IgnoreFileSizeSignal no_xfsz;
  std::string base = inputs[0];
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string out = output ? std::string(output) : base + ".ozarn";

  // Compared by normalised path and by identity: ./f, d/../f, /abs/f and a
  // link to f must all be recognised before anything is truncated.
  for (const std::string& in : inputs) {
    if (same_file(in.c_str(), out.c_str())) {
      report(MSG_OVERWRITE_INPUT);
      return 1;
    }
  }
  if (!confirm_overwrite(out.c_str(), overwrite)) return 0;

  InputList list;
  size_t skipped = 0;
  std::vector<std::string> excluded;
  if (collect_inputs(inputs, out.c_str(), "the output file", list, &skipped, &excluded) != 0) return 2;
  // An old archive in the tree under the output's own name is expected and
  // left out; the same file under another name (a link to an input) would
  // be an input destroyed by the truncation.
  std::string out_resolved;
  if (!resolve_path(out.c_str(), out_resolved)) out_resolved.clear();
  for (const std::string& path : excluded) {
    if (path != out_resolved) {
      report(MSG_OVERWRITE_INPUT);
      return 1;
    }
  }
  if (list.size() > UINT32_MAX) {
    report(MSG_CANNOT_CREATE, out.c_str(), std::strerror(EOVERFLOW));
    return 2;
  }

  RemoveOnSignal partial;
  File f;
  {
    DeferSignals defer;
    f = open_file(out.c_str(), "wb");
    if (f) partial.arm(out);
  }
  if (!f) {
    report(MSG_CANNOT_CREATE, out.c_str(), std::strerror(errno));
    return 2;
  }
  if (write_archive_header(f.get(), static_cast<uint32_t>(list.size()), ARCHIVE_VERSION) != 0) {
    report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    remove_partial(f, out.c_str());
    return 2;
  }
  uint64_t total_original = 0, total_stored = 0;
  int written;
  try {
    written = write_entries(f.get(), list, level, options, &total_original, &total_stored);
  } catch (const std::bad_alloc&) {
    // Out of memory ends the run; the partial archive must not stay behind.
    remove_partial(f, out.c_str());
    throw;
  }
  if (written != 0) {
    // Encoding failures have been reported; a failed write says why here.
    if (std::ferror(f.get())) report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    remove_partial(f, out.c_str());
    return 2;
  }
  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, f.get()) != 2 || flush_and_sync(f.get()) != 0) {
    report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    remove_partial(f, out.c_str());
    return 2;
  }
  partial.release();
  if (close_file(f) != 0) {
    report(MSG_ERROR_CLOSING, out.c_str(), std::strerror(errno));
    return 2;
  }
  sync_parent_dir(out.c_str());
  say(MSG_WROTE, program_name(), out.c_str(), list.size(), format_size(total_original).c_str(),
      format_size(total_stored).c_str(), skipped > 0 ? SKIPPED_SUFFIX : "");
  return skipped > 0 ? 2 : 0;
}

}  // namespace ozarn
