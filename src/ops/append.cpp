// Appending to an archive.
//
// Incremental: the new entries are written in place over the old end
// marker (large files streamed as they are read), followed by a new end
// marker and the new count in the header.  Should any step of that update
// fail, or a signal interrupt it, the archive is cut back to its old length
// with its old end marker and count, so it reads exactly as before.
// Rewrite (some stored path is replaced): the surviving entries and the new
// ones go into a temporary file that replaces the archive by rename only once
// it is complete and on stable storage.
#include "ops/append.h"


#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "common/diag.h"
#include "format/container.h"
#include "format/format_messages.h"
#include "ops/collect.h"
#include "ops/create.h"
#include "platform/fs.h"
#include "platform/signals.h"

namespace ozarn {

namespace {

// Messages of append.
constexpr char MSG_NEEDS_ARGS[] = "%s: -a needs an archive and at least one file or directory\n";
constexpr char MSG_CANNOT_STAT[] = "%s: cannot stat %s: %s\n";
constexpr char MSG_NOTHING_TO_ADD[] = "%s: nothing to add to %s\n";
constexpr char MSG_CANNOT_CREATE_TEMP[] = "%s: cannot create temp file %s: %s\n";
constexpr char MSG_CANNOT_OPEN[] = "%s: cannot open %s: %s\n";
constexpr char MSG_FAILED_APPENDING[] = "%s: failed appending to %s: %s\n";
constexpr char MSG_FAILED_HEADER[] = "%s: failed updating header of %s: %s\n";
constexpr char MSG_FAILED_WRITING[] = "%s: failed writing %s: %s\n";
constexpr char MSG_FAILED_REWRITING[] = "%s: failed rewriting %s: %s\n";
constexpr char MSG_CANNOT_REPLACE[] = "%s: cannot replace %s: %s\n";
constexpr char MSG_CANNOT_RESTORE[] = "%s: cannot restore %s to its previous state: %s\n";
constexpr char MSG_CHANGED[] = "%s: %s changed while new entries were prepared; nothing added\n";
constexpr char MSG_TOO_MANY[] = "%s: too many entries for %s\n";
constexpr char MSG_ADDED[] = "%s: added %zu entries to %s (%u entries total)%s\n";
constexpr char MSG_ADDED_REPLACED[] = "%s: added %zu entries to %s (%u entries total, %zu replaced)%s\n";
constexpr char SKIPPED_SUFFIX[] = " [some files skipped]";
constexpr char TEMP_PATTERN[] = "/.ozarn-tmp-XXXXXX";

constexpr size_t COPY_CHUNK = 65536;

// A temporary file beside the archive (beside the file a symbolic link
// names, so that a rewrite replaces that file and keeps the link).
struct TempFile {
  StagedFile staged;
  std::string dir;
  std::string name;  // as shown in messages: dir + "/" + the temporary name
  bool open(const char* archive) {
    std::string target = link_target_path(archive);
    dir = parent_dir(target);
    if (staged.open(target) != 0) {
      report(MSG_CANNOT_CREATE_TEMP, (dir + TEMP_PATTERN).c_str(), std::strerror(errno));
      return false;
    }
    name = dir + "/" + staged.temp_name();
    return true;
  }
  FILE* file() const { return staged.file(); }
};

void put_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t at) {
  while (n > 0) {
    int64_t w = os::pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return 0;
}

// Cuts the archive back to what it was: old length, end marker, count.
// An archive that nothing reached (a file-size limit below its size refuses
// every write, and would refuse the truncation too) is left as it is.
int restore_archive(int fd, uint64_t old_size, uint32_t old_count) {
  static const uint8_t end_marker[2] = {0, 0};
  uint8_t count[4];
  put_u32le(count, old_count);
  os::FileStatus st;
  uint8_t now_end[2], now_count[4];
  if (os::fd_status(fd, &st) == 0 && static_cast<uint64_t>(st.size) == old_size &&
      os::pread(fd, now_end, 2, static_cast<uint64_t>(old_size - 2)) == 2 && os::pread(fd, now_count, 4, 6) == 4 &&
      std::memcmp(now_end, end_marker, 2) == 0 && std::memcmp(now_count, count, 4) == 0)
    return 0;
  if (os::truncate(fd, static_cast<uint64_t>(old_size)) != 0) return -1;
  if (pwrite_all(fd, end_marker, 2, static_cast<uint64_t>(old_size - 2)) != 0) return -1;
  if (pwrite_all(fd, count, 4, 6) != 0) return -1;
  return os::sync(fd);
}

// While new entries are written in place, an interrupt or termination
// signal first cuts the archive back to what it was (old length, end
// marker; the count is only written at the end), then ends the program
// with that signal.  One archive at a time.
std::atomic<int> cut_back_fd{-1};
uint64_t cut_back_size = 0;

extern "C" void cut_back_and_reraise(int sig) {
  const int fd = cut_back_fd;
  if (fd >= 0) {
    static const uint8_t end_marker[2] = {0, 0};
    if (os::truncate(fd, cut_back_size) == 0 && os::pwrite(fd, end_marker, 2, cut_back_size - 2) == 2) os::sync(fd);
  }
  os::end_by_signal(sig);
}

class CutBackOnSignal {
 public:
  CutBackOnSignal(int fd, uint64_t old_size) {
    DeferSignals defer;
    cut_back_size = old_size;
    cut_back_fd = fd;
    hook_.install(cut_back_and_reraise);
  }
  // The archive is complete or restored (or its descriptor about to close).
  void disarm() { cut_back_fd = -1; }
  ~CutBackOnSignal() {
    DeferSignals defer;
    cut_back_fd = -1;
    hook_.restore();
  }
  CutBackOnSignal(const CutBackOnSignal&) = delete;
  CutBackOnSignal& operator=(const CutBackOnSignal&) = delete;

 private:
  os::InterruptHook hook_;
};

// The new entries are written straight over the old end marker, each
// streamed as it is encoded; then the end marker, the version and the new
// count.  Any failure (or an interrupt) cuts the archive back to its old
// length, end marker and count, so it reads exactly as before.
int append_incremental(const char* archive, const InputList& items, int level, const EncodeOptions& options,
                       uint64_t old_size, uint64_t end_offset, uint32_t old_count, uint32_t total, size_t* changed,
                       const BeforeReplace& before_replace) {
  int fd = os::open(archive, os::READ_WRITE);
  if (fd < 0) {
    report(MSG_CANNOT_OPEN, archive, std::strerror(errno));
    return 2;
  }
  // The new entries go where the end marker was when the archive was read;
  // an archive that has changed since is left alone.
  os::FileStatus st;
  if (os::fd_status(fd, &st) != 0 || static_cast<uint64_t>(st.size) != old_size) {
    report(MSG_CHANGED, archive);
    os::close(fd);
    return 2;
  }
  File f(os::fdopen(fd, "r+b"));
  if (!f) {
    report(MSG_CANNOT_OPEN, archive, std::strerror(errno));
    os::close(fd);
    return 2;
  }
  CutBackOnSignal guard(fd, old_size);
  const char* failure = nullptr;
  static const uint8_t end_marker[2] = {0, 0};
  const uint8_t version = ARCHIVE_VERSION;
  uint8_t count[4];
  put_u32le(count, total);
  bool encoded = true;
  if (file_seek(f.get(), static_cast<int64_t>(end_offset)) != 0) {
    failure = MSG_FAILED_APPENDING;
  } else if (write_entries(f.get(), items, level, options, nullptr, nullptr, changed) != 0) {
    // Encoding failures have been reported; a failed write says why here.
    if (std::ferror(f.get())) failure = MSG_FAILED_APPENDING;
    encoded = false;
  } else if (std::fwrite(end_marker, 1, 2, f.get()) != 2 || std::fflush(f.get()) != 0) {
    failure = MSG_FAILED_APPENDING;
  } else if (before_replace && !before_replace()) {
    encoded = false;  // the hook has said why
  } else if (pwrite_all(fd, &version, 1, 4) != 0 || pwrite_all(fd, count, 4, 6) != 0) {
    // Version at offset 4, count at offset 6; byte 5 is left as it is.
    failure = MSG_FAILED_HEADER;
  } else if (os::sync(fd) != 0) {
    failure = MSG_FAILED_WRITING;
  }
  if (failure || !encoded) {
    DeferSignals window;  // the archive is restored before any signal acts
    // failure is one of three templates of the same arguments.
    OZARN_CHECK_REPORT(MSG_FAILED_APPENDING, archive, "");
    OZARN_CHECK_REPORT(MSG_FAILED_HEADER, archive, "");
    OZARN_CHECK_REPORT(MSG_FAILED_WRITING, archive, "");
    if (failure) report(failure, archive, std::strerror(errno));
    // Closed first, so that nothing the stream still buffers can land after
    // the cut.
    f.reset();
    guard.disarm();
    int rfd = os::open(archive, os::READ_WRITE);
    if (rfd < 0 || restore_archive(rfd, old_size, old_count) != 0)
      report(MSG_CANNOT_RESTORE, archive, std::strerror(errno));
    if (rfd >= 0) os::close(rfd);
    return 2;
  }
  guard.disarm();
  if (close_file(f) != 0) {
    report(MSG_FAILED_WRITING, archive, std::strerror(errno));
    return 2;
  }
  return 0;
}

int append_rewrite(const char* archive, const EntryList& existing, const std::vector<uint8_t>& replaced,
                   const InputList& items, int level, const EncodeOptions& options, uint32_t total, size_t* changed,
                   const BeforeReplace& before_replace) {
  TempFile tmp;
  if (!tmp.open(archive)) return 2;
  FILE* out = tmp.file();
  if (write_archive_header(out, total, ARCHIVE_VERSION) != 0) {
    report(MSG_FAILED_WRITING, tmp.name.c_str(), std::strerror(errno));
    return 2;
  }
  {
    File in = open_file(archive, "rb");
    if (!in) {
      report(MSG_CANNOT_OPEN, archive, std::strerror(errno));
      return 2;
    }
    for (size_t i = 0; i < existing.items.size(); ++i) {
      if (replaced[i]) continue;
      const EntryListItem& e = existing.items[i];
      if (file_seek(in.get(), static_cast<int64_t>(e.header_offset)) != 0 ||
          copy_bytes(in.get(), out, e.total_size) != 0) {
        report(MSG_FAILED_REWRITING, archive, std::strerror(errno));
        return 2;
      }
    }
  }
  if (write_entries(out, items, level, options, nullptr, nullptr, changed) != 0) {
    if (std::ferror(out)) report(MSG_FAILED_WRITING, tmp.name.c_str(), std::strerror(errno));
    return 2;
  }
  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, out) != 2 || flush_and_sync(out) != 0) {
    report(MSG_FAILED_WRITING, tmp.name.c_str(), std::strerror(errno));
    return 2;
  }
  if (before_replace && !before_replace()) return 2;
  // The replacement keeps the archive's owner and permission bits (as far
  // as this user may set them).
  if (tmp.staged.commit() != 0) {
    report(MSG_CANNOT_REPLACE, archive, std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace

int copy_bytes(FILE* src, FILE* dst, uint64_t n) {
  uint8_t buf[COPY_CHUNK];
  while (n > 0) {
    size_t want = static_cast<size_t>(n < COPY_CHUNK ? n : COPY_CHUNK);
    size_t got = std::fread(buf, 1, want, src);
    if (got == 0) {
      if (!std::ferror(src)) errno = EIO;
      return -1;
    }
    if (std::fwrite(buf, 1, got, dst) != got) return -1;
    n -= got;
  }
  return 0;
}

int append_to_archive(const char* archive, const std::vector<std::string>& inputs, int level,
                      const EncodeOptions& options, const BeforeReplace& before_replace, const CollectRules& rules) {
  if (!archive || inputs.empty()) {
    report(MSG_NEEDS_ARGS);
    return 1;
  }
  IgnoreFileSizeSignal no_xfsz;
  os::FileStatus st;
  if (os::path_status(archive, &st) != 0) {
    if (errno == ENOENT) return create_archive(inputs, archive, level, options, OverwriteMode::force, before_replace, rules);
    report(MSG_CANNOT_STAT, archive, std::strerror(errno));
    return 2;
  }
  if (!os::is_regular(st.mode) && !os::is_directory(st.mode)) {
    report(MSG_NOT_REGULAR_ARCHIVE, archive);
    return 2;
  }

  uint8_t version = 0;
  uint32_t old_count = 0;
  uint64_t archive_size = 0, end_offset = 0;
  EntryList existing;
  if (read_entry_list(archive, &version, &old_count, &archive_size, existing, &end_offset) != 0) return 3;

  InputList collected;
  size_t skipped = 0;
  if (collect_inputs(inputs, archive, "the archive", collected, &skipped, nullptr, rules) != 0) return 2;

  // The first existing entry of each stored path.
  std::unordered_map<std::string_view, size_t> first_with_path;
  first_with_path.reserve(existing.items.size());
  for (size_t i = 0; i < existing.items.size(); ++i) first_with_path.emplace(existing.items[i].path, i);

  // Directories already present (as any kind of entry) are not added again.
  InputList items;
  for (InputEntry& e : collected) {
    const bool present = e.is_directory && first_with_path.count(e.stored_path) != 0;
    if (!present) items.push_back(std::move(e));
  }
  if (items.empty()) {
    say(MSG_NOTHING_TO_ADD, program_name(), shown_name(archive).c_str());
    return 0;
  }

  // Each new item replaces the first existing entry with its path.
  std::vector<uint8_t> replaced(existing.items.size(), 0);
  size_t replaced_count = 0;
  for (const InputEntry& e : items) {
    auto it = first_with_path.find(e.stored_path);
    if (it != first_with_path.end()) replaced[it->second] = 1;
  }
  for (uint8_t r : replaced) replaced_count += r;
  uint64_t total64 = existing.items.size() + items.size() - replaced_count;
  if (total64 > UINT32_MAX) {
    report(MSG_TOO_MANY, archive);
    return 2;
  }
  uint32_t total = static_cast<uint32_t>(total64);
  const char* suffix = skipped > 0 ? SKIPPED_SUFFIX : "";
  size_t changed = 0;  // files stored as read although their size changed meanwhile

  if (replaced_count == 0) {
    int r = append_incremental(archive, items, level, options, archive_size, end_offset, old_count, total, &changed,
                               before_replace);
    if (r != 0) return r;
    say(MSG_ADDED, program_name(), items.size(), shown_name(archive).c_str(), total, suffix);
  } else {
    int r = append_rewrite(archive, existing, replaced, items, level, options, total, &changed, before_replace);
    if (r != 0) return r;
    say(MSG_ADDED_REPLACED, program_name(), items.size(), shown_name(archive).c_str(), total, replaced_count, suffix);
  }
  return skipped > 0 || changed > 0 ? 2 : 0;
}

}  // namespace ozarn
