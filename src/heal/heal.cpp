// --heal in three steps: find what is damaged (the record's block hashes,
// else the archive's own codes), put it right in a working image (the
// record's restored image, or the archive with the codes' patches), and
// write the image beside the archive to replace it once it is proved.
#include "heal/heal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/file.h"
#include "common/place.h"
#include "common/progress.h"
#include "common/signals.h"
#include "format/container.h"
#include "heal/messages.h"
#include "heal/record_check.h"
#include "heal/scan.h"
#include "platform/fs.h"
#include "recovery/record.h"

namespace ozarn {

using namespace heal_msg;

namespace {

constexpr uint64_t COPY_RUN = uint64_t{1} << 20;
constexpr uint64_t KERNEL_RUN = uint64_t{64} << 20;

using ull = unsigned long long;

// A healed archive keeps the modification time of the file it replaces:
// its bytes are those of that time again (and the record, which knows the
// archive file by that time, stays bound to it).
FileMetadata kept_mtime(const FileStamp& seen) {
  FileMetadata meta;
  meta.set_mtime = true;
  meta.mtime = seen.mtime_ns / 1000000000;
  int64_t ns = seen.mtime_ns % 1000000000;
  if (ns < 0) ns += 1000000000, --meta.mtime;
  meta.mtime_nsec = static_cast<uint32_t>(ns);
  return meta;
}

void keep_mtime(int fd, const FileStamp& seen) {
  const FileMetadata meta = kept_mtime(seen);
  (void)os::set_mtime(fd, meta.mtime, meta.mtime_nsec);  // a time the system refuses is left as it is
}

// All of `from` into out_fd with the patches applied: inside the system
// where it can (no copy through this process), the rest by hand, then the
// patches over the copy.  false with errno.
bool copy_with_patches(FILE* from, const std::vector<BytePatch>& patches, int out_fd, uint64_t total,
                       Progress& progress) {
  const int in_fd = os::fileno(from);
  uint64_t done = 0;
  while (done < total) {
    const int64_t c = os::copy_range(in_fd, out_fd, done, static_cast<size_t>(std::min(total - done, KERNEL_RUN)));
    if (c <= 0) break;
    done += static_cast<uint64_t>(c);
    progress.add_done(static_cast<uint64_t>(c));
  }
  std::vector<uint8_t> buf(done < total ? COPY_RUN : 0);
  while (done < total) {
    const uint64_t n = std::min<uint64_t>(buf.size(), total - done);
    if (os::pread(in_fd, buf.data(), n, done) != static_cast<int64_t>(n) ||
        os::pwrite(out_fd, buf.data(), n, done) != static_cast<int64_t>(n))
      return false;
    done += n;
    progress.add_done(n);
  }
  for (const BytePatch& p : patches)
    if (p.offset >= total || os::pwrite(out_fd, &p.value, 1, p.offset) != 1) return false;
  return true;
}

// The healed archive (total bytes, written by fill into a descriptor) in a
// staged file at the archive's place; `check` sees the staged file (its
// stream and its path) before it replaces the archive, which must still be
// as heal first saw it (`seen`: another run may have written it meanwhile).
// Once filled, `release` closes whatever fill read the archive through: a
// file held open cannot be renamed over on Windows.  Should the rename fail
// all the same, the staged file goes and the archive stays as it was.
// 0, 2 (I/O, message printed) or what check returns.
using Fill = std::function<bool(int out_fd, Progress& progress)>;
using Check = std::function<int(FILE* staged, const std::string& staged_path)>;
using Release = std::function<void()>;

int replace_archive(const char* archive, const FileStamp& seen, uint64_t total, const Fill& fill, const Release& release,
                    const Check& check) {
  const std::string target = link_target_path(archive);
  StagedFile staged;
  if (staged.open(target) != 0) {
    report(CANNOT_REPLACE, archive, std::strerror(errno));
    return 2;
  }
  {
    Progress progress(total);
    if (!fill(os::fileno(staged.file()), progress)) {
      report(CANNOT_REPLACE, archive, std::strerror(errno ? errno : EIO));
      return 2;
    }
  }
  release();
  if (int s = check(staged.file(), parent_dir(target) + "/" + staged.temp_name()); s != 0) return s;
  FileStamp now;
  if (!file_stamp(archive, &now) || !(now == seen)) {
    report(CHANGED_WHILE, archive);
    return 2;
  }
  if (staged.commit(kept_mtime(seen)) != 0) {
    report(CANNOT_REPLACE, archive, std::strerror(errno));
    return 2;
  }
  return 0;
}

// replace_archive with the bytes of the file at source, patched.
int replace_from_file(const char* archive, const FileStamp& seen, const char* source,
                      const std::vector<BytePatch>& patches, const Check& check) {
  File in;
  const int64_t size = open_regular_for_reading(source, in) == 0 ? file_size(in.get()) : -1;
  if (size < 0) {
    report(CANNOT_REPLACE, archive, std::strerror(errno));
    return 2;
  }
  const uint64_t total = static_cast<uint64_t>(size);
  return replace_archive(
      archive, seen, total,
      [&](int out_fd, Progress& progress) { return copy_with_patches(in.get(), patches, out_fd, total, progress); },
      [&] { in.reset(); }, check);
}

void report_problems(const char* archive, const std::vector<ScanProblem>& problems) {
  for (const ScanProblem& p : problems) {
    if (p.path.empty())
      report(WALK_LEFT, archive, static_cast<ull>(p.offset), p.what);
    else
      report(ENTRY_LEFT, archive, p.path.c_str(), static_cast<ull>(p.offset), p.what);
  }
}

// Healing by the archive's own codes alone.
int heal_by_codes(const char* archive, const FileStamp& seen, const ScanResult& s) {
  if (s.status == 3) report(LEFT_AS_IT_WAS, archive);
  if (s.status != 0) return s.status;
  if (!s.problems.empty()) {
    report_problems(archive, s.problems);
    report(LEFT_AS_IT_WAS, archive);
    return 3;
  }
  if (s.patches.empty()) {
    say(INTACT, program_name(), archive);
    return 0;
  }
  const int st = replace_from_file(archive, seen, archive, s.patches, [](FILE*, const std::string&) { return 0; });
  if (st != 0) return st;
  say(HEALED_CODES, program_name(), archive, static_cast<ull>(s.headers_fixed), static_cast<ull>(s.codewords_fixed));
  return 0;
}

// The healed archive must match every block hash of the record; blocks
// whose hash the record lost are proved by the archive's codes instead.
int check_healed(const char* archive, FILE* staged, const std::string& staged_path) {
  RecordMatch after;
  if (match_record(archive, &after, staged) != 0 || after.state != RecordState::matches) {
    report(NOT_MATCHING, archive);
    return 3;
  }
  if (after.unknown == 0) return 0;
  const ScanResult s = scan_archive(staged_path.c_str());
  if (s.status == 0 && s.clean()) return 0;
  report_problems(archive, s.problems);
  report(LEFT_AS_IT_WAS, archive);
  return 3;
}

// Writes the restored image into a staged file.
Fill image_fill(const RestoredImage& image) {
  return [&image](int out_fd, Progress& progress) {
    const uint64_t total = image.size();
    std::vector<uint8_t> buf(COPY_RUN);
    for (uint64_t at = 0; at < total;) {
      const uint64_t n = std::min<uint64_t>(buf.size(), total - at);
      if (!image.read(at, buf.data(), n)) {
        if (errno == 0) errno = EIO;
        return false;
      }
      if (os::pwrite(out_fd, buf.data(), n, at) != static_cast<int64_t>(n)) return false;
      at += n;
      progress.add_done(n);
    }
    return true;
  };
}

// Healing from the record: the restored blocks laid over the archive go
// into the staged file.
int heal_by_record(const char* archive, const FileStamp& seen, RestoredImage& image) {
  const int st = replace_archive(archive, seen, image.size(), image_fill(image), [&] { image.release(); },
                                 [&](FILE* staged, const std::string& staged_path) {
                                   return check_healed(archive, staged, staged_path);
                                 });
  if (st != 0) return st;
  say(HEALED_RECORD, program_name(), archive, static_cast<ull>(image.damaged), static_cast<ull>(image.bch_fixed),
      static_cast<ull>(image.restored));
  return 0;
}

// A copy of the archive's record beside a staged file, so that the record
// can restore the staged bytes as it would the archive; removed with this
// object (and with an interrupted run).
class RecordBeside {
 public:
  RecordBeside(const char* archive, const std::string& staged_path) : path_(record_path_for(staged_path.c_str())) {
    std::error_code ec;
    guard_.arm(path_);
    ok_ = std::filesystem::copy_file(record_path_for(archive), path_, ec) && !ec;
  }
  ~RecordBeside() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    guard_.release();
  }
  RecordBeside(const RecordBeside&) = delete;
  RecordBeside& operator=(const RecordBeside&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  RemoveOnSignal guard_;
  bool ok_ = false;
};

// More damage than the record restores alone: the codes' exact corrections
// (headers, BCH codewords) first, into a staged copy, then the record once
// more over the corrected bytes.  The result replaces the archive only when
// it matches every block hash of the record.
int heal_codes_then_record(const char* archive, const FileStamp& seen, uint64_t damaged, const ScanResult& s) {
  if (s.status == 2) return 2;
  if (s.patches.empty()) {
    report(LEFT_AS_IT_WAS, archive);
    return 3;
  }
  const std::string target = link_target_path(archive);
  StagedFile patched;
  File in;
  const int64_t size = open_regular_for_reading(archive, in) == 0 ? file_size(in.get()) : -1;
  if (size < 0 || patched.open(target) != 0) {
    report(CANNOT_REPLACE, archive, std::strerror(errno));
    return 2;
  }
  {
    Progress progress(static_cast<uint64_t>(size));
    if (!copy_with_patches(in.get(), s.patches, os::fileno(patched.file()), static_cast<uint64_t>(size), progress) ||
        std::fflush(patched.file()) != 0) {
      report(CANNOT_REPLACE, archive, std::strerror(errno ? errno : EIO));
      return 2;
    }
  }
  in.reset();  // the archive is replaced below, which Windows refuses while it is open
  // The patched copy stands for the archive file before the record.
  keep_mtime(os::fileno(patched.file()), seen);
  const std::string patched_path = parent_dir(target) + "/" + patched.temp_name();
  const RecordBeside record(archive, patched_path);
  if (!record.ok()) {
    report(CANNOT_REPLACE, archive, std::strerror(errno ? errno : EIO));
    return 2;
  }
  // The second pass speaks of the staged copy, which the user never sees:
  // what it says is dropped (the first pass and the outcome are said).
  RestoredImage image(patched_path.c_str(), RestoredImage::QUIET);
  const auto check = [&](FILE* staged, const std::string& staged_path) {
    return check_healed(archive, staged, staged_path);
  };
  int st = 3;
  if (image.verdict == RecordVerdict::RESTORED) {
    st = replace_archive(archive, seen, image.size(), image_fill(image), [&] { image.release(); }, check);
    if (st == 0)
      say(HEALED_RECORD, program_name(), archive, static_cast<ull>(damaged),
          static_cast<ull>(damaged - image.restored), static_cast<ull>(image.restored));
  } else if (image.verdict == RecordVerdict::INTACT) {
    st = replace_from_file(archive, seen, archive, s.patches, check);
    if (st == 0)
      say(HEALED_CODES, program_name(), archive, static_cast<ull>(s.headers_fixed),
          static_cast<ull>(s.codewords_fixed));
  } else {
    report(LEFT_AS_IT_WAS, archive);
  }
  image.release();
  patched.discard();
  return st;
}

// Whether the archive's record is bound to it (its block hashes readable and
// enough of them matching) though it could not restore the archive.
bool record_bound(const char* archive) {
  RecordMatch m;
  return match_record(archive, &m) == 0 && m.state == RecordState::damaged;
}

}  // namespace

int heal_archive(const char* archive) {
  File probe;
  if (int rc = open_regular_for_reading(archive, probe); rc != 0) {
    if (rc == -2)
      report(NOT_REGULAR, archive);
    else
      report(CANNOT_OPEN, archive, std::strerror(errno));
    return 2;
  }
  probe.reset();
  FileStamp seen;
  if (!file_stamp(archive, &seen)) {
    report(CANNOT_OPEN, archive, std::strerror(errno));
    return 2;
  }
  // The record tells damage from change and restores what it can; it says
  // what it found.  Without a usable record the archive's codes heal alone.
  RestoredImage image(archive);
  if (image.verdict == RecordVerdict::RESTORED) return heal_by_record(archive, seen, image);
  // What follows replaces the archive from its own bytes.
  image.release();
  if (image.verdict == RecordVerdict::NOT_RESTORED)
    return heal_codes_then_record(archive, seen, image.damaged, scan_archive(archive));
  const ScanResult s = scan_archive(archive);
  // A record taken for another archive, or for this one changed since, may
  // still be bound to it, only with more damage than it restores alone: once
  // the codes have corrected what they can, it must match every block hash.
  if (image.verdict == RecordVerdict::FOREIGN && s.status == 0 && !s.patches.empty() && record_bound(archive))
    return heal_codes_then_record(archive, seen, image.damaged, s);
  return heal_by_codes(archive, seen, s);
}

int refuse_if_damaged(const char* archive, bool codes) {
  {
    const RestoredImage image(archive);
    if (image.verdict == RecordVerdict::RESTORED || image.verdict == RecordVerdict::NOT_RESTORED) {
      report(REFUSED_RECORD, archive, static_cast<ull>(image.damaged), archive);
      return 3;
    }
  }
  if (!codes) return 0;
  const ScanResult s = scan_archive(archive);
  if (s.status != 0) return s.status;
  if (s.clean()) return 0;
  report(REFUSED_CODES, archive, static_cast<ull>(s.headers_fixed), static_cast<ull>(s.codewords_fixed),
         s.problems.size(), archive);
  return 3;
}

}  // namespace ozarn
