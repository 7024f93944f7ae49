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

#include "common/diag.h"
#include "common/file.h"
#include "common/worker_pool.h"
#include "common/workers.h"
#include "format/container.h"
#include "format/format_messages.h"
#include "ops/list.h"
#include "pipeline/entry_decode.h"

namespace ozarn {

namespace {

constexpr const char* MSG_BAD_HEADER = "%s: truncated or corrupt entry header\n";
constexpr const char* MSG_CLAIMS_MORE = "%s: entry %s claims more data than the file holds\n";
constexpr const char* MSG_TRUNCATED = "%s: truncated archive\n";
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

namespace {

// Decoded entries waiting to be reported (and written) in archive order: at
// most this many per worker, and about this much blob and data per worker
// (a larger entry is decoded alone, on all workers).
constexpr size_t JOBS_PER_WORKER = 4;
constexpr uint64_t BYTES_PER_WORKER = 16ull << 20;
constexpr uint64_t MIN_BYTES_IN_FLIGHT = 64ull << 20;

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
int finish_entry(DecodedEntry& d, const std::string& dest_dir, bool extract, OverwriteMode overwrite) {
  const EntryRecord& rec = d.rec;
  if (rec.is_directory()) {
    if (extract) {
      std::string dir = dest_dir + "/" + rec.path;
      if (make_dirs(dir) != 0) report(MSG_CANNOT_MKDIR, dir.c_str(), std::strerror(errno));
    }
    say(LINE_DIR, rec.path.c_str());
    return 0;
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
    say(LINE_OK, rec.path.c_str(), d.corrected ? SUFFIX_CORRECTED : "");
    return 0;
  }
  return extract_file(dest_dir, rec, d.data, d.corrected, overwrite);
}

}  // namespace

int extract_or_test(const char* archive, const char* dest, OverwriteMode overwrite, bool extract,
                    const std::vector<std::string>& selectors, const DateFilter* filter) {
  File f;
  uint32_t count = 0;
  uint64_t archive_size = 0;
  int status = open_archive(archive, f, &count, &archive_size);
  if (status != 0) return status;
  const std::string dest_dir = dest ? dest : ".";

  // Entries are read here in order, decoded on the workers, and finished
  // (reported, written) here in the same order: every line, message and
  // file comes out as from one thread.  Whatever this loop reports itself
  // waits until the entries before it are finished.
  WorkerPool& pool = worker_pool();
  const bool capture = pool.threads() > 0;
  const unsigned workers = worker_count();
  const size_t max_jobs = JOBS_PER_WORKER * workers;
  const uint64_t max_bytes = std::max<uint64_t>(MIN_BYTES_IN_FLIGHT, BYTES_PER_WORKER * workers);
  OrderedJobs<DecodedEntry> jobs(pool);
  std::deque<uint64_t> weights;
  uint64_t in_flight = 0;
  int result = 0;
  auto finish_one = [&] {
    DecodedEntry d = jobs.next();
    in_flight -= weights.front();
    weights.pop_front();
    result = std::max(result, finish_entry(d, dest_dir, extract, overwrite));
  };
  auto finish_all = [&] {
    while (jobs.pending() > 0) finish_one();
  };

  uint64_t selected = 0;
  for (;;) {
    EntryRecord rec;
    int r = read_entry_header(f.get(), rec);
    if (r == 1) {
      // A path length turned to 0 by one flipped bit reads as the end marker:
      // the entries after it would vanish without a word.  The marker must be
      // the last two bytes of the file.
      int64_t end = file_tell(f.get());
      if (end < 0 || static_cast<uint64_t>(end) != archive_size) {
        finish_all();
        report(MSG_TRAILING_BYTES, archive);
        result = 3;
      }
      break;
    }
    if (r != 0) {
      finish_all();
      report(MSG_BAD_HEADER);
      result = 3;
      break;
    }
    int64_t pos = file_tell(f.get());
    if (pos < 0 || static_cast<uint64_t>(pos) > archive_size ||
        archive_size - static_cast<uint64_t>(pos) < rec.stored_size) {
      finish_all();
      report(MSG_CLAIMS_MORE, rec.path.c_str());
      result = 3;
      break;
    }
    if (!selectors_match(rec.path.c_str(), selectors) || !date_filter_matches(filter, rec.mtime)) {
      if (file_skip(f.get(), static_cast<int64_t>(rec.stored_size)) != 0) {
        finish_all();
        report(MSG_TRUNCATED);
        result = 3;
        break;
      }
      continue;
    }
    ++selected;

    // What this entry holds while it waits: its blob and (at most) its data.
    const uint64_t weight = rec.stored_size + (rec.is_directory() ? 0 : std::min(rec.original_size, max_bytes));
    while (jobs.pending() >= max_jobs || (in_flight > 0 && in_flight + weight > max_bytes)) finish_one();

    // The size was checked against the file above, so this allocation is
    // backed by bytes that really are there.
    auto blob = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(std::max<uint64_t>(rec.stored_size, 1)));
    if (read_bytes(f.get(), blob.get(), rec.stored_size) != rec.stored_size) {
      finish_all();
      report(MSG_TRUNCATED_DATA, rec.path.c_str());
      result = 3;
      break;
    }
    auto shared_blob = std::make_shared<std::unique_ptr<uint8_t[]>>(std::move(blob));
    auto shared_rec = std::make_shared<EntryRecord>(std::move(rec));
    jobs.submit([shared_rec, shared_blob, capture] {
      return decode_entry(std::move(*shared_rec), std::move(*shared_blob), capture);
    });
    weights.push_back(weight);
    in_flight += weight;
  }
  finish_all();

  if (selected == 0) {
    if (const char* msg = no_match_message(!selectors.empty(), filter)) say("%s\n", msg);
  }
  return result;
}

}  // namespace ozarn
