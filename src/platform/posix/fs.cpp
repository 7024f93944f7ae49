// The file-system calls on a POSIX system: each maps onto its system call.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ozarn::os {

// Carries out the portable file calls with POSIX system calls, passing results and errno through.
// Opening first translates the portable flags and directory descriptor, and the status calls share
// one path that copies struct stat into FileStatus only on success. Reads and writes start again
// when a signal interrupts them, but may still move fewer bytes than asked. The assertion lets
// fill copy st_mode unchanged, because the portable type constants must equal the system's own
// bits.
static_assert(S_IFREG == TYPE_REGULAR && S_IFDIR == TYPE_DIRECTORY && S_IFLNK == TYPE_LINK && S_IFIFO == TYPE_FIFO &&
              S_IFMT == TYPE_MASK && S_IFCHR == TYPE_CHAR && S_IFBLK == TYPE_BLOCK && S_IFSOCK == TYPE_SOCKET);

namespace {

// Starts from O_CLOEXEC so that the descriptor does not outlive an exec. WRITE | CREATE | TRUNCATE
// is 1 + 4 + 16 = 21: the low two bits give O_WRONLY, the others add O_CREAT and O_TRUNC. Returns
// -1 where the system has no O_TMPFILE, which open_at turns into EOPNOTSUPP.
int system_flags(int flags) {
  int f = O_CLOEXEC;
  switch (flags & 3) {
    case WRITE: f |= O_WRONLY; break;
    case READ_WRITE: f |= O_RDWR; break;
    default: f |= O_RDONLY; break;
  }
  if (flags & CREATE) f |= O_CREAT;
  if (flags & EXCLUSIVE) f |= O_EXCL;
  if (flags & TRUNCATE) f |= O_TRUNC;
  if (flags & APPEND) f |= O_APPEND;
  if (flags & NO_FOLLOW) f |= O_NOFOLLOW;
  if (flags & DIRECTORY) f |= O_DIRECTORY;
  if (flags & NON_BLOCK) f |= O_NONBLOCK;
  if (flags & UNNAMED) {
#ifdef O_TMPFILE
    f |= O_TMPFILE;
#else
    return -1;
#endif
  }
  return f;
}

// CWD is a constant of this program, and AT_FDCWD need not have the same value on every system.
int at_dir(int dir) { return dir == CWD ? AT_FDCWD : dir; }

void fill(const struct stat& s, FileStatus* st) {
  st->mode = static_cast<uint32_t>(s.st_mode);
  // st_size is signed, and a negative value would turn into a huge unsigned one.
  st->size = static_cast<uint64_t>(s.st_size > 0 ? s.st_size : 0);
  st->mtime = static_cast<int64_t>(s.st_mtim.tv_sec);
  st->mtime_nsec = static_cast<uint32_t>(s.st_mtim.tv_nsec);
  st->device = static_cast<uint64_t>(s.st_dev);
  st->inode = static_cast<uint64_t>(s.st_ino);
  st->links = static_cast<uint64_t>(s.st_nlink);
  st->uid = static_cast<uint32_t>(s.st_uid);
  st->gid = static_cast<uint32_t>(s.st_gid);
}

// On failure *st keeps what it held, and nothing is called that could change errno.
int done(int r, const struct stat& s, FileStatus* st) {
  if (r == 0) fill(s, st);
  return r;
}

}  // namespace

int open(const char* path, int flags, uint32_t mode) { return open_at(CWD, path, flags, mode); }

int open_at(int dir, const char* name, int flags, uint32_t mode) {
  const int f = system_flags(flags);
  if (f < 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(at_dir(dir), name, f, static_cast<mode_t>(mode));
}

int close(int fd) { return ::close(fd); }
// Plain dup would leave close-on-exec off on the copy. Both descriptors share one file position.
int dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int set_blocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Only EINTR repeats the call. A short count goes back to the caller as it is, and 0 means the end
// of the file.
int64_t read(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t write(int fd, const void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::write(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t pread(int fd, void* buf, size_t n, uint64_t offset) {
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t pwrite(int fd, const void* buf, size_t n, uint64_t offset) {
  for (;;) {
    const ssize_t r = ::pwrite(fd, buf, n, static_cast<off_t>(offset));
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t seek(int fd, int64_t offset, int whence) { return ::lseek(fd, static_cast<off_t>(offset), whence); }
int truncate(int fd, uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int make_hole(int fd, uint64_t offset, uint64_t n) {
#ifdef __linux__
  // Linux accepts PUNCH_HOLE only together with KEEP_SIZE, so a hole at the end does not change
  // the file's length.
  return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(n));
#else
  (void)fd, (void)offset, (void)n;
  errno = ENOTSUP;
  return -1;
#endif
}

int allocate(int fd, uint64_t size) {
#ifdef __linux__
  // fallocate rejects a length of 0, so that case goes to ftruncate, as does a file system that
  // cannot reserve. The file may then be sparse, and later writes can still run out of space.
  if (size > 0 && ::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return 0;
#endif
  return ::ftruncate(fd, static_cast<off_t>(size));
}

int sync(int fd) { return ::fsync(fd); }

int64_t copy_range(int from, int to, uint64_t offset, size_t n) {
#ifdef __linux__
  // The system advances these two copies instead of the positions of the descriptors. The count
  // returned may be less than n.
  off_t in = static_cast<off_t>(offset), out = static_cast<off_t>(offset);
  return ::copy_file_range(from, &in, to, &out, n, 0);
#else
  (void)from, (void)to, (void)offset, (void)n;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

FILE* fdopen(int fd, const char* mode) { return ::fdopen(fd, mode); }
int fileno(FILE* f) { return ::fileno(f); }
FILE* fopen(const char* path, const char* mode) { return std::fopen(path, mode); }
int64_t ftell(FILE* f) { return static_cast<int64_t>(::ftello(f)); }
int fseek(FILE* f, int64_t offset, int whence) { return ::fseeko(f, static_cast<off_t>(offset), whence); }

int path_status(const char* path, FileStatus* st) {
  struct stat s;
  return done(::stat(path, &s), s, st);
}

int link_status(const char* path, FileStatus* st) {
  struct stat s;
  return done(::lstat(path, &s), s, st);
}

int fd_status(int fd, FileStatus* st) {
  struct stat s;
  return done(::fstat(fd, &s), s, st);
}

int stat_at(int dir, const char* name, FileStatus* st, bool follow) {
  struct stat s;
  return done(::fstatat(at_dir(dir), name, &s, follow ? 0 : AT_SYMLINK_NOFOLLOW), s, st);
}

int mkdir(const char* path, uint32_t mode) { return ::mkdir(path, static_cast<mode_t>(mode)); }
int mkdir_at(int dir, const char* name, uint32_t mode) { return ::mkdirat(at_dir(dir), name, static_cast<mode_t>(mode)); }
int unlink(const char* path) { return ::unlink(path); }
// Without AT_REMOVEDIR in the flags this does not remove directories.
int unlink_at(int dir, const char* name) { return ::unlinkat(at_dir(dir), name, 0); }
int rename(const char* from, const char* to) { return std::rename(from, to); }

int rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(at_dir(from_dir), from, at_dir(to_dir), to);
}

int link_unnamed(int fd, int dir, const char* name) {
  char proc_path[40];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open
  // file behind it. A name already taken fails with EEXIST.
  return ::linkat(AT_FDCWD, proc_path, at_dir(dir), name, AT_SYMLINK_FOLLOW);
}

namespace {

// Takes over d and closes it, so callers must not use the stream, or the descriptor under it,
// afterwards.
int list_stream(DIR* d, std::vector<std::string>& names) {
  names.clear();
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  ::closedir(d);
  return 0;
}

}  // namespace

bool name_can_be_held(const std::string&, std::string*) { return true; }

size_t root_length(const std::string& path) { return !path.empty() && path[0] == '/' ? 1 : 0; }

int list_dir(int dir_fd, std::vector<std::string>& names) {
  // closedir also closes the descriptor under the stream, so the stream gets a copy and dir_fd
  // stays open for the caller.
  const int fd = dup(dir_fd);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    // close may overwrite errno, which should still tell why the listing failed.
    const int e = errno;
    if (fd >= 0) ::close(fd);
    errno = e;
    return -1;
  }
  return list_stream(d, names);
}

int list_dir(const char* path, std::vector<std::string>& names) {
  DIR* d = ::opendir(path);
  return d ? list_stream(d, names) : -1;
}

int list_dir_status(int dir_fd, std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  entries.clear();
  if (list_dir(dir_fd, names) != 0) return -1;
  // Each entry keeps known == false, which tells the caller to ask for the status itself.
  entries.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) entries[i].name = std::move(names[i]);
  return 0;
}

// The mask drops the type bits, so a mode from FileStatus can be passed whole: 0100644 becomes
// 0644.
int chmod(int fd, uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)); }
int chown(int fd, uint32_t uid, uint32_t gid) { return ::fchown(fd, uid, gid); }

int set_mtime(int fd, int64_t mtime, uint32_t nsec) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(mtime);
  // futimens gives special meaning to some values beyond the nanosecond range; the remainder keeps
  // nsec below 1000000000, so none of them gets through.
  times[1].tv_nsec = static_cast<long>(nsec % 1000000000u);
  return ::futimens(fd, times);
}

namespace {

// The process's umask without changing it: Linux shows it in
// /proc/self/status.  Setting and restoring it instead would leave a window
// in which files that other threads create get the wider mode.
bool read_umask(mode_t& mask) {
  FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Umask:", 6) != 0) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(line + 6, &end, 8);
    // Counts only if strtoul consumed at least one digit and the value fits the permission bits.
    // "Umask:" followed by a tab and 0022 is read as octal 022.
    found = end != line + 6 && v <= 0777;
    if (found) mask = static_cast<mode_t>(v);
  }
  std::fclose(f);
  return found;
}

}  // namespace

uint32_t new_file_mode() {
  mode_t mask;
  if (!read_umask(mask)) {
    // umask can only be read by setting it, so this fallback puts the old value back at once.
    mask = ::umask(0);
    ::umask(mask);
  }
  // With a umask of 022 this gives 0644.
  return 0666 & ~mask;
}

bool read_link(const char* path, std::string& out) {
  struct stat st;
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  // Some links, such as those in /proc, report a size of 0 and get 256 bytes. The extra byte shows
  // truncation: a link of 10 bytes gets 11, and if readlink fills all 11 the link has grown since
  // lstat, so the call fails rather than return a cut target.
  std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
  const ssize_t n = ::readlink(path, buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return false;
  out.assign(buf.data(), static_cast<size_t>(n));
  return true;
}

bool current_dir(std::string& out) {
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return false;
  out = cwd;
  return true;
}

bool can_execute(const char* path) { return ::access(path, X_OK) == 0; }
bool can_write_dir(const char* path) { return ::access(path, W_OK | X_OK) == 0; }

// mkostemp writes the chosen name over the X's inside templ, so the caller finds the path there.
int make_temp(std::string& templ) { return ::mkostemp(templ.data(), O_CLOEXEC); }

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return t && *t ? t : "/tmp";
}

}  // namespace ozarn::os
