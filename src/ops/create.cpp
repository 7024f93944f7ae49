// Archive creation and the entry writer shared with append.
//
// Entries are encoded (digest, payload, code, CRC-16, parity) ahead of the
// writer on the workers and written in list order; the number of workers
// never shows in the archive bytes.
#include "ops/create.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <memory>

#include "bch/encode.h"
#include "blob/file_stream.h"
#include "common/diag.h"
#include "common/progress.h"
#include "common/size_text.h"
#include "common/ordered_run.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/checksum.h"
#include "format/container.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

// Messages of archive creation.
constexpr char MSG_OVERWRITE_INPUT[] = "%s: output would overwrite the input\n";
constexpr char MSG_CANNOT_CREATE[] = "%s: cannot create %s: %s\n";
constexpr char MSG_WRITE_FAILED[] = "%s: write failed on %s: %s\n";
constexpr char MSG_WROTE[] = "%s: wrote %s (%zu entries, %s -> %s)%s\n";
constexpr char MSG_CANNOT_READ[] = "%s: cannot read %s, aborting\n";
constexpr char MSG_FAILED_ENCODE[] = "%s: failed to encode %s\n";
constexpr char MSG_CHANGED_WHILE_READ[] = "%s: %s changed while it was read, aborting\n";
constexpr char MSG_SIZE_CHANGED[] = "%s: %s changed size while it was read; stored as read\n";
constexpr char MSG_NOT_REGULAR_OUTPUT[] = "%s: %s exists and is not a regular file; not overwritten\n";
constexpr char LINE_DIRECTORY[] = "  %s (dir)\n";
constexpr char LINE_FILE[] = "  %s  %s -> %s (%.1f%%)\n";
constexpr char SKIPPED_SUFFIX[] = " [some files skipped]";

// Files taken ahead of the writer: at most this many per worker, and about
// this much file data per worker (a larger file is encoded alone).  The
// look-ahead is long so that the other workers keep busy while the writer
// waits for one long file.
constexpr size_t JOBS_PER_WORKER = 256;
constexpr uint64_t DATA_PER_WORKER = 16ull << 20;
constexpr uint64_t MIN_DATA_IN_FLIGHT = 64ull << 20;
// Files of at least this size are started before the smaller ones taken
// ahead, so that a long file is done by the time the writer reaches it.
constexpr uint64_t EARLY_START_FROM = uint64_t{1} << 20;
// Files above this size are streamed into the archive by the writer (their
// data never held whole); smaller ones are encoded whole on the workers.
constexpr uint64_t STREAM_ABOVE = uint64_t{16} << 20;

struct PendingEntry {
  EntryRecord record;
  std::vector<uint8_t> payload;              // the blob when there is no code
  std::unique_ptr<uint8_t[]> blob;           // parity-protected payload; empty without a code
  uint64_t protected_size = 0;
  bool size_changed = false;  // the file shrank or grew while it was read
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

// The progress line of a file entry just written, and its sizes counted.
void count_written(const EntryRecord& rec, Totals& totals) {
  double pct = rec.original_size == 0
                   ? 0.0
                   : 100.0 * static_cast<double>(rec.stored_size) / static_cast<double>(rec.original_size);
  say(LINE_FILE, shown_name(rec.path).c_str(), format_size(rec.original_size).c_str(),
      format_size(rec.stored_size).c_str(), pct);
  totals.original += rec.original_size;
  totals.stored += rec.stored_size;
}

// Writes one encoded entry and its listing line; 0 or -1.
int write_pending(FILE* f, const PendingEntry& s, Totals& totals) {
  const uint8_t* bytes = s.blob ? s.blob.get() : s.payload.data();
  if (write_entry_header(f, s.record) != 0) return -1;
  if (s.protected_size > 0 && write_all(f, bytes, s.protected_size) != 0) return -1;
  count_written(s.record, totals);
  return 0;
}

// ENCODE_STREAM: the file has grown past the streaming size since it was
// collected; the writer streams it instead.
enum EncodeStatus : int { ENCODE_OK = 0, ENCODE_CANNOT_READ = 1, ENCODE_FAILED = 2, ENCODE_STREAM = 3 };

// Reads and encodes one file into a slot.  Touches nothing but its
// arguments, so that several items can be encoded at once.
EncodeStatus encode_item(const InputEntry& item, int level, const EncodeOptions& options, PendingEntry& slot) {
  std::vector<uint8_t> data;
  const int r = read_whole_file(item.disk_path.c_str(), data, STREAM_ABOVE);
  if (r == 1) return ENCODE_STREAM;
  if (r != 0 && r != 2) return ENCODE_CANNOT_READ;
  slot.size_changed = r == 2;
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

// Writes one file as an entry at the current position of f, streaming its
// data: a placeholder header, the blob codeword by codeword, then the real
// header in the placeholder's place.  0, or -1 (reported, except a failed
// write, which the caller reports); *size_changed when the file shrank or
// grew while it was read (the entry holds what was read).
int stream_item(FILE* f, const InputEntry& item, int level, const EncodeOptions& options, Totals& totals,
                bool* size_changed) {
  uint64_t size = 0;
  int fd = open_input_file(item.disk_path.c_str(), &size);
  if (fd < 0) {
    report(MSG_CANNOT_READ, item.disk_path.c_str());
    return -1;
  }
  FileSource file(fd);
  ProgressSource src(file, size);  // file bytes read, the unit of the progress line
  EntryRecord rec;
  rec.path = item.stored_path;
  rec.mode = item.mode;
  rec.mtime = item.mtime;
  const int64_t header_at = file_tell(f);
  if (header_at < 0 || write_entry_header(f, rec) != 0) return -1;
  StreamSink sink(f);
  if (!sink.ok()) return -1;
  StreamedEntry se;
  switch (encode_entry_stream(src, size, level, options, sink, se)) {
    case StreamEncodeStatus::ok:
      break;
    case StreamEncodeStatus::read_failed:
      report(MSG_CANNOT_READ, item.disk_path.c_str());
      return -1;
    case StreamEncodeStatus::encode_failed:
      report(MSG_FAILED_ENCODE, item.disk_path.c_str());
      return -1;
    case StreamEncodeStatus::changed:
      report(MSG_CHANGED_WHILE_READ, item.disk_path.c_str());
      return -1;
    case StreamEncodeStatus::write_failed:
      return -1;
  }
  rec.level = static_cast<uint8_t>(se.level_used);
  rec.flags = se.code ? ENTRY_FLAG_BCH : 0;
  rec.set_code_id(se.code ? se.code->id : 0);
  rec.original_size = se.data_size;
  *size_changed = se.data_size != size;
  rec.stored_size = se.stored_size;
  rec.payload_size = se.payload_size;
  rec.digest = se.digest;
  rec.crc16 = se.crc16;
  const int64_t end = file_tell(f);
  if (end < 0 || file_seek(f, header_at) != 0 || write_entry_header(f, rec) != 0 || file_seek(f, end) != 0) return -1;
  count_written(rec, totals);
  return 0;
}

// A file stored as it was read although it shrank or grew meanwhile: the
// entry is sound (its sizes and digest are those of what it holds), the
// run ends with status 2.
void note_size_changed(const InputEntry& item, size_t* changed) {
  report(MSG_SIZE_CHANGED, item.disk_path.c_str());
  if (changed) ++*changed;
}

bool streamed(const InputEntry& item) { return !item.is_directory && item.size > STREAM_ABOVE; }

struct EncodedItem {
  PendingEntry slot;
  EncodeStatus status = ENCODE_OK;
};

// The files of a list encoded on the workers ahead of the writer, which
// takes them in list order with next().  A bounded window of files from
// the writer's position on is taken ahead (in count and in file data);
// within it, files of EARLY_START_FROM bytes or more start first, the rest
// in list order.  Results never depend on which worker ran what or when.
// With no helper threads each file is encoded by next() itself.
class EncodeQueue {
 public:
  EncodeQueue(std::vector<const InputEntry*> files, int level, const EncodeOptions& options, size_t max_jobs,
              uint64_t max_data)
      : files_(std::move(files)),
        level_(level),
        options_(options),
        results_(std::max<size_t>(max_jobs, 1)),
        run_(results_.size(), worker_pool().threads(),
             [this](size_t i, const std::atomic<bool>&) { encode(i); }, shape(max_data)) {
    run_.add(files_.size());
  }

  // The result of the next file in list order, waiting for it, or encoding
  // it here when no worker has started it.
  EncodedItem next() {
    std::unique_ptr<EncodedItem>& slot = results_[run_.await_front() % results_.size()];
    EncodedItem e = std::move(*slot);
    slot.reset();
    run_.pop_front();
    return e;
  }

 private:
  OrderedShape shape(uint64_t max_data) const {
    OrderedShape s;
    s.held_bytes = max_data;
    s.weigh = [this](size_t i) { return files_[i]->size; };
    s.first = [this](size_t i) { return files_[i]->size >= EARLY_START_FROM; };
    return s;
  }
  // Touches nothing but file i and its slot.
  void encode(size_t i) {
    auto e = std::make_unique<EncodedItem>();
    e->status = encode_item(*files_[i], level_, options_, e->slot);
    results_[i % results_.size()] = std::move(e);
  }

  const std::vector<const InputEntry*> files_;
  const int level_;
  const EncodeOptions& options_;
  // Before run_, which is left (nothing encoding any more) before they go.
  std::vector<std::unique_ptr<EncodedItem>> results_;
  OrderedRun run_;
};

}  // namespace

int write_entries(FILE* f, const InputList& list, int level, const EncodeOptions& options, uint64_t* total_original,
                  uint64_t* total_stored, size_t* changed) {
  Totals totals;
  int result = 0;
  std::array<uint8_t, 32> empty_digest{};
  sha256(nullptr, 0, empty_digest.data());
  // Files are read and encoded on the workers ahead of the writer, which
  // takes them in list order: the archive and every line come out exactly
  // as from one thread.
  const unsigned workers = worker_count();
  const size_t max_jobs = JOBS_PER_WORKER * workers;
  const uint64_t max_data = std::max<uint64_t>(MIN_DATA_IN_FLIGHT, DATA_PER_WORKER * workers);
  int saved_errno = 0;
  {
    std::vector<const InputEntry*> files;
    uint64_t total_size = 0;
    for (const InputEntry& item : list)
      if (!item.is_directory) {
        total_size += item.size;
        if (!streamed(item)) files.push_back(&item);
      }
    Progress progress(total_size);
    EncodeQueue jobs(std::move(files), level, options, max_jobs, max_data);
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
        say(LINE_DIRECTORY, shown_name(item.stored_path).c_str());
        continue;
      }
      EncodedItem done;
      if (!streamed(item)) done = jobs.next();
      // A file that has grown past the streaming size since it was
      // collected is streamed as well.
      if (streamed(item) || done.status == ENCODE_STREAM) {
        bool size_changed = false;
        if (stream_item(f, item, level, options, totals, &size_changed) != 0) {
          result = -1;
          break;
        }
        if (size_changed) note_size_changed(item, changed);
        progress.add_done(item.size);
        continue;
      }
      if (done.status != ENCODE_OK) {
        report(done.status == ENCODE_CANNOT_READ ? MSG_CANNOT_READ : MSG_FAILED_ENCODE, item.disk_path.c_str());
        result = -1;
        break;
      }
      if (write_pending(f, done.slot, totals) != 0) {
        result = -1;
        break;
      }
      if (done.slot.size_changed) note_size_changed(item, changed);
      progress.add_done(item.size);
    }
    saved_errno = errno;
  }
  // The caller reports a failed write with the error of that write.
  errno = saved_errno;
  if (total_original) *total_original = totals.original;
  if (total_stored) *total_stored = totals.stored;
  return result;
}


int create_archive(const std::vector<std::string>& inputs, const char* output, int level, const EncodeOptions& options,
                   OverwriteMode overwrite, const BeforeReplace& before_replace, const CollectRules& rules) {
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
  os::FileStatus st;
  if (os::path_status(target.c_str(), &st) != 0 && errno == ELOOP) {  // links without an end
    report(MSG_CANNOT_CREATE, out.c_str(), std::strerror(ELOOP));
    return 2;
  }
  if (os::path_status(target.c_str(), &st) == 0 && !os::is_regular(st.mode)) {
    if (os::is_directory(st.mode))
      report(MSG_CANNOT_CREATE, out.c_str(), std::strerror(EISDIR));
    else
      report(MSG_NOT_REGULAR_OUTPUT, out.c_str());
    return 2;
  }
  if (!confirm_overwrite(out.c_str(), overwrite)) return 0;

  InputList list;
  size_t skipped = 0;
  std::vector<std::string> excluded;
  if (collect_inputs(inputs, out.c_str(), "the output file", list, &skipped, &excluded, rules) != 0) return 2;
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
  size_t changed = 0;
  // Out of memory ends the run by an exception; the staged file goes with it.
  if (write_entries(f, list, level, options, &total_original, &total_stored, &changed) != 0) {
    // Encoding failures have been reported; a failed write says why here.
    if (std::ferror(f)) report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    return 2;
  }
  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, f) != 2 || std::fflush(f) != 0) {
    report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    return 2;
  }
  if (before_replace && !before_replace()) return 2;
  if (staged.commit() != 0) {
    report(MSG_WRITE_FAILED, out.c_str(), std::strerror(errno));
    return 2;
  }
  say(MSG_WROTE, program_name(), shown_name(out).c_str(), list.size(), format_size(total_original).c_str(),
      format_size(total_stored).c_str(), skipped > 0 ? SKIPPED_SUFFIX : "");
  return skipped > 0 || changed > 0 ? 2 : 0;
}

}  // namespace ozarn
