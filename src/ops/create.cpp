// Archive creation and the entry writer shared with append.
//
// Entries are encoded (digest, payload, code, CRC-16) ahead of the writer,
// a few at a time on worker threads, and wait in list order in a batch of
// at most 512 entries or 32 MiB of payload; the batch gets its parity from
// one bch_encode_batch call and is then written in list order.  Neither
// the threads nor the batch boundaries show in the archive bytes.
#include "ops/create.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "bch/encode.h"
#include "common/diag.h"
#include "common/size_text.h"
#include "format/checksum.h"
#include "format/container.h"

namespace ozarn {

namespace {

// Messages of archive creation.
constexpr const char* MSG_OVERWRITE_INPUT = "%s: output would overwrite the input\n";
constexpr const char* MSG_CANNOT_CREATE = "%s: cannot create %s: %s\n";
constexpr const char* MSG_WRITE_FAILED = "%s: write failed on %s: %s\n";
constexpr const char* MSG_WROTE = "%s: wrote %s (%zu entries, %s -> %s)%s\n";
constexpr const char* MSG_CANNOT_READ = "%s: cannot read %s, aborting\n";
constexpr const char* MSG_FAILED_ENCODE = "%s: failed to encode %s\n";
constexpr const char* MSG_NOT_REGULAR_OUTPUT = "%s: %s exists and is not a regular file; not overwritten\n";
constexpr const char* LINE_DIRECTORY = "  %s (dir)\n";
constexpr const char* LINE_FILE = "  %s  %s -> %s (%.1f%%)\n";
constexpr const char* SKIPPED_SUFFIX = " [some files skipped]";

constexpr size_t BATCH_MAX_ENTRIES = 512;
constexpr uint64_t BATCH_MAX_PAYLOAD = 0x1FFFFFF;  // flushed once the sum exceeds this

struct PendingEntry {
  EntryRecord record;
  std::vector<uint8_t> payload;
  const BchCode* code = nullptr;
  std::unique_ptr<uint8_t[]> blob;  // parity-protected payload; empty without a code
  uint64_t protected_size = 0;
};

struct Batch {
  std::vector<PendingEntry> slots;
  uint64_t payload_sum = 0;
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

// Computes the parity of every coded slot in one batch call, then writes
// the slots in order.  Empties the batch in every case.
int flush_pending(FILE* f, Batch& batch, Totals& totals) {
  int result = 0;
  std::vector<BchEncodeJob> jobs;
  for (PendingEntry& s : batch.slots) {
    if (!s.code) continue;
    BchEncodeJob j;
    j.src = s.payload.data();
    j.len = s.payload.size();
    j.code = s.code;
    j.dst = s.blob.get();
    j.capacity = s.protected_size;
    jobs.push_back(j);
  }
  if (!jobs.empty()) {
    if (bch_encode_batch(jobs.data(), static_cast<int>(jobs.size())) != 0) result = -1;
    for (size_t i = 0; result == 0 && i < jobs.size(); ++i)
      if (jobs[i].out_len != jobs[i].capacity) result = -1;
  }
  // A blob holds its own copy of the payload: drop those payloads now.
  for (PendingEntry& s : batch.slots)
    if (s.code) std::vector<uint8_t>().swap(s.payload);
  for (PendingEntry& s : batch.slots) {
    if (result != 0) break;
    const uint8_t* bytes = s.code ? s.blob.get() : s.payload.data();
    if (write_entry_header(f, s.record) != 0) {
      result = -1;
      break;
    }
    if (s.protected_size > 0 && write_all(f, bytes, s.protected_size) != 0) {
      result = -1;
      break;
    }
    double pct = s.record.original_size == 0
                     ? 0.0
                     : 100.0 * static_cast<double>(s.protected_size) / static_cast<double>(s.record.original_size);
    say(LINE_FILE, shown_name(s.record.path).c_str(), format_size(s.record.original_size).c_str(),
        format_size(s.protected_size).c_str(), pct);
    totals.original += s.record.original_size;
    totals.stored += s.protected_size;
    s.blob.reset();
    std::vector<uint8_t>().swap(s.payload);
  }
  batch.slots.clear();
  batch.payload_sum = 0;
  return result;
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
  slot.code = ep.code;
  if (slot.code) {
    slot.protected_size = bch_protected_size(slot.payload.size(), *slot.code);
    if (slot.protected_size == 0) return ENCODE_FAILED;
    slot.blob = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(slot.protected_size));
    slot.record.flags = ENTRY_FLAG_BCH;
    slot.record.set_code_id(slot.code->id);
  } else {
    // Without parity the payload itself is the blob: no second copy.
    slot.protected_size = slot.payload.size();
    slot.record.flags = 0;
    slot.record.set_code_id(0);
  }
  slot.record.stored_size = slot.protected_size;
  slot.record.payload_size = slot.payload.size();
  return ENCODE_OK;
}

struct EncodeTask {
  const InputEntry* item = nullptr;
  PendingEntry slot;
  EncodeStatus status = ENCODE_OK;
  std::exception_ptr error;
  bool done = false;
};

// Encodes the file items ahead of the writer on a few threads.  Items are
// taken in list order; the writer consumes them in the same order, so the
// archive and every message come out exactly as from one thread.  At most
// WINDOW items and about BUDGET bytes of file data are in flight (a larger
// file runs alone).
class EncodePool {
 public:
  static constexpr size_t WINDOW = 64;
  static constexpr uint64_t BUDGET = 128ull << 20;
  static constexpr unsigned MAX_THREADS = 4;

  EncodePool(std::vector<EncodeTask>& tasks, int level, const EncodeOptions& options)
      : tasks_(tasks), level_(level), options_(options) {
    unsigned n = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), MAX_THREADS);
    if (tasks_.size() < 2) n = 0;  // a lone file is encoded by the writer itself
    n = std::min<unsigned>(n, static_cast<unsigned>(tasks_.size()));
    // Without threads (none could be started) the writer encodes every item itself.
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
    }
  }
  ~EncodePool() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  EncodePool(const EncodePool&) = delete;
  EncodePool& operator=(const EncodePool&) = delete;

  // Task i, encoded.  Its data no longer counts against the budget.
  EncodeTask& wait(size_t i) {
    if (threads_.empty()) {
      run(tasks_[i]);
      return tasks_[i];
    }
    std::unique_lock<std::mutex> lk(mu_);
    if (i + WINDOW > limit_) {
      limit_ = std::min(tasks_.size(), i + WINDOW);
      wake_.notify_all();
    }
    done_.wait(lk, [&] { return tasks_[i].done; });
    in_flight_ -= tasks_[i].item->size;
    wake_.notify_all();
    return tasks_[i];
  }

 private:
  void run(EncodeTask& t) {
    try {
      t.status = encode_item(*t.item, level_, options_, t.slot);
    } catch (...) {
      t.error = std::current_exception();
    }
  }
  void work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] {
        return stop_ || (next_ < limit_ && (in_flight_ == 0 || in_flight_ + tasks_[next_].item->size <= BUDGET));
      });
      if (stop_) return;
      EncodeTask& t = tasks_[next_++];
      in_flight_ += t.item->size;
      lk.unlock();
      run(t);
      lk.lock();
      t.done = true;
      done_.notify_all();
    }
  }

  std::vector<EncodeTask>& tasks_;
  int level_;
  const EncodeOptions& options_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  size_t next_ = 0, limit_ = 0;
  uint64_t in_flight_ = 0;
  bool stop_ = false;
};


}  // namespace

int write_entries(FILE* f, const InputList& list, int level, const EncodeOptions& options, uint64_t* total_original,
                  uint64_t* total_stored) {
  Totals totals;
  Batch batch;
  int result = 0;
  std::array<uint8_t, 32> empty_digest{};
  sha256(nullptr, 0, empty_digest.data());
  std::vector<EncodeTask> tasks;
  for (const InputEntry& item : list)
    if (!item.is_directory) {
      tasks.emplace_back();
      tasks.back().item = &item;
    }
  int saved_errno = 0;
  {
    EncodePool pool(tasks, level, options);
    size_t next_task = 0;
    for (const InputEntry& item : list) {
      if (item.is_directory) {
        if (flush_pending(f, batch, totals) != 0) {
          result = -1;
          break;
        }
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
        say(LINE_DIRECTORY, shown_name(item.stored_path).c_str());
        continue;
      }
      EncodeTask& task = pool.wait(next_task++);
      if (task.error) std::rethrow_exception(task.error);
      if (task.status != ENCODE_OK) {
        report(task.status == ENCODE_CANNOT_READ ? MSG_CANNOT_READ : MSG_FAILED_ENCODE, item.disk_path.c_str());
        result = -1;
        break;
      }
      batch.payload_sum += task.slot.payload.size();
      batch.slots.push_back(std::move(task.slot));
      if (batch.slots.size() >= BATCH_MAX_ENTRIES || batch.payload_sum > BATCH_MAX_PAYLOAD) {
        if (flush_pending(f, batch, totals) != 0) {
          result = -1;
          break;
        }
      }
    }
    if (result == 0) result = flush_pending(f, batch, totals);
    saved_errno = errno;
  }
  // The caller reports a failed write with the error of that write.
  errno = saved_errno;
  if (total_original) *total_original = totals.original;
  if (total_stored) *total_stored = totals.stored;
  return result;
}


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
  // An existing output that is no regular file (a device, a FIFO) is
  // never replaced; a symbolic link is written through to its file.
  if (overwrite == OverwriteMode::no_clobber && !confirm_overwrite(out.c_str(), overwrite)) return 0;
  const std::string target = link_target_path(out);
  struct stat st;
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode))
      report(MSG_CANNOT_CREATE, out.c_str(), std::strerror(EISDIR));
    else
      report(MSG_NOT_REGULAR_OUTPUT, out.c_str());
    return 2;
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

  // The new archive is written beside the old one (beside the file a
  // symbolic link names, so that the link stays) and replaces it only when
  // complete and on stable storage.
  StagedFile staged;
  if (staged.open(target) != 0) {
    report(MSG_CANNOT_CREATE, out.c_str(), std::strerror(errno));
    return 2;
  }
  FILE* f = staged.file();
  if (write_archive_header(f, static_cast<uint32_t>(list.size()), ARCHIVE_VERSION) != 0) {
    report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    return 2;
  }
  uint64_t total_original = 0, total_stored = 0;
  // Out of memory ends the run by an exception; the staged file goes with it.
  if (write_entries(f, list, level, options, &total_original, &total_stored) != 0) {
    // Encoding failures have been reported; a failed write says why here.
    if (std::ferror(f)) report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    return 2;
  }
  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, f) != 2 || staged.commit() != 0) {
    report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    return 2;
  }
  say(MSG_WROTE, program_name(), out.c_str(), list.size(), format_size(total_original).c_str(),
      format_size(total_stored).c_str(), skipped > 0 ? SKIPPED_SUFFIX : "");
  return skipped > 0 ? 2 : 0;
}

}  // namespace ozarn
