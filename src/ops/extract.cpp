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
#include <memory>
#include <utility>

#include "common/diag.h"
#include "common/dirs.h"
#include "common/file.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "format/format_messages.h"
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

// Writes one verified file below the destination.  Returns the status it
// adds (0 or 2).
int extract_file(DestinationDir& d, const EntryRecord& rec, const std::vector<uint8_t>& data, int corrected,
                 OverwriteMode overwrite) {
  const std::string target = d.path() + "/" + rec.path;
  const std::string rel_dir = rec.path.find('/') == std::string::npos ? std::string() : parent_dir(rec.path);
  const std::string name = last_component(rec.path);
  int status = 0;
  Fd dir = open_entry_dir(d, rel_dir, rec.path, parent_dir(target), MSG_CANNOT_CREATE, MSG_BLOCKED_BY_LINK, &status);
  if (!dir) {
    if (status == 0) report(MSG_CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return 2;
  }
  bool exists = false;
  if (int r = check_target_at(dir.get(), name.c_str(), &exists)) {
    if (r == -2)
      report(MSG_NOT_REGULAR_TARGET, target.c_str());
    else
      report(MSG_CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return 2;
  }
  if (exists && overwrite == OverwriteMode::no_clobber) {
    confirm_overwrite_at(dir.get(), name.c_str(), target.c_str(), overwrite);
    say(LINE_SKIPPED, shown_name(rec.path).c_str());
    return 0;
  }
  // Written beside the target; it takes the target's place (a symbolic link
  // there is replaced, never written through) only when complete and allowed.
  StagedFile staged;
  if (staged.open_at(dir.get(), name) != 0 || write_all(staged.file(), data.data(), data.size()) != 0) {
    report(MSG_CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return 2;
  }
  if (exists && confirm_overwrite_at(dir.get(), name.c_str(), target.c_str(), overwrite) == 0) {
    say(LINE_SKIPPED, shown_name(rec.path).c_str());
    return 0;
  }
  FileMetadata meta;
  meta.mode = rec.mode != 0 ? rec.mode & 0xfff : DEFAULT_FILE_MODE;
  meta.set_mtime = true;
  meta.mtime = rec.mtime;
  if (staged.commit(meta) != 0) {
    report(MSG_CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return 2;
  }
  say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
  return 0;
}

}  // namespace

int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter) {
  IgnoreFileSizeSignal no_xfsz;  // an exceeded size limit fails the write instead
  File f;
  uint32_t count = 0;
  uint64_t archive_size = 0;
  int status = open_archive(archive, f, &count, &archive_size);
  if (status != 0) return status;
  DestinationDir destination(dest ? dest : ".");

  int result = 0;
  uint64_t selected = 0;
  EntryIterator it(f.get(), archive_size, WalkMode::STRICT);
  for (;;) {
    const EntryStep& step = it.next();
    if (step.kind == StepKind::END) {
      // A path length turned to 0 by one flipped bit reads as the end marker:
      // the entries after it would vanish without a word.  The marker must be
      // the last two bytes of the file.
      if (!step.marker_is_last) {
        report(MSG_TRAILING_BYTES, archive);
        result = 3;
      }
      break;
    }
    if (step.kind != StepKind::ENTRY) {
      report(MSG_BAD_HEADER);
      result = 3;
      break;
    }
    const EntryRecord& rec = step.rec;
    if (!step.blob_fits) {
      report(MSG_CLAIMS_MORE, rec.path.c_str());
      result = 3;
      break;
    }
    // A dropped entry's blob is passed over by the next step.
    if (!selectors_match(rec.path.c_str(), selectors) || !date_filter_matches(filter, rec.mtime)) continue;
    ++selected;

    // The size was checked against the file above, so this allocation is
    // backed by bytes that really are there.
    auto blob = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(rec.stored_size, 1)));
    if (read_bytes(f.get(), blob.get(), rec.stored_size) != rec.stored_size) {
      report(MSG_TRUNCATED_DATA, rec.path.c_str());
      result = 3;
      break;
    }

    if (rec.is_directory()) {
      if (extract) {
        int added = 0;
        std::string rel = strip_slashes(rec.path);
        if (open_entry_dir(destination, rel, rec.path, destination.path() + "/" + rec.path, MSG_CANNOT_MKDIR,
                           MSG_BLOCKED_BY_LINK, &added))
          destination.note_entry(rel, rec.mode, rec.mtime);
        result = std::max(result, added);
      }
      say(LINE_DIR, shown_name(rec.path).c_str());
      continue;
    }

    std::vector<uint8_t> data;
    int corrected = 0;
    int rc = decode_entry_blob(blob.get(), rec.stored_size, rec.level, rec.has_bch(), rec.code_id(), rec.digest.data(),
                               rec.payload_size, rec.crc16, data, &corrected, rec.original_size);
    blob.reset();
    if (rc != 0) {
      report(MSG_CORRUPT, rec.path.c_str());
      result = 3;
      continue;
    }
    if (data.size() != rec.original_size) {
      report(MSG_SIZE_MISMATCH, rec.path.c_str());
      result = 3;
      continue;
    }
    if (!extract) {
      say(LINE_OK, shown_name(rec.path).c_str(), corrected ? SUFFIX_CORRECTED : "");
      continue;
    }
    result = std::max(result, extract_file(destination, rec, data, corrected, overwrite));
  }
  if (extract) destination.finish();

  if (selected == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) say("%s\n", msg);
  }
  return result;
}

}  // namespace ozarn
