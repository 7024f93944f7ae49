#include "common/place.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/diag.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace ozarn {

namespace {

// Messages of the overwrite rule.
constexpr char MSG_EXISTS_SKIPPING[] = "%s: %s exists, skipping (--no-clobber)\n";
constexpr char MSG_OVERWRITE_QUESTION[] = "%s: %s exists. Overwrite? [y/N] ";

constexpr char TEMP_PREFIX[] = ".ozarn-tmp-";
constexpr int TEMP_ATTEMPTS = 100;
constexpr uint32_t TEMP_MODE = 0600;

// Six characters from [A-Za-z0-9], different on every call.
std::string temp_suffix() {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter = 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t nsec = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  uint64_t x = ((nsec % 1000000000u) << 20) ^ (nsec / 1000000000u) ^ (os::process_id() << 40) ^
               (++counter * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  std::string s(6, 'A');
  for (char& c : s) {
    c = ALPHABET[x % 62];
    x /= 62;
  }
  return s;
}

// The modification time of meta, on fd.
void set_mtime(int fd, const FileMetadata& meta) {
  if (meta.set_mtime) (void)os::set_mtime(fd, meta.mtime, meta.mtime_nsec);  // a time the system refuses is left as it is
}

}  // namespace

StagedFile::~StagedFile() {
  discard();
  if (dir_fd_ >= 0) os::close(dir_fd_);
}

int StagedFile::open(const std::string& path) {
  int fd = os::open(parent_dir(path).c_str(), os::READ | os::DIRECTORY);
  if (fd < 0) return -1;
  return start(fd, last_component(path));
}

int StagedFile::open_at(int dir_fd, const std::string& name) {
  int fd = os::dup(dir_fd);
  if (fd < 0) return -1;
  return start(fd, name);
}

int StagedFile::start(int dir_fd, const std::string& name) {
  discard();
  if (dir_fd_ >= 0) os::close(dir_fd_);
  dir_fd_ = dir_fd;
  name_ = name;
  DeferSignals defer;  // created and armed with no signal in between
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    std::string temp = TEMP_PREFIX + temp_suffix();
    int fd = os::open_at(dir_fd_, temp.c_str(), os::READ_WRITE | os::CREATE | os::EXCLUSIVE | os::NO_FOLLOW, TEMP_MODE);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    file_ = File(os::fdopen(fd, "w+b"));
    if (!file_) {
      int e = errno;
      os::close(fd);
      os::unlink_at(dir_fd_, temp.c_str());
      errno = e;
      return -1;
    }
    // Moved, not copied: no allocation may fail between making the file
    // and naming it here, where discard() finds it.
    temp_ = std::move(temp);
    on_signal_.arm(dir_fd_, temp_);
    return 0;
  }
  errno = EEXIST;
  return -1;
}

int StagedFile::commit(const FileMetadata& meta) {
  if (!file_) {
    errno = EBADF;
    return -1;
  }
  int fd = os::fileno(file_.get());
  int failed = std::fflush(file_.get()) != 0;
  os::FileStatus st;
  const bool replaces = os::stat_at(dir_fd_, name_.c_str(), &st, false) == 0;
  const bool sync = replaces || meta.sync_new;
  if (!failed) {
    uint32_t mode;
    if (meta.mode >= 0) {
      mode = static_cast<uint32_t>(meta.mode & 07777);
    } else if (replaces && os::is_regular(st.mode)) {
      // Owner first: a change of owner clears the set-id bits.
      if (os::chown(fd, st.uid, st.gid) != 0) {
        // not ours to give away: the file stays with this user
      }
      mode = st.mode & 07777;
    } else {
      mode = os::new_file_mode();
    }
    (void)os::chmod(fd, mode);
    set_mtime(fd, meta);
    if (sync) failed = os::sync(fd) != 0;
  }
  if (failed) {
    int e = errno;
    discard();
    errno = e;
    return -1;
  }
  if (close_file(file_) != 0 || os::rename_at(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
    int e = errno;
    discard();
    errno = e;
    return -1;
  }
  temp_.clear();
  on_signal_.release();
  if (meta.sync_new) sync_dir(dir_fd_);
  return 0;
}

void StagedFile::discard() {
  file_.reset();
  if (!temp_.empty()) {
    os::unlink_at(dir_fd_, temp_.c_str());
    temp_.clear();
  }
  on_signal_.release();
}

int write_new_file_at(int dir_fd, const std::string& name, const uint8_t* data, size_t size, const FileMetadata& meta) {
  // The file is made without a name and linked in only when complete, so
  // no signal or SIGKILL can leave a short file under the name (nor a power
  // cut, once the file is committed: meta.sync_new);
  // an interrupted run leaves nothing at all (the inode goes with the
  // descriptor).  Where the file system cannot do that, or the link does
  // not succeed, the caller takes the staged way, which reports its own
  // errors.
  // It is made with its permission bits where the umask leaves them (a
  // mode of -1 is 0666 less the umask by definition), and given them
  // afterwards only where it does not.
  const uint32_t want = meta.mode >= 0 ? static_cast<uint32_t>(meta.mode & 07777) : 0;
  const int fd = os::open_at(dir_fd, ".", os::WRITE | os::UNNAMED, meta.mode >= 0 ? want & 0777 : 0666);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 1 : -1;
  // Whole blocks of zeros stay holes, as in the file that was archived.
  int failed = write_with_holes(fd, data, size);
  if (!failed) {
    os::FileStatus st;
    if (meta.mode >= 0 && (os::fd_status(fd, &st) != 0 || (st.mode & 07777) != want)) (void)os::chmod(fd, want);
    set_mtime(fd, meta);
    if (meta.sync_new) failed = os::sync(fd);
  }
  if (failed) {
    const int e = errno;
    os::close(fd);
    errno = e;
    return -1;
  }
  const bool linked = os::link_unnamed(fd, dir_fd, name.c_str()) == 0;
  if (os::close(fd) != 0 && linked) {
    // The data may not have reached the file: take the name back.
    const int e = errno;
    os::unlink_at(dir_fd, name.c_str());
    errno = e;
    return -1;
  }
  if (!linked) return 1;
  if (meta.sync_new) sync_dir(dir_fd);
  return 0;
}

int check_target_at(int dir_fd, const char* name, bool* exists) {
  os::FileStatus st;
  *exists = os::stat_at(dir_fd, name, &st, false) == 0;
  if (!*exists || os::is_regular(st.mode) || os::is_link(st.mode)) return 0;
  if (os::is_directory(st.mode)) {
    errno = EISDIR;
    return -1;
  }
  return -2;
}

int confirm_overwrite_at(int dir_fd, const char* name, const char* shown, OverwriteMode mode) {
  os::FileStatus st;
  if (mode == OverwriteMode::force || os::stat_at(dir_fd, name, &st, false) != 0) return 1;
  if (mode == OverwriteMode::no_clobber) {
    report(MSG_EXISTS_SKIPPING, shown);
    return 0;
  }
  StatusLinePause pause;  // the question stays visible while it waits
  report(MSG_OVERWRITE_QUESTION, shown);
  std::fflush(err_stream());
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) return 0;
  return line[0] == 'y' || line[0] == 'Y' ? 1 : 0;
}

int confirm_overwrite(const char* path, OverwriteMode mode) { return confirm_overwrite_at(os::CWD, path, path, mode); }

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string last_component(const std::string& path) {
  // "a/b/" gives an empty component here, while parent_dir gives "a/b".
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string link_target_path(const std::string& path) {
  constexpr int MAX_LINKS = 40;
  std::string p = path;
  for (int i = 0; i < MAX_LINKS; ++i) {
    std::string to;
    if (!os::read_link(p.c_str(), to)) return p;
    p = to[0] == '/' || p.find('/') == std::string::npos ? to : parent_dir(p) + "/" + to;
  }
  return p;
}

void sync_dir(int dir_fd) {
  if (dir_fd >= 0) (void)os::sync(dir_fd);
}

void sync_parent_dir(const char* path) {
  int fd = os::open(parent_dir(path).c_str(), os::READ | os::DIRECTORY);
  if (fd >= 0) {
    sync_dir(fd);
    os::close(fd);
  }
}

}  // namespace ozarn
