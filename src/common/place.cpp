#include "common/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/diag.h"

namespace ozarn {

namespace {

// Messages of the overwrite rule.
constexpr char MSG_EXISTS_SKIPPING[] = "%s: %s exists, skipping (--no-clobber)\n";
constexpr char MSG_OVERWRITE_QUESTION[] = "%s: %s exists. Overwrite? [y/N] ";

constexpr char TEMP_PREFIX[] = ".ozarn-tmp-";
constexpr int TEMP_ATTEMPTS = 100;
constexpr mode_t TEMP_MODE = 0600;

// Six characters from [A-Za-z0-9], different on every call.
std::string temp_suffix() {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t counter = 0;
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = (static_cast<uint64_t>(ts.tv_nsec) << 20) ^ static_cast<uint64_t>(ts.tv_sec) ^
               (static_cast<uint64_t>(getpid()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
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

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The modification time of meta, on fd.
void set_mtime(int fd, const FileMetadata& meta) {
  if (meta.set_mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(meta.mtime);
    times[1].tv_nsec = 0;
    (void)futimens(fd, times);  // a time the system refuses is left as it is
  }
}

}  // namespace

StagedFile::~StagedFile() {
  discard();
  if (dir_fd_ >= 0) close(dir_fd_);
}

int StagedFile::open(const std::string& path) {
  int fd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  return start(fd, last_component(path));
}

int StagedFile::open_at(int dir_fd, const std::string& name) {
  int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  return start(fd, name);
}

int StagedFile::start(int dir_fd, const std::string& name) {
  discard();
  if (dir_fd_ >= 0) close(dir_fd_);
  dir_fd_ = dir_fd;
  name_ = name;
  DeferSignals defer;  // created and armed with no signal in between
  for (int attempt = 0; attempt < TEMP_ATTEMPTS; ++attempt) {
    std::string temp = TEMP_PREFIX + temp_suffix();
    int fd = openat(dir_fd_, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, TEMP_MODE);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    file_ = File(fdopen(fd, "w+b"));
    if (!file_) {
      int e = errno;
      close(fd);
      unlinkat(dir_fd_, temp.c_str(), 0);
      errno = e;
      return -1;
    }
    temp_ = temp;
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
  int fd = fileno(file_.get());
  int failed = std::fflush(file_.get()) != 0;
  struct stat st;
  const bool replaces = fstatat(dir_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool sync = replaces || meta.sync_new;
  if (!failed) {
    mode_t mode;
    if (meta.mode >= 0) {
      mode = static_cast<mode_t>(meta.mode & 07777);
    } else if (replaces && S_ISREG(st.st_mode)) {
      // Owner first: a change of owner clears the set-id bits.
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // not ours to give away: the file stays with this user
      }
      mode = st.st_mode & 07777;
    } else {
      mode = new_file_mode();
    }
    (void)fchmod(fd, mode);
    set_mtime(fd, meta);
    if (sync) failed = fsync(fd) != 0;
  }
  if (failed) {
    int e = errno;
    discard();
    errno = e;
    return -1;
  }
  if (close_file(file_) != 0 || renameat(dir_fd_, temp_.c_str(), dir_fd_, name_.c_str()) != 0) {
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
    unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
  }
  on_signal_.release();
}

namespace {

// All of data to fd; 0, or -1 with errno.
int write_fully(int fd, const uint8_t* data, size_t size) {
  constexpr size_t MAX_WRITE = size_t{1} << 30;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, std::min(size, MAX_WRITE));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) errno = EIO;
      return -1;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int write_new_file_at(int dir_fd, const std::string& name, const uint8_t* data, size_t size, const FileMetadata& meta) {
  // The file is made without a name and linked in only when complete, so
  // no signal, power cut or SIGKILL can leave a short file under the name;
  // an interrupted run leaves nothing at all (the inode goes with the
  // descriptor).  Where the file system cannot do that, or the link does
  // not succeed, the caller takes the staged way, which reports its own
  // errors.
  // It is made with its permission bits where the umask leaves them (a
  // mode of -1 is 0666 less the umask by definition), and given them
  // afterwards only where it does not.
  const mode_t want = meta.mode >= 0 ? static_cast<mode_t>(meta.mode & 07777) : 0;
  const int fd = openat(dir_fd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, meta.mode >= 0 ? want & 0777 : 0666);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? 1 : -1;
  int failed = write_fully(fd, data, size);
  if (!failed) {
    struct stat st;
    if (meta.mode >= 0 && (fstat(fd, &st) != 0 || (st.st_mode & 07777) != want)) (void)fchmod(fd, want);
    set_mtime(fd, meta);
    if (meta.sync_new) failed = fsync(fd);
  }
  if (failed) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  const bool linked = linkat(AT_FDCWD, proc_path, dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  if (close(fd) != 0 && linked) {
    // The data may not have reached the file: take the name back.
    const int e = errno;
    unlinkat(dir_fd, name.c_str(), 0);
    errno = e;
    return -1;
  }
  if (!linked) return 1;
  if (meta.sync_new) sync_dir(dir_fd);
  return 0;
}

int check_target_at(int dir_fd, const char* name, bool* exists) {
  struct stat st;
  *exists = fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!*exists || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  return -2;
}

int confirm_overwrite_at(int dir_fd, const char* name, const char* shown, OverwriteMode mode) {
  struct stat st;
  if (mode == OverwriteMode::force || fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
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

int confirm_overwrite(const char* path, OverwriteMode mode) { return confirm_overwrite_at(AT_FDCWD, path, path, mode); }

std::string parent_dir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string last_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string link_target_path(const std::string& path) {
  constexpr int MAX_LINKS = 40;
  std::string p = path;
  for (int i = 0; i < MAX_LINKS; ++i) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return p;
    std::string to(buf.data(), static_cast<size_t>(n));
    p = to[0] == '/' || p.find('/') == std::string::npos ? to : parent_dir(p) + "/" + to;
  }
  return p;
}

void sync_dir(int dir_fd) {
  if (dir_fd >= 0) (void)fsync(dir_fd);
}

void sync_parent_dir(const char* path) {
  int fd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    sync_dir(fd);
    close(fd);
  }
}

}  // namespace ozarn
