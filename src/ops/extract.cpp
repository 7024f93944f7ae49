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

#include "common/diag.h"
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

constexpr const char* LINE_DIR = "  %s (dir)\n";
constexpr const char* LINE_OK = "  %s OK%s\n";
constexpr const char* LINE_SKIPPED = "  %s skipped\n";
constexpr const char* SUFFIX_CORRECTED = " (BCH corrected bit errors)";

constexpr uint32_t DEFAULT_FILE_MODE = 0644;
constexpr size_t WRITE_CHUNK = size_t{1} << 30;

// mkdir that accepts a directory already there (also through a symlink the
// user put in place); anything else existing under that name is an error.
int make_one_dir(const char* path) {
  if (mkdir(path, 0777) == 0) return 0;
  if (errno != EEXIST) return -1;
  struct stat st;
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  errno = ENOTDIR;
  return -1;
}

// 0, or -1 with errno from the open, a short write or the close.
int write_target(const char* target, const uint8_t* data, size_t size, uint32_t perm) {
  int fd = open_target(target, 0600);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, std::min(size - done, WRITE_CHUNK));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = n < 0 ? errno : ENOSPC;
      close(fd);
      errno = saved;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  (void)fchmod(fd, static_cast<mode_t>(perm & 0xfff));
  return close(fd) == 0 ? 0 : -1;
}

// Writes one verified file below dest.  Returns the status it adds (0 or 2).
int extract_file(const std::string& dest, const EntryRecord& rec, const std::vector<uint8_t>& data, int corrected,
                 OverwriteMode overwrite) {
  std::string target = dest + "/" + rec.path;
  std::string dir = parent_dir(target);
  if (make_dirs(dir) != 0) report(MSG_CANNOT_CREATE, dir.c_str(), std::strerror(errno));
  if (confirm_overwrite(target.c_str(), overwrite) == 0) {
    say(LINE_SKIPPED, rec.path.c_str());
    return 0;
  }
  uint32_t perm = rec.mode != 0 ? rec.mode : DEFAULT_FILE_MODE;
  if (write_target(target.c_str(), data.data(), data.size(), perm) != 0) {
    report(MSG_CANNOT_WRITE, target.c_str(), std::strerror(errno));
    return 2;
  }
  say(LINE_OK, rec.path.c_str(), corrected ? SUFFIX_CORRECTED : "");
  return 0;
}

}  // namespace

// Opens target for writing, truncating it.  The last component is never
// followed: a symbolic link found there (the archive never makes one, but
// the destination may hold one) is replaced by the new file instead of
// having its target overwritten or, when it dangles, created outside the
// destination.  Returns the descriptor or -1 with errno.
int open_target(const char* target, unsigned create_mode) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(target, flags, static_cast<mode_t>(create_mode));
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat st;
  if (lstat(target, &st) != 0 || !S_ISLNK(st.st_mode)) return -1;
  if (unlink(target) != 0) return -1;
  return open(target, flags | O_EXCL, static_cast<mode_t>(create_mode));
}

int make_dirs(const std::string& path) {
  // Most files land in a directory that is already there: one stat then
  // gives the same answer as trying every prefix.
  struct stat st;
  if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  int result = 0, failure = 0;
  std::string prefix;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    prefix.assign(path, 0, i);
    if (make_one_dir(prefix.c_str()) != 0) {
      result = -1;
      failure = errno;
    }
  }
  if (!path.empty() && make_one_dir(path.c_str()) != 0) {
    result = -1;
    failure = errno;
  }
  if (result != 0) errno = failure;
  return result;
}

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter) {
  File f;
  uint32_t count = 0;
  uint64_t archive_size = 0;
  int status = open_archive(archive, f, &count, &archive_size);
  if (status != 0) return status;
  const std::string dest_dir = dest ? dest : ".";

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
        std::string dir = dest_dir + "/" + rec.path;
        if (make_dirs(dir) != 0) report(MSG_CANNOT_MKDIR, dir.c_str(), std::strerror(errno));
      }
      say(LINE_DIR, rec.path.c_str());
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
      say(LINE_OK, rec.path.c_str(), corrected ? SUFFIX_CORRECTED : "");
      continue;
    }
    result = std::max(result, extract_file(dest_dir, rec, data, corrected, overwrite));
  }

  if (selected == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) say("%s\n", msg);
  }
  return result;
}

}  // namespace ozarn
