// The repair driver: validates the whole archive first (nothing is written
// for an archive that fails), then reads it entry by entry, hands each file
// entry's blob to the recovery engine and writes what verified below the
// output directory.  The archive itself is only read.
#include "repair/repair.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bch/catalogue.h"
#include "blob/file_stream.h"
#include "common/clock.h"
#include "common/diag.h"
#include "common/dirs.h"
#include "common/file.h"
#include "common/place.h"
#include "common/progress.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
#include "pipeline/entry_decode.h"
#include "platform/fs.h"
#include "repair/header_salvage.h"
#include "repair/legacy.h"
#include "repair/lost_found.h"
#include "repair/messages.h"
#include "repair/recover.h"
#include "repair/targets.h"

namespace ozarn {

namespace {

using namespace repair_msg;

struct Totals {
  int32_t recovered = 0;
  int32_t per_level[4] = {};
  int32_t failed = 0;
  int32_t directories = 0;
};

// A report line (with its detail) reaches a pipe or a file as it is
// printed: a long repair shows how far it got, also when it is stopped.
void line_done() { std::fflush(out_stream()); }

void print_detail(const RepairStats& st) {
  for (int i = 0; i < 4; ++i)
    say(LEVEL_DETAIL, i, st.level_seconds[i], static_cast<long>(st.trials[i]), static_cast<long>(st.split[i]),
        static_cast<long>(st.codewords[i]), (i == 1 && st.gpu_used) ? GPU_SUFFIX : "");
  say(BLOCKS_DETAIL, static_cast<long>(st.failed_blocks), static_cast<long>(st.blocks),
      st.partial ? PARTIAL_SUFFIX : "");
}

RecoverEntry recover_entry_of(const EntryRecord& rec) {
  RecoverEntry e;
  static_cast<EntryBlobInfo&>(e) = blob_info_of(rec);
  return e;
}

// Entries whose blob or data is above this size are first decoded in
// pieces straight from the archive into the staged target; when that
// standard decoding fails, the searches read the blob from the archive too
// and unpack into a staged target of their own.
constexpr uint64_t STREAM_ABOVE = uint64_t{4} << 20;

constexpr size_t COPY_CHUNK = size_t{1} << 20;

// Whether the size bytes of a blob from offset on can all be read, read in
// pieces (a blob that is not kept).
bool blob_readable(const ArchiveInput& in, uint64_t offset, uint64_t size) {
  InputRangeSource src(in, offset, size);
  std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<uint64_t>(size, 1, COPY_CHUNK)));
  for (uint64_t o = 0; o < size;) {
    const int64_t got = src.read_at(o, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - o)));
    if (got <= 0) return false;
    o += static_cast<uint64_t>(got);
  }
  return true;
}

// The level-0 recovery of a large entry without holding it: every codeword
// decoded, the CRC-16 and the SHA-256 checked, the data put in place.  true
// when the entry is recovered and written (st filled as the engine fills it
// for a recovery at level 0); false when the searches must take over (the
// staged file is gone; after a read error (*read_failed) the whole read
// that follows reports it).
bool recover_streamed(const ArchiveInput& in, uint64_t blob_offset, const EntryRecord& rec, int dir, const std::string& name,
                      RepairStats& st, bool* read_failed) {
  *read_failed = false;
  const double t0 = monotonic_seconds();
  bool exists = false;
  if (check_target_at(dir, name.c_str(), &exists) != 0) return false;
  StagedFile staged;
  if (staged.open_at(dir, name) != 0) return false;
  StreamSink sink(staged.file(), true);  // zero blocks become holes
  InputRangeSource blob(in, blob_offset, rec.stored_size);
  ProgressSource src(blob, rec.stored_size);  // archive bytes, the unit of the progress line
  int corrected = 0;
  uint64_t size = 0;
  const StreamDecodeStatus r = decode_entry_standard(src, blob_info_of(rec), sink, &corrected, &size);
  const double t1 = monotonic_seconds();
  if (r == StreamDecodeStatus::read_failed) {
    *read_failed = true;
    return false;
  }
  if (r != StreamDecodeStatus::ok || size != rec.original_size || sink.settle_size() != 0) return false;
  if (staged.commit(target_metadata(rec)) != 0) return false;
  if (rec.has_bch()) {
    const BchCode* code = bch_code_by_id(rec.code_id());
    const uint64_t blocks = code ? bch_codeword_count(rec.payload_size, *code) : 0;
    st.blocks = blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
  }
  st.level = 0;
  st.candidates = 1;
  st.bch_corrected = corrected;
  std::strncpy(st.stage, STAGE_OK, sizeof st.stage - 1);
  st.level_seconds[0] = t1 - t0;
  st.total_seconds = monotonic_seconds() - t0;
  return true;
}

}  // namespace

namespace {

// Structural events of the walk, reported on the error stream with their
// offsets and counted for the summary.
struct Structure {
  const char* archive;
  int32_t repairs = 0;
  bool damaged = false;  // something was skipped or left uncorrected

  void skipped(const EntryStep& s) {
    if (s.skipped_from == NO_OFFSET) return;
    report(BYTES_SKIPPED, archive, static_cast<unsigned long long>(s.skipped_from),
           static_cast<unsigned long long>(s.skipped_to));
    ++repairs;
    damaged = true;
  }
  void corrected(const EntryStep& s) {
    if (s.corrected_bits == 0) return;
    report(HEADER_CORRECTED, archive, static_cast<unsigned long long>(s.offset), s.corrected_bits);
    ++repairs;
  }
};

// Up to four bytes that differ from the magic in at most two bits.
bool near_magic(const char* m, const char* magic) {
  int d = 0;
  for (int i = 0; i < 4; ++i) d += std::popcount(static_cast<unsigned>(static_cast<uint8_t>(m[i] ^ magic[i])));
  return d <= 2;
}

// An archive header lost beyond correction leaves the entries after it: the
// walk goes on when the salvage walk from the first entry position takes an
// entry (its scan keeps out headers of archives stored inside entries).  A
// file that is no archive at all holds none.
bool entries_follow(const ArchiveInput& in, uint64_t size) {
  EntryIterator probe(in, size, WalkMode::SALVAGE, current_header_layout(), ARCHIVE_HEADER_SIZE);
  return probe.next().kind == StepKind::ENTRY;
}

}  // namespace

int repair_archive(const char* program_name, const char* archive_path, const char* output_dir, int max_level_arg,
                   double time_budget_arg, const char* entry_filter, bool verbose, double total_budget,
                   const ArchiveInput* input) {
  if (program_name) set_program_name(program_name);
  IgnoreFileSizeSignal no_xfsz;  // an exceeded size limit fails the write instead
  // Anything but a regular file is refused before a read could block (a
  // FIFO) or never end (a device); a directory reads as empty.
  std::unique_ptr<FileInput> opened;
  if (!input) {
    bool not_regular = false;
    opened = FileInput::open(archive_path, &not_regular);
    if (!opened) {
      if (not_regular && errno == EISDIR) {
        report(TOO_SHORT, archive_path);
        return 3;
      }
      if (not_regular)
        report(MSG_NOT_REGULAR_ARCHIVE, archive_path);
      else
        report(CANNOT_OPEN, archive_path, std::strerror(errno));
      return 2;
    }
  }
  const ArchiveInput& in = input ? *input : *opened;
  char magic[4];
  if (!in.read_exact(0, magic, 4)) {
    report(TOO_SHORT, archive_path);
    return 3;
  }
  const uint64_t size = in.size();
  bool legacy = false;
  bool header_lost = false;  // salvaged from the first entry position on
  if (std::memcmp(magic, LEGACY_MAGIC, 4) == 0) {
    legacy = true;
  } else if (std::memcmp(magic, ARCHIVE_MAGIC, 4) != 0 && !near_magic(magic, ARCHIVE_MAGIC)) {
    // A damaged magic near enough is looked at by the salvage below.
    report(NOT_AN_ARCHIVE, archive_path);
    if (!entries_follow(in, size)) return 3;
    header_lost = true;
  }

  // Validate the whole archive before anything is written.  A current
  // archive that fails is salvaged; a legacy one only when one- or two-bit
  // header corrections make it whole.
  Structure structure{archive_path};
  WalkMode mode = WalkMode::STRICT;
  if (header_lost) {
    mode = WalkMode::SALVAGE;
    ++structure.repairs;
    structure.damaged = true;
  } else {
    EntryList list;
    uint8_t version = 0;
    uint32_t count = 0;
    uint64_t list_size = 0, end = 0;
    int r = legacy ? open_legacy_archive(archive_path, &version, &count, &list_size, list, &end)
                   : read_entry_list(in, archive_path, &version, &count, list, &end);
    if (r != 0) {
      if (legacy) {
        // The legacy archive header carries no check value: it must be right.
        File lf = open_file(archive_path, "rb");
        if (!lf || read_legacy_archive_header(lf.get(), nullptr, nullptr) != 0) return 3;
        EntryIterator probe(in, size, WalkMode::CORRECT, legacy_header_layout(), LEGACY_ARCHIVE_HEADER_SIZE);
        for (;;) {
          const EntryStep& s = probe.next();
          if (s.kind == StepKind::ENTRY && s.blob_fits && !s.path_unsafe) continue;
          if (s.kind != StepKind::END || !s.marker_is_last) return 3;
          break;
        }
        mode = WalkMode::CORRECT;
      } else {
        int h = salvage_archive_header(in, size);
        // An exact magic with another version byte is an archive of another
        // version, refused; a damaged magic beside it is a lost header.
        if (h < 0 && (std::memcmp(magic, ARCHIVE_MAGIC, 4) == 0 || !entries_follow(in, size))) return 3;
        if (h < 0) {
          ++structure.repairs;
          structure.damaged = true;
        }
        if (h > 0) {
          report(ARCHIVE_HEADER_CORRECTED, archive_path);
          ++structure.repairs;
        }
        mode = WalkMode::SALVAGE;
      }
    }
  }

  DestinationDir out(output_dir ? output_dir : ".");
  if (out.fd() < 0) {
    report(CANNOT_CREATE_OUTPUT, output_dir, std::strerror(errno));
    return 2;
  }

  Totals tot;
  int result = 0;
  const double start = monotonic_seconds();
  const bool salvage = mode == WalkMode::SALVAGE;
  const HeaderLayout& layout = legacy ? legacy_header_layout() : current_header_layout();
  // Files whose stored path cannot be trusted go to a directory that no
  // path of the archive and nothing in the output directory has the name of.
  const ArchivePaths paths = survey_paths(in, size, mode, layout, ARCHIVE_HEADER_SIZE);
  LostAndFound lost(paths.top_level);
  EntryIterator it(in, size, mode, layout, ARCHIVE_HEADER_SIZE);
  // A writer of the current format stores each path once.
  if (!legacy) it.track_paths();
  auto progress = std::make_unique<Progress>(size);  // erased before the summary
  for (;;) {
    const EntryStep& step = it.next();
    progress->set_done(step.offset);
    structure.skipped(step);
    if (step.kind == StepKind::END) {
      if (step.marker_missing) {
        report(MARKER_MISSING, archive_path, static_cast<unsigned long long>(step.offset));
        ++structure.repairs;
        structure.damaged = true;
      }
      break;
    }
    if (step.kind != StepKind::ENTRY) {
      report(CORRUPT_ENTRY_HEADER);
      result = 3;
      break;
    }
    structure.corrected(step);
    const EntryRecord& rec = step.rec;
    // The searches of this entry get what is left of the run's budget.
    int max_level = max_level_arg;
    double time_budget = time_budget_arg;
    if (total_budget > 0) {
      const double left = total_budget - (monotonic_seconds() - start);
      if (left > 0)
        time_budget = std::min(time_budget, left);
      else
        max_level = 0;
    }
    const int rs_level = legacy ? step.aux : 0;
    // A path broken by damage, one that another entry keeps (a writer
    // stores each path once: of two, the entry on the archive's own chain of
    // headers keeps it, else the first) and one inside the lost-and-found
    // directory are not written at their stored path.
    const auto owner = legacy ? paths.owner.end() : paths.owner.find(rec.path);
    const bool displaced = owner != paths.owner.end() ? owner->second != step.offset : step.duplicate_path;
    const bool lost_path = step.path_unsafe || displaced || lost.claims(rec.path);
    lost.note(rec.path);

    // A large entry recovered by the standard decoding is streamed into
    // place; when that fails the searches read its blob from the archive.
    // Smaller entries go through the engine with their blob in memory.
    RepairStats st;
    StagedTarget staged;
    bool streamed = false;
    const bool large = !legacy && step.blob_fits && !rec.is_directory() && !lost_path &&
                       (rec.stored_size > STREAM_ABOVE || rec.original_size > STREAM_ABOVE) &&
                       !(entry_filter && rec.path != entry_filter);
    if (large) {
      const std::string rel_dir = rec.path.find('/') == std::string::npos ? std::string() : parent_dir(rec.path);
      int added = 0;
      Fd dir = open_entry_dir(out, rel_dir, rec.path, parent_dir(std::string(output_dir) + "/" + rec.path),
                              CANNOT_CREATE_PARENT, BLOCKED_BY_LINK, &added);
      bool read_failed = false;
      if (dir) streamed = recover_streamed(in, step.blob_offset, rec, dir.get(), last_component(rec.path), st,
                                           &read_failed);
      if (!streamed && dir) stage_target(dir.get(), last_component(rec.path), staged);
    }
    if (streamed) {
      say(RECOVERED_LINE, shown_name(rec.path).c_str(), st.level, st.total_seconds, st.level_seconds[0],
          st.level_seconds[1], st.level_seconds[2], st.level_seconds[3], static_cast<long>(st.candidates),
          static_cast<long>(st.crc_rejects), static_cast<long>(st.sha_rejects), st.bch_corrected, "");
      if (verbose) print_detail(st);
      line_done();
      ++tot.recovered;
      ++tot.per_level[0];
      continue;
    }

    // A blob that cannot be read ends the walk, unless salvaging; true to end it.
    auto truncated = [&] {
      report(TRUNCATED_DATA, rec.path.c_str());
      result = 3;
      if (!salvage) return true;
      ++tot.failed;
      it.reject();
      return false;
    };
    std::string name = rec.path;
    std::vector<uint8_t> data;
    File spool;  // the recovered bytes of a legacy entry too large to hold
    uint64_t recovered_size = 0;
    int rc = -1;
    if (large) {
      NullSink nowhere;
      std::unique_ptr<StreamSink> file_sink;
      // Zero blocks become holes, as on the standard decoding's way.
      if (staged.target.file()) file_sink = std::make_unique<StreamSink>(staged.target.file(), true);
      RecoverOutput output;
      output.sink = file_sink ? static_cast<ByteSink*>(file_sink.get()) : &nowhere;
      InputRangeSource blob(in, step.blob_offset, rec.stored_size);
      rc = recover_entry_stream(blob, rec.stored_size, recover_entry_of(rec), max_level, time_budget, output, &st);
      if (output.read_failed) {
        if (truncated()) break;
        continue;
      }
      recovered_size = output.size;
      if (output.write_failed) staged.write_errno = output.write_errno;
      if (rc == 0 && file_sink && !output.write_failed && file_sink->settle_size() != 0) staged.write_errno = errno;
    } else {
      // A blob of this size is not held: a legacy entry's is read from the
      // archive by the engine, whose output goes to a spool; one that is
      // passed over is only read through.
      const bool big = step.blob_fits && !rec.is_directory() &&
                       (rec.stored_size > STREAM_ABOVE || rec.original_size > STREAM_ABOVE);
      const bool skipped = entry_filter && rec.path != entry_filter;
      // The stored size comes from the file: never allocate more than it holds.
      std::vector<uint8_t> blob;
      bool readable = step.blob_fits;
      if (big && skipped) {
        readable = blob_readable(in, step.blob_offset, rec.stored_size);
      } else if (step.blob_fits && !big) {
        blob.resize(rec.stored_size ? rec.stored_size : 1);
        if (!in.read_exact(step.blob_offset, blob.data(), rec.stored_size)) readable = false;
      }
      if (!readable) {
        if (truncated()) break;
        continue;
      }
      if (skipped) continue;

      // A path broken by damage is never joined to the output directory.
      if (lost_path) {
        structure.damaged = true;
        ++structure.repairs;
        const auto offset = static_cast<unsigned long long>(step.offset);
        if (rec.is_directory()) {
          if (step.path_unsafe)
            report(DAMAGED_DIRECTORY_PATH, archive_path, offset);
          else
            report(DUPLICATE_DIRECTORY_PATH, archive_path, offset, rec.path.c_str());
          continue;
        }
        name = lost.name_for(out.fd(), step.offset);
        if (step.path_unsafe)
          report(DAMAGED_PATH, archive_path, offset, name.c_str());
        else if (step.duplicate_path)
          report(DUPLICATE_PATH, archive_path, offset, rec.path.c_str(), name.c_str());
        else
          report(DISPLACED_PATH, archive_path, offset, rec.path.c_str(), name.c_str());
      }

      if (rec.is_directory()) {
        std::string rel = rec.path;
        while (!rel.empty() && rel.back() == '/') rel.pop_back();
        int added = 0;
        if (open_entry_dir(out, rel, rec.path, std::string(output_dir) + "/" + name, CANNOT_CREATE_DIRECTORY,
                           BLOCKED_BY_LINK, &added))
          out.note_entry(rel, rec.mode, rec.mtime);
        result = std::max(result, added);
        ++tot.directories;
        continue;
      }

      if (big) {
        RecoverEntry entry = recover_entry_of(rec);
        entry.blob_size = 0;
        entry.rs_level = rs_level;
        InputRangeSource source(in, step.blob_offset, rec.stored_size);
        spool = open_spool();
        std::unique_ptr<StreamSink> spool_sink;
        if (spool) spool_sink = std::make_unique<StreamSink>(spool.get());
        MemorySink memory;
        RecoverOutput output;
        output.sink = spool_sink ? static_cast<ByteSink*>(spool_sink.get()) : &memory;
        rc = recover_entry_stream(source, rec.stored_size, entry, max_level, time_budget, output, &st);
        // Buffered writes may only fail at the flush.
        if (rc == 0 && spool && (output.write_failed || std::fflush(spool.get()) != 0)) {
          // The spool filled up or failed: the bytes in memory after all.
          spool.reset();
          output = RecoverOutput{};
          output.sink = &memory;
          rc = recover_entry_stream(source, rec.stored_size, entry, max_level, time_budget, output, &st);
        }
        if (output.read_failed) {
          if (truncated()) break;
          continue;
        }
        recovered_size = spool ? output.size : memory.bytes.size();
        if (!spool) data = std::move(memory.bytes);
      } else {
        rc = recover_entry(blob.data(), rec.stored_size, rec.level, rec.has_bch(), rec.code_id(), rs_level,
                           rec.digest.data(), rec.payload_size, rec.crc16, max_level, time_budget, &data, &st,
                           rec.original_size);
        recovered_size = data.size();
      }
    }
    if (rc != 0) {
      say(FAILED_LINE, shown_name(name).c_str(), st.stage, st.total_seconds, static_cast<long>(st.candidates),
          static_cast<long>(st.crc_rejects), static_cast<long>(st.sha_rejects));
      if (verbose) print_detail(st);
      line_done();
      ++tot.failed;
      result = 3;
      it.reject();
      continue;
    }
    if (recovered_size != rec.original_size) {
      report(SIZE_MISMATCH, name.c_str(), static_cast<size_t>(recovered_size),
             static_cast<unsigned long long>(rec.original_size));
      ++tot.failed;
      result = 3;
      it.reject();
      continue;
    }

    const std::string target = std::string(output_dir) + "/" + name;
    const std::string rel_dir = name.find('/') == std::string::npos ? std::string() : parent_dir(name);
    int added = 0;
    Fd dir = open_entry_dir(out, rel_dir, name, parent_dir(target), CANNOT_CREATE_PARENT, BLOCKED_BY_LINK, &added);
    int w = -1;
    if (dir)
      w = large   ? place_staged(dir.get(), last_component(name), rec, staged)
          : spool ? write_target_from(dir.get(), last_component(name), rec, spool.get(), recovered_size)
                  : write_target(dir.get(), last_component(name), rec, data);
    if (w != 0) {
      if (w == -2)
        report(NOT_REGULAR_TARGET, target.c_str());
      else if (added == 0)
        report(CANNOT_WRITE, target.c_str(), std::strerror(errno));
      if (result < 2) result = 2;
      continue;
    }

    char suffix[48] = "";
    if (st.rs_corrected > 0) std::snprintf(suffix, sizeof suffix, RS_SUFFIX, st.rs_corrected);
    say(RECOVERED_LINE, shown_name(name).c_str(), st.level, st.total_seconds, st.level_seconds[0], st.level_seconds[1],
        st.level_seconds[2], st.level_seconds[3], static_cast<long>(st.candidates), static_cast<long>(st.crc_rejects),
        static_cast<long>(st.sha_rejects), st.bch_corrected, suffix);
    if (verbose) print_detail(st);
    line_done();
    ++tot.recovered;
    if (st.level >= 0 && st.level <= 3) ++tot.per_level[st.level];
  }
  progress.reset();
  if (structure.damaged) result = 3;

  out.finish();
  const double total = monotonic_seconds() - start;
  if (structure.repairs == 0)
    say(SUMMARY_LINE, static_cast<long>(tot.recovered), static_cast<long>(tot.per_level[0]),
        static_cast<long>(tot.per_level[1]), static_cast<long>(tot.per_level[2]), static_cast<long>(tot.per_level[3]),
        static_cast<long>(tot.failed), static_cast<long>(tot.directories), total);
  else
    say(SUMMARY_LINE_STRUCTURAL, static_cast<long>(tot.recovered), static_cast<long>(tot.per_level[0]),
        static_cast<long>(tot.per_level[1]), static_cast<long>(tot.per_level[2]), static_cast<long>(tot.per_level[3]),
        static_cast<long>(tot.failed), static_cast<long>(tot.directories), static_cast<long>(structure.repairs),
        total);
  return result;
}

}  // namespace ozarn
