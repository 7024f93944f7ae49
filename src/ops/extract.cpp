// Extraction (-d) and testing (-t).
//
// Each selected entry's blob is read whole (after checking that the file
// holds that many bytes), or streamed from the archive when it is large,
// decoded and verified; only data whose CRC-16 and SHA-256 both matched is
// ever written.  A bad entry is reported and the run goes on with the next
// one; the exit status is the highest one met.
#include "ops/extract.h"


#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "blob/file_stream.h"
#include "common/diag.h"
#include "common/dirs.h"
#include "common/file.h"
#include "common/place.h"
#include "common/progress.h"
#include "common/signals.h"
#include "common/ordered_run.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
#include "ops/extract_messages.h"
#include "ops/extract_place.h"
#include "ops/list.h"
#include "ops/pending_paths.h"
#include "pipeline/entry_decode.h"
#include "blob/split.h"
#include "platform/fs.h"

namespace ozarn {

using namespace extract_msg;

namespace {

// Entries whose blob or data is above this size are decoded in pieces
// straight from the archive; smaller ones are read whole.
constexpr uint64_t STREAM_ABOVE = uint64_t{4} << 20;

// A file entry too large to be held, decoded straight from the archive:
// tested into nothing, or extracted into the staged file beside its target
// (into nothing too when -n keeps an existing target, or when the target
// could not be prepared, so that damage is still reported).
enum : int { UNSETTLED, READ_THROUGH, UNREADABLE };
struct LargeEntry {
  Placement place;
  int prepared = 0;              // prepare_file's status (-d)
  std::string prepare_messages;  // its messages, when it ran before the entries ahead were finished
  StreamDecodeStatus status = StreamDecodeStatus::ok;
  int error = 0;  // errno after a failed write
  uint64_t size = 0;
  // Set by the worker once the blob has been read through (or not).
  std::atomic<int> settled{UNSETTLED};
  bool to_file() const { return place.staged.file() && !place.keep_existing && prepared == 0; }
};

// Decodes the entry's blob at offset of the archive into s.
void decode_streamed(const ArchiveInput& in, uint64_t offset, const EntryRecord& rec, LargeEntry& s, int* corrected) {
  InputRangeSource blob(in, offset, rec.stored_size);
  ProgressSource src(blob, rec.stored_size);  // archive bytes, the unit of the progress line
  NullSink nothing;
  std::optional<StreamSink> staged;
  if (s.to_file()) staged.emplace(s.place.staged.file(), true);  // zero blocks become holes
  s.status = decode_entry_stream(src, blob_info_of(rec), staged ? static_cast<ByteSink&>(*staged) : nothing, corrected,
                                 &s.size);
  s.error = errno;
  if (s.status == StreamDecodeStatus::ok && staged && staged->settle_size() != 0) {
    s.status = StreamDecodeStatus::write_failed;
    s.error = errno;
  }
  s.settled.store(s.status == StreamDecodeStatus::read_failed ? UNREADABLE : READ_THROUGH, std::memory_order_release);
}

// Held-back messages, as they would have come out.
void emit_messages(const std::string& text) {
  if (text.empty()) return;
  OutputGuard guard;
  std::fputs(text.c_str(), err_stream());
}

// The outcome of a streamed entry, once the entries before it are finished.
// Returns the status it adds, or -1 when the archive could not be read
// (reported; stop).
int finish_streamed(LargeEntry& s, const EntryRecord& rec, int corrected, bool extract, OverwriteMode overwrite) {
  switch (s.status) {
    case StreamDecodeStatus::read_failed:
      report(MSG_TRUNCATED_DATA, rec.path.c_str());
      return -1;
    case StreamDecodeStatus::write_failed:
      report(MSG_CANNOT_WRITE, s.place.target.c_str(), std::strerror(s.error));
      return 2;
    case StreamDecodeStatus::corrupt:
      report(MSG_CORRUPT, rec.path.c_str());
      return 3;
    case StreamDecodeStatus::ok:
      break;
  }
  if (s.size != rec.original_size) {
    report(MSG_SIZE_MISMATCH, rec.path.c_str());
    return 3;
  }
  if (!extract) {
    say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  if (s.prepared != 0) return s.prepared;
  if (s.place.keep_existing) confirm_overwrite_at(s.place.dir.get(), s.place.name.c_str(), s.place.target.c_str(), overwrite);
  return place_file(s.place, rec, corrected, overwrite);
}

// A payload of several members is decoded on all workers by the streaming
// decoder itself; such an entry is decoded here, alone.
bool decodes_on_all_workers(const EntryRecord& rec) {
  return rec.level != 0 && rec.original_size > lz_one_member_limit(rec.level);
}


// Decoded entries waiting to be reported (and written) in archive order: at
// most this many per worker, and about this much blob and data per worker
// (a larger entry is decoded alone, on all workers).
constexpr size_t JOBS_PER_WORKER = 4;
constexpr uint64_t BYTES_PER_WORKER = 16ull << 20;
constexpr uint64_t MIN_BYTES_IN_FLIGHT = 64ull << 20;
// A job decodes consecutive small entries up to this many, or this many
// bytes of blob and data.
constexpr size_t GROUP_ENTRIES = 32;
constexpr uint64_t GROUP_BYTES = 1ull << 20;

// A small entry on its way to a worker.  With -d, what may be done before
// the entries ahead are finished, because none of them can change it: a
// folder made at once (its outcome kept for its turn), or a new file that
// the worker writes itself once verified, when its folder is there.
struct ReadEntry {
  EntryRecord rec;
  std::unique_ptr<uint8_t[]> blob;
  bool write_ahead = false;  // a file the worker may write
  bool dir_made = false;     // a folder already made (or failed)
  int dir_status = 0;
  std::string dir_messages;
};

struct DecodedEntry {
  EntryRecord rec;
  std::vector<uint8_t> data;
  int corrected = 0;
  int rc = 0;
  std::string messages;                // reported while decoding on a worker
  std::shared_ptr<LargeEntry> stream;  // a streamed entry
  bool written = false;                // the worker wrote the file
  bool dir_made = false;
  int dir_status = 0;
};

// The folder of the last file a worker wrote, for the next one.
struct FolderCache {
  std::string rel;
  Fd dir;
};

// Writes a verified file that does not exist yet into its existing folder,
// straight from a worker; false (nothing done) when anything else is the
// case: the file is then written in its turn, as always.
bool write_ahead(int root, FolderCache& cache, const EntryRecord& rec, const std::vector<uint8_t>& data) {
  const std::string rel_dir = rec.path.find('/') == std::string::npos ? std::string() : parent_dir(rec.path);
  if (!cache.dir || cache.rel != rel_dir) {
    cache.dir = open_dirs_at(root, rel_dir, false);
    cache.rel = rel_dir;
  }
  return cache.dir &&
         write_new_file_at(cache.dir.get(), last_component(rec.path), data.data(), data.size(), metadata_of(rec)) == 0;
}

DecodedEntry decode_entry(ReadEntry&& e, bool capture, int root, FolderCache& cache) {
  DecodedEntry d;
  d.rec = std::move(e.rec);
  if (d.rec.is_directory()) {
    d.dir_made = e.dir_made;
    d.dir_status = e.dir_status;
    d.messages = std::move(e.dir_messages);
    return d;
  }
  std::optional<ReportCapture> cap;
  if (capture) cap.emplace();
  const EntryRecord& r = d.rec;
  d.rc = decode_entry_blob(e.blob.get(), r.stored_size, r.level, r.has_bch(), r.code_id(), r.digest.data(),
                           r.payload_size, r.crc16, d.data, &d.corrected, r.original_size);
  e.blob.reset();
  if (e.write_ahead && d.rc == 0 && d.data.size() == r.original_size && write_ahead(root, cache, r, d.data)) {
    d.written = true;
    std::vector<uint8_t>().swap(d.data);
  }
  if (cap) d.messages = cap->take();
  return d;
}


// The lines, messages and file of one decoded entry; the status it adds, or
// -1 when the archive could not be read (reported; stop).
int finish_entry(DecodedEntry& d, DestinationDir& destination, bool extract, OverwriteMode overwrite) {
  const EntryRecord& rec = d.rec;
  if (d.dir_made) {
    emit_messages(d.messages);
    say(LINE_DIR, shown_name(rec.path).c_str());
    return d.dir_status;
  }
  if (rec.is_directory()) {
    int added = 0;
    if (extract) make_dir(destination, rec, &added);
    say(LINE_DIR, shown_name(rec.path).c_str());
    return added;
  }
  if (d.stream) {
    emit_messages(d.stream->prepare_messages);
    emit_messages(d.messages);
    return finish_streamed(*d.stream, rec, d.corrected, extract, overwrite);
  }
  emit_messages(d.messages);
  if (d.written) {  // verified and written by the worker
    say(LINE_OK, shown_name(rec.path).c_str(), d.corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  if (d.rc != 0) {
    report(MSG_CORRUPT, rec.path.c_str());
    return 3;
  }
  if (d.data.size() != rec.original_size) {
    report(MSG_SIZE_MISMATCH, rec.path.c_str());
    return 3;
  }
  if (!extract) {
    say(LINE_OK, shown_name(rec.path).c_str(), d.corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  return extract_file(destination, rec, d.data, d.corrected, overwrite);
}

// A folder entry's folder made now; its messages and status kept.
void make_dir_ahead(DestinationDir& destination, ReadEntry& e) {
  ReportCapture cap;
  make_dir(destination, e.rec, &e.dir_status);
  e.dir_made = true;
  e.dir_messages = cap.take();
}

// Whether a streamed entry's target may be prepared before the entries
// ahead of it are finished: nothing they do can change what it finds.
bool can_prepare_ahead(DestinationDir& d, const PendingPaths& pending, const EntryRecord& rec) {
  if (!d.opened() || pending.related(rec.path)) return false;
  const int root = d.fd();
  if (root < 0) return true;  // fails the same way whenever it is tried
  const std::string rel_dir = rec.path.find('/') == std::string::npos ? std::string() : parent_dir(rec.path);
  return static_cast<bool>(open_dirs_at(root, rel_dir, false));
}

}  // namespace

int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter, const ArchiveInput* input) {
  IgnoreFileSizeSignal no_xfsz;  // an exceeded size limit fails the write instead
  std::optional<KeepRemovalHandlers> handlers;  // one change of handlers for all the files written
  if (extract) handlers.emplace();
  std::unique_ptr<ArchiveInput> opened;
  uint32_t count = 0;
  int status = input ? check_archive_header(*input, archive, &count) : open_archive(archive, opened, &count);
  if (status != 0) return status;
  const ArchiveInput& in = input ? *input : *opened;
  const uint64_t archive_size = in.size();
  DestinationDir destination(dest ? dest : ".");

  // Entries are read here in order, decoded on the workers, and finished
  // (reported, written) here in the same order: every line, message and
  // file comes out as from one thread.  Whatever this loop reports itself
  // waits until the entries before it are finished.
  WorkerPool& pool = worker_pool();
  const bool capture = pool.threads() > 0;
  const unsigned workers = worker_count();
  const size_t max_jobs = JOBS_PER_WORKER * workers;
  const uint64_t max_bytes = std::max<uint64_t>(MIN_BYTES_IN_FLIGHT, BYTES_PER_WORKER * workers);
  // Small entries go to the workers in groups, so that handing them over
  // costs little beside decoding them.
  using Group = std::vector<ReadEntry>;
  // A job weighs the blobs and data it holds (a streamed entry: its
  // decoder's share).
  OrderedQueue<std::vector<DecodedEntry>> jobs(max_jobs, pool.threads(), max_bytes);
  struct Held {
    uint64_t after;  // archive offset after the job's last blob
    bool streamed;
  };
  std::deque<Held> held;
  PendingPaths pending;  // -d: the entries read and not finished
  // A pipe's size is not known: no progress line.
  std::optional<Progress> progress;
  if (!in.sequential()) progress.emplace(archive_size);
  // The streamed entries not finished yet: one whose blob cannot be read
  // stops the run, so nothing after it is done ahead until it is read.
  std::deque<std::shared_ptr<LargeEntry>> streams;
  auto streams_read = [&] {
    for (const auto& e : streams)
      if (e->settled.load(std::memory_order_acquire) != READ_THROUGH) return false;
    return true;
  };
  int result = 0;
  // The archive could not be read: the entries after that one are dropped.
  bool stopped = false;
  auto finish_one = [&] {
    std::vector<DecodedEntry> done = jobs.next();
    const Held h = held.front();
    held.pop_front();
    if (h.streamed) streams.pop_front();
    if (stopped) return;
    if (progress) progress->set_done(h.after);
    for (DecodedEntry& d : done) {
      if (extract) pending.remove(d.rec);
      const int r = finish_entry(d, destination, extract, overwrite);
      if (r < 0) {
        stopped = true;
        result = 3;
        return;
      }
      result = std::max(result, r);
    }
  };
  auto group = std::make_shared<Group>();
  uint64_t group_weight = 0, group_end = 0;
  int write_root = -1;  // the destination, once open, for files written by the workers
  auto submit_group = [&] {
    if (group->empty()) return;
    std::shared_ptr<Group> g = std::move(group);
    group = std::make_shared<Group>();
    jobs.submit([g, capture, root = write_root] {
      std::vector<DecodedEntry> out;
      out.reserve(g->size());
      FolderCache cache;
      for (ReadEntry& e : *g) out.push_back(decode_entry(std::move(e), capture, root, cache));
      return out;
    }, group_weight);
    held.push_back({group_end, false});
    group_weight = 0;
  };
  // Finishes everything read so far; false once stopped.
  auto finish_all = [&] {
    submit_group();
    while (jobs.pending() > 0) finish_one();
    return !stopped;
  };
  // Makes room for a job holding `bytes` more; false once stopped.
  auto make_room = [&](uint64_t bytes) {
    while (!jobs.room(bytes)) finish_one();
    return !stopped;
  };

  uint64_t selected = 0;
  EntryIterator it(in, archive_size, WalkMode::STRICT);
  it.track_paths();
  it.keep_blobs_of([&](const EntryRecord& r) { return entry_selected(r.path.c_str(), r.mtime, selectors, filter); });
  while (!stopped) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      // A path length turned to 0 by one flipped bit reads as the end marker:
      // the entries after it would vanish without a word.  The marker must be
      // the last two bytes of the file.
      if (!step.marker_is_last) {
        if (finish_all()) report(MSG_TRAILING_BYTES, archive);
        result = 3;
      }
      break;
    }
    if (step.kind != StepKind::ENTRY) {
      if (finish_all()) report(MSG_BAD_HEADER);
      result = 3;
      break;
    }
    const EntryRecord& rec = step.rec;
    if (!step.blob_fits) {
      if (finish_all()) report(MSG_CLAIMS_MORE, rec.path.c_str());
      result = 3;
      break;
    }
    // A dropped entry's blob is passed over by the next step.
    if (!entry_selected(rec.path.c_str(), rec.mtime, selectors, filter)) continue;
    ++selected;
    // A writer never stores a path twice: the second entry has a damaged
    // name, and is neither tested nor let near the first one's file.
    if (step.duplicate_path) {
      if (!finish_all()) break;
      report(MSG_DUPLICATE_PATH, static_cast<unsigned long long>(step.offset), rec.path.c_str());
      result = 3;
      continue;
    }

    if (!rec.is_directory() && (rec.stored_size > STREAM_ABOVE || rec.original_size > STREAM_ABOVE)) {
      auto s = std::make_shared<LargeEntry>();
      if (!capture || decodes_on_all_workers(rec)) {
        // Decoded here, alone, once the entries before it are finished.
        if (!finish_all()) break;
        DecodedEntry d;
        d.rec = rec;
        d.stream = s;
        if (extract) s->prepared = prepare_file(destination, rec, overwrite, s->place);
        decode_streamed(in, step.blob_offset, d.rec, *s, &d.corrected);
        const int r = finish_entry(d, destination, extract, overwrite);
        if (r < 0) {
          result = 3;
          break;
        }
        result = std::max(result, r);
        continue;
      }
      // A job of its own: the small entries before it go first.
      submit_group();
      if (!make_room(BYTES_PER_WORKER)) break;
      if (extract) {
        // Its staged file is made before the decoding, and before the
        // entries ahead are finished only when none of them can change what
        // it finds: its directory exists and no entry ahead is related.
        bool ahead = jobs.pending() > 0;
        if (ahead && !can_prepare_ahead(destination, pending, rec)) {
          if (!finish_all()) break;
          ahead = false;
        }
        std::optional<ReportCapture> cap;
        if (ahead) cap.emplace();
        s->prepared = prepare_file(destination, rec, overwrite, s->place);
        if (cap) s->prepare_messages = cap->take();
        pending.add(rec);
      }
      const uint64_t offset = step.blob_offset;
      jobs.submit([rec = rec, s, &in, offset]() mutable {
        std::vector<DecodedEntry> out(1);
        DecodedEntry& d = out.front();
        d.rec = std::move(rec);
        d.stream = s;
        ReportCapture cap;
        decode_streamed(in, offset, d.rec, *s, &d.corrected);
        d.messages = cap.take();
        return out;
      }, BYTES_PER_WORKER);
      held.push_back({offset + rec.stored_size, true});
      streams.push_back(s);
      // A pipe lets the blob go once the walk reads on: it is decoded first.
      if (in.sequential() && !finish_all()) break;
      continue;
    }

    // What this entry holds while it waits: its blob and (at most) its data.
    const uint64_t weight = rec.stored_size + (rec.is_directory() ? 0 : std::min(rec.original_size, max_bytes));
    if (group_weight > 0 && group_weight + weight > GROUP_BYTES) submit_group();
    if (!make_room(group_weight + weight)) break;

    // The size was checked against the file above, so this allocation is
    // backed by bytes that really are there.
    auto blob = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(rec.stored_size, 1)));
    if (it.cursor().read(blob.get(), rec.stored_size) != rec.stored_size) {
      if (finish_all()) report(MSG_TRUNCATED_DATA, rec.path.c_str());
      result = 3;
      break;
    }
    ReadEntry e;
    e.rec = rec;
    e.blob = std::move(blob);
    if (extract) {
      // Done ahead only when nothing before can change it, and every
      // streamed entry before has been read through (one that cannot be
      // read stops the run).
      const bool in_turn = jobs.pending() == 0 && group->empty();
      if (capture && streams_read() && (in_turn || destination.opened()) && !pending.related(rec.path)) {
        if (rec.is_directory()) {
          make_dir_ahead(destination, e);
        } else if (destination.opened() && destination.fd() >= 0) {
          write_root = destination.fd();
          e.write_ahead = true;
        }
      }
      pending.add(rec);
    }
    group->push_back(std::move(e));
    group_weight += weight;
    group_end = step.blob_offset + rec.stored_size;
    if (group->size() >= GROUP_ENTRIES) submit_group();
  }
  finish_all();
  if (extract) destination.finish();

  if (selected == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) say("%s\n", msg);
  }
  return result;
}

}  // namespace ozarn
