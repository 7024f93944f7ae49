// The file-system calls of the program, one set for every system.  Files and
// directories are integer descriptors with the usual conventions: -1 (or
// false) with errno set on failure.  A directory descriptor names the
// directory for the *_at calls; CWD stands for the current directory.
// Paths are UTF-8 with '/' between components (Windows also takes '\').
// Every descriptor is closed across the start of another program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ozarn::os {

// The device that swallows what is written to it.
#ifdef _WIN32
constexpr char NULL_DEVICE[] = "NUL";
#else
constexpr char NULL_DEVICE[] = "/dev/null";
#endif

// The current directory as a directory descriptor.
constexpr int CWD = -100;

// The longest path the system takes whole, in bytes with the terminating
// zero (PATH_MAX); longer ones are opened piecewise where they can be.
#ifdef _WIN32
constexpr size_t PATH_LIMIT = 32768;
#else
constexpr size_t PATH_LIMIT = 4096;
#endif

// Flags of open() and open_at().
enum OpenFlags : int {
  READ = 0,
  WRITE = 1,
  READ_WRITE = 2,
  CREATE = 1 << 2,
  EXCLUSIVE = 1 << 3,  // with CREATE: fail with EEXIST when the name is taken
  TRUNCATE = 1 << 4,
  APPEND = 1 << 5,
  NO_FOLLOW = 1 << 6,   // the last component is never followed as a link (ELOOP)
  DIRECTORY = 1 << 7,   // only a directory is opened (ENOTDIR)
  NON_BLOCK = 1 << 8,   // a FIFO does not wait for its other end
  UNNAMED = 1 << 9,     // a file without a name in the directory given (EOPNOTSUPP where none can be made)
};

int open(const char* path, int flags, uint32_t mode = 0666);
int open_at(int dir, const char* name, int flags, uint32_t mode = 0666);
int close(int fd);
// A second descriptor of the same open file or directory.
int dup(int fd);
// Clears NON_BLOCK on an open descriptor.
int set_blocking(int fd);

// One read or write; bytes moved, or -1 (EINTR is retried inside).
int64_t read(int fd, void* buf, size_t n);
int64_t write(int fd, const void* buf, size_t n);
// At a position, leaving the position of the descriptor's reads alone on
// systems that can.
int64_t pread(int fd, void* buf, size_t n, uint64_t offset);
int64_t pwrite(int fd, const void* buf, size_t n, uint64_t offset);
// whence is SEEK_SET, SEEK_CUR or SEEK_END; the new position or -1.
int64_t seek(int fd, int64_t offset, int whence);
int truncate(int fd, uint64_t size);
// Space for size bytes reserved, else the file just made that long.
int allocate(int fd, uint64_t size);
// The n bytes at offset read as zeros from now on and take no space (a
// hole); the file's size stays.  0, or -1 where the file system cannot
// (the caller writes the zeros then).
int make_hole(int fd, uint64_t offset, uint64_t n);
// Copies n bytes at offset of from to the same offset of to inside the
// system where it can: the count copied, or -1 (copy by hand then).
int64_t copy_range(int from, int to, uint64_t offset, size_t n);
// Commits the file (for a directory: its entries) to stable storage.
int sync(int fd);

// The stream of a descriptor (which it then owns), and the descriptor of a
// stream.
FILE* fdopen(int fd, const char* mode);
int fileno(FILE* f);
// fopen for a path of this system's kind (UTF-8 on every system), and
// 64-bit positions of a stream.
FILE* fopen(const char* path, const char* mode);
int64_t ftell(FILE* f);
int fseek(FILE* f, int64_t offset, int whence);

// File types as the mode bits give them.
constexpr uint32_t TYPE_MASK = 0170000;
constexpr uint32_t TYPE_REGULAR = 0100000;
constexpr uint32_t TYPE_DIRECTORY = 0040000;
constexpr uint32_t TYPE_LINK = 0120000;
constexpr uint32_t TYPE_FIFO = 0010000;
constexpr uint32_t TYPE_CHAR = 0020000;
constexpr uint32_t TYPE_BLOCK = 0060000;
constexpr uint32_t TYPE_SOCKET = 0140000;

struct FileStatus {
  uint32_t mode = 0;  // type and permission bits
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
  uint32_t mtime_nsec = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t links = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// The modification time in nanoseconds since 1970.
inline int64_t mtime_ns(const FileStatus& st) { return st.mtime * 1000000000 + st.mtime_nsec; }

inline bool is_regular(uint32_t mode) { return (mode & TYPE_MASK) == TYPE_REGULAR; }
inline bool is_directory(uint32_t mode) { return (mode & TYPE_MASK) == TYPE_DIRECTORY; }
inline bool is_link(uint32_t mode) { return (mode & TYPE_MASK) == TYPE_LINK; }
inline bool is_fifo(uint32_t mode) { return (mode & TYPE_MASK) == TYPE_FIFO; }

// Links followed (stat, fstat) or not (lstat; stat_at with follow false).
int path_status(const char* path, FileStatus* st);
int link_status(const char* path, FileStatus* st);
int fd_status(int fd, FileStatus* st);
int stat_at(int dir, const char* name, FileStatus* st, bool follow);

// An existing name gives EEXIST.
int mkdir(const char* path, uint32_t mode = 0777);
int mkdir_at(int dir, const char* name, uint32_t mode = 0777);
int unlink(const char* path);
int unlink_at(int dir, const char* name);
// Replaces an existing file at to in one step.
int rename(const char* from, const char* to);
int rename_at(int from_dir, const char* from, int to_dir, const char* to);
// Gives a file made UNNAMED the name name in dir (never replacing anything).
int link_unnamed(int fd, int dir, const char* name);

// The length of the root that begins path: 1 for "/", 0 for a relative
// path; on Windows also "C:/" (3), "C:" (2), "//server/share/".
size_t root_length(const std::string& path);

// Whether every component of the '/'-separated relative path can be the
// name of a file here; false with the first that cannot in *bad.  On
// Windows that excludes < > : " | ? * \ and control characters, a trailing
// dot or space, and the device names (CON, PRN, AUX, NUL, COM1-9, LPT1-9,
// with or without an extension); elsewhere every name can be.
bool name_can_be_held(const std::string& rel, std::string* bad);

// The names in an open directory, "." and ".." left out, in the order the
// system gives them.
int list_dir(int dir_fd, std::vector<std::string>& names);
int list_dir(const char* path, std::vector<std::string>& names);

// A name of a directory listing, with its status where the listing itself
// gives it (Windows does, for whatever is not a link or junction): then
// status is what stat_at(dir, name, &status, true) would give, without
// opening the entry.  Elsewhere known stays false and the caller asks.
struct DirEntry {
  std::string name;
  bool known = false;
  FileStatus status;
};
int list_dir_status(int dir_fd, std::vector<DirEntry>& entries);

// Permission bits (07777), owner, modification time (the access time is
// left); an open file or directory.
int chmod(int fd, uint32_t mode);
int chown(int fd, uint32_t uid, uint32_t gid);
int set_mtime(int fd, int64_t mtime, uint32_t nsec = 0);  // nsec: 0..999999999
// The permission bits new files get: 0666 less the umask.
uint32_t new_file_mode();

// What a symbolic link holds; false when path is none.
bool read_link(const char* path, std::string& out);
// The current directory; false when it cannot be had.
bool current_dir(std::string& out);
// Whether path can be run as a program / written to and searched (a
// directory).
bool can_execute(const char* path);
bool can_write_dir(const char* path);
// A new file of our own, created exclusively from a template ending in
// "XXXXXX" (which it fills in); its descriptor, or -1.
int make_temp(std::string& templ);
// Where temporary files go: $TMPDIR, else the system's place for them.
std::string temp_dir();

}  // namespace ozarn::os
