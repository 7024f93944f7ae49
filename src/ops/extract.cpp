// Extraction (-d) and testing (-t).
//
// Each selected entry's blob is read whole (after checking that the file
// holds that many bytes), decoded and verified; only data whose CRC-16 and
// SHA-256 both matched is ever written.  A bad entry is reported and the run
// goes on with the next one; the exit status is the highest one met.
#include "ops/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/diag.h"
#include "common/dirs.h"
#include "common/file.h"
#include "common/place.h"
#include "common/progress.h"
#include "common/signals.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
#include "ops/entry_io.h"
#include "ops/list.h"
#include "pipeline/entry_decode.h"

namespace ozarn {

namespace {

constexpr const char* MSG_BAD_HEADER = "%s: truncated or corrupt entry header\n";
constexpr const char* MSG_CLAIMS_MORE = "%s: entry %s claims more data than the file holds\n";
constexpr const char* MSG_TRUNCATED_DATA = "%s: truncated data for %s\n";
constexpr const char* MSG_CORRUPT = "%s: %s: corrupt or unrecoverable data\n";
constexpr const char* MSG_SIZE_MISMATCH = "%s: %s: size mismatch after decode\n";
constexpr const char* MSG_CANNOT_MKDIR = "%s: cannot create directory %s: %s\n";
constexpr const char* MSG_CANNOT_CREATE = "%s: cannot create %s: %s\n";
constexpr const char* MSG_CANNOT_WRITE = "%s: cannot write %s: %s\n";
constexpr const char* MSG_BLOCKED_BY_LINK = "%s: %s: not extracted, %s is a symbolic link\n";
constexpr const char* MSG_NOT_REGULAR_TARGET = "%s: %s exists and is not a regular file; not overwritten\n";

constexpr const char* LINE_DIR = "  %s (dir)\n";
constexpr const char* LINE_OK = "  %s OK%s\n";
constexpr const char* LINE_SKIPPED = "  %s skipped\n";
constexpr const char* SUFFIX_CORRECTED = " (BCH corrected bit errors)";

constexpr uint32_t DEFAULT_FILE_MODE = 0644;
// Entries whose blob or data is above this size are decoded in pieces
// straight from the archive; smaller ones are read whole.
constexpr uint64_t STREAM_ABOVE = uint64_t{4} << 20;
constexpr size_t WRITE_CHUNK = size_t{1} << 30;

std::string strip_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

int write_all(FILE* f, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t chunk = std::min(n, WRITE_CHUNK);
    if (std::fwrite(p, 1, chunk, f) != chunk) return -1;
    p += chunk;
    n -= chunk;
  }
  return 0;
}

// Where one file entry goes: its directory below the destination, what is
// at the target now, and the staged file that will take its place.
struct Placement {
  std::string target, name;
  Fd dir;
  bool exists = false;
  bool keep_existing = false;  // -n and the target exists: nothing is written
  StagedFile staged;
};

// Opens the entry's directory (made as needed).  0 ready; 2 failed (reported).
int open_file_dir(DestinationDir& d, const EntryRecord& rec, Placement& p) {
  p.target = d.path() + "/" + rec.path;
  const std::string rel_dir = rec.path.find('/') == std::string::npos ? std::string() : parent_dir(rec.path);
  p.name = last_component(rec.path);
  int status = 0;
  p.dir = open_entry_dir(d, rel_dir, rec.path, parent_dir(p.target), MSG_CANNOT_CREATE, MSG_BLOCKED_BY_LINK, &status);
  if (!p.dir) {
    if (status == 0) report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}

// Looks at the target in the open directory and opens the staged file
// beside it.  0 ready; 2 failed (reported).
int stage_file(OverwriteMode overwrite, Placement& p) {
  if (int r = check_target_at(p.dir.get(), p.name.c_str(), &p.exists)) {
    if (r == -2)
      report(MSG_NOT_REGULAR_TARGET, p.target.c_str());
    else
      report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  p.keep_existing = p.exists && overwrite == OverwriteMode::no_clobber;
  // Written beside the target; it takes the target's place (a symbolic link
  // there is replaced, never written through) only when complete and allowed.
  if (!p.keep_existing && p.staged.open_at(p.dir.get(), p.name) != 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  return 0;
}

// Both steps.
int prepare_file(DestinationDir& d, const EntryRecord& rec, OverwriteMode overwrite, Placement& p) {
  return open_file_dir(d, rec, p) != 0 ? 2 : stage_file(overwrite, p);
}

FileMetadata metadata_of(const EntryRecord& rec) {
  FileMetadata meta;
  meta.mode = rec.mode != 0 ? rec.mode & 0xfff : DEFAULT_FILE_MODE;
  meta.set_mtime = true;
  meta.mtime = rec.mtime;
  meta.sync_new = false;
  return meta;
}

// The staged file holds the verified data: asks when the target exists,
// then puts the file in place.  Returns the status it adds (0 or 2).
int place_file(Placement& p, const EntryRecord& rec, int corrected, OverwriteMode overwrite) {
  if (p.keep_existing ||
      (p.exists && confirm_overwrite_at(p.dir.get(), p.name.c_str(), p.target.c_str(), overwrite) == 0)) {
    say(LINE_SKIPPED, shown_name(rec.path).c_str());
    return 0;
  }
  if (p.staged.commit(metadata_of(rec)) != 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
  return 0;
}

// Writes one verified file below the destination.  Returns the status it
// adds (0 or 2).
int extract_file(DestinationDir& d, const EntryRecord& rec, const std::vector<uint8_t>& data, int corrected,
                 OverwriteMode overwrite) {
  Placement p;
  if (open_file_dir(d, rec, p) != 0) return 2;
  // Where nothing is in the way the file is written straight under its
  // name; anything there (a file, a link, a directory) takes the staged way.
  const int r = write_new_file_at(p.dir.get(), p.name, data.data(), data.size(), metadata_of(rec));
  if (r < 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  if (r == 0) {
    say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  if (stage_file(overwrite, p) != 0) return 2;
  if (p.keep_existing) {
    confirm_overwrite_at(p.dir.get(), p.name.c_str(), p.target.c_str(), overwrite);
  } else if (write_all(p.staged.file(), data.data(), data.size()) != 0) {
    report(MSG_CANNOT_WRITE, p.target.c_str(), std::strerror(errno));
    return 2;
  }
  return place_file(p, rec, corrected, overwrite);
}

// Decodes the blob at pos into sink, straight from the archive, and leaves
// the archive after the blob.  0 accepted (with the data size), 3 the entry
// failed (reported), -1 the archive could not be read (reported; stop).
int decode_from_archive(FILE* f, uint64_t pos, const EntryRecord& rec, ByteSink& sink, int* corrected,
                        uint64_t* size) {
  RangeSource src(f, pos, rec.stored_size);
  StreamDecodeStatus r = decode_entry_stream(src, blob_info_of(rec), sink, corrected, size);
  if (r == StreamDecodeStatus::read_failed || file_seek(f, static_cast<int64_t>(pos + rec.stored_size)) != 0) {
    report(MSG_TRUNCATED_DATA, rec.path.c_str());
    return -1;
  }
  if (r == StreamDecodeStatus::write_failed) return 2;
  if (r != StreamDecodeStatus::ok) {
    report(MSG_CORRUPT, rec.path.c_str());
    return 3;
  }
  if (*size != rec.original_size) {
    report(MSG_SIZE_MISMATCH, rec.path.c_str());
    return 3;
  }
  return 0;
}

// A file entry too large to be held, decoded straight from the archive:
// tested into nothing, or extracted into the staged file beside its target
// (into nothing too when -n keeps an existing target, so that damage is
// still reported).  Returns the status it adds, or -1 when the archive
// could not be read (reported; stop).
int stream_file_entry(FILE* f, uint64_t blob_offset, const EntryRecord& rec, DestinationDir* d,
                      OverwriteMode overwrite) {
  Placement place;
  const int prepared = d ? prepare_file(*d, rec, overwrite, place) : 0;
  NullSink nothing;
  StreamSink staged(place.staged.file());
  const bool to_file = d && prepared == 0 && !place.keep_existing;
  int corrected = 0;
  uint64_t size = 0;
  int r = decode_from_archive(f, blob_offset, rec, to_file ? static_cast<ByteSink&>(staged) : nothing, &corrected,
                              &size);
  if (r < 0) return -1;
  if (r == 2) report(MSG_CANNOT_WRITE, place.target.c_str(), std::strerror(errno));
  if (r != 0) return r;
  if (!d) {
    say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  if (prepared != 0) return prepared;
  if (place.keep_existing) confirm_overwrite_at(place.dir.get(), place.name.c_str(), place.target.c_str(), overwrite);
  return place_file(place, rec, corrected, overwrite);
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

struct DecodedEntry {
  EntryRecord rec;
  std::vector<uint8_t> data;
  int corrected = 0;
  int rc = 0;
  std::string messages;  // reported while decoding on a worker
};

DecodedEntry decode_entry(EntryRecord&& rec, std::unique_ptr<uint8_t[]> blob, bool capture) {
  DecodedEntry d;
  d.rec = std::move(rec);
  if (d.rec.is_directory()) return d;
  const EntryRecord& r = d.rec;
  std::optional<ReportCapture> cap;
  if (capture) cap.emplace();
  d.rc = decode_entry_blob(blob.get(), r.stored_size, r.level, r.has_bch(), r.code_id(), r.digest.data(),
                           r.payload_size, r.crc16, d.data, &d.corrected, r.original_size);
  if (cap) d.messages = cap->take();
  return d;
}

// The lines, messages and file of one decoded entry; the status it adds.
int finish_entry(DecodedEntry& d, DestinationDir& destination, bool extract, OverwriteMode overwrite) {
  const EntryRecord& rec = d.rec;
  if (rec.is_directory()) {
    int added = 0;
    if (extract) {
      std::string rel = strip_slashes(rec.path);
      if (open_entry_dir(destination, rel, rec.path, destination.path() + "/" + rec.path, MSG_CANNOT_MKDIR,
                         MSG_BLOCKED_BY_LINK, &added))
        destination.note_entry(rel, rec.mode, rec.mtime);
    }
    say(LINE_DIR, shown_name(rec.path).c_str());
    return added;
  }
  if (!d.messages.empty()) std::fputs(d.messages.c_str(), err_stream());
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

}  // namespace

int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter) {
  IgnoreFileSizeSignal no_xfsz;  // an exceeded size limit fails the write instead
  std::optional<KeepRemovalHandlers> handlers;  // one change of handlers for all the files written
  if (extract) handlers.emplace();
  File f;
  uint32_t count = 0;
  uint64_t archive_size = 0;
  int status = open_archive(archive, f, &count, &archive_size);
  if (status != 0) return status;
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
  using Group = std::vector<std::pair<EntryRecord, std::unique_ptr<uint8_t[]>>>;
  OrderedJobs<std::vector<DecodedEntry>> jobs(pool);
  std::deque<std::pair<uint64_t, uint64_t>> weights;  // held bytes, archive offset after the group
  Progress progress(archive_size);
  uint64_t in_flight = 0;
  int result = 0;
  auto finish_one = [&] {
    std::vector<DecodedEntry> done = jobs.next();
    in_flight -= weights.front().first;
    progress.set_done(weights.front().second);
    weights.pop_front();
    for (DecodedEntry& d : done) result = std::max(result, finish_entry(d, destination, extract, overwrite));
  };
  auto group = std::make_shared<Group>();
  uint64_t group_weight = 0;
  auto submit_group = [&] {
    if (group->empty()) return;
    std::shared_ptr<Group> g = std::move(group);
    group = std::make_shared<Group>();
    jobs.submit([g, capture] {
      std::vector<DecodedEntry> out;
      out.reserve(g->size());
      for (auto& [rec, blob] : *g) {
        out.push_back(decode_entry(std::move(rec), std::move(blob), capture));
        blob.reset();
      }
      return out;
    });
    const int64_t after = file_tell(f.get());
    weights.emplace_back(group_weight, after > 0 ? static_cast<uint64_t>(after) : 0);
    in_flight += group_weight;
    group_weight = 0;
  };
  auto finish_all = [&] {
    submit_group();
    while (jobs.pending() > 0) finish_one();
  };

  uint64_t selected = 0;
  EntryIterator it(f.get(), archive_size, WalkMode::STRICT);
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      // A path length turned to 0 by one flipped bit reads as the end marker:
      // the entries after it would vanish without a word.  The marker must be
      // the last two bytes of the file.
      if (!step.marker_is_last) {
        finish_all();
        report(MSG_TRAILING_BYTES, archive);
        result = 3;
      }
      break;
    }
    if (step.kind != StepKind::ENTRY) {
      finish_all();
      report(MSG_BAD_HEADER);
      result = 3;
      break;
    }
    const EntryRecord& rec = step.rec;
    if (!step.blob_fits) {
      finish_all();
      report(MSG_CLAIMS_MORE, rec.path.c_str());
      result = 3;
      break;
    }
    // A dropped entry's blob is passed over by the next step.
    if (!selectors_match(rec.path.c_str(), selectors) || !date_filter_matches(filter, rec.mtime)) continue;
    ++selected;

    if (!rec.is_directory() && (rec.stored_size > STREAM_ABOVE || rec.original_size > STREAM_ABOVE)) {
      finish_all();  // the entries before it come out first
      int r = stream_file_entry(f.get(), step.blob_offset, rec, extract ? &destination : nullptr, overwrite);
      if (r < 0) {
        result = 3;
        break;
      }
      result = std::max(result, r);
      continue;
    }

    // What this entry holds while it waits: its blob and (at most) its data.
    const uint64_t weight = rec.stored_size + (rec.is_directory() ? 0 : std::min(rec.original_size, max_bytes));
    if (group_weight > 0 && group_weight + weight > GROUP_BYTES) submit_group();
    while (jobs.pending() >= max_jobs || (in_flight > 0 && in_flight + group_weight + weight > max_bytes))
      finish_one();

    // The size was checked against the file above, so this allocation is
    // backed by bytes that really are there.
    auto blob = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(rec.stored_size, 1)));
    if (read_bytes(f.get(), blob.get(), rec.stored_size) != rec.stored_size) {
      finish_all();
      report(MSG_TRUNCATED_DATA, rec.path.c_str());
      result = 3;
      break;
    }
    group->emplace_back(rec, std::move(blob));
    group_weight += weight;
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
