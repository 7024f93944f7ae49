// The file-system calls on Windows.  Files are C runtime descriptors over
// handles opened with every share flag, so that a file can be renamed over
// or removed while it is open, as on POSIX.  A directory descriptor is a
// number of this layer's own (from FIRST_DIR_FD up, beyond any the C
// runtime gives) for a handle on the directory, which keeps it from being
// removed, and the directory's full path, from which the *_at calls name
// what is below it.  Its copies share the one handle, so that dup and close
// of a directory cost no call to the system.
#include "platform/fs.h"

#include <fcntl.h>
#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/windows/wide.h"

#include <winternl.h>

namespace ozarn::os {

namespace {

// An open directory: closed when its last descriptor goes.
struct OpenDir {
  HANDLE handle;
  std::wstring path;  // full path
  OpenDir(HANDLE h, std::wstring p) : handle(h), path(std::move(p)) {}
  ~OpenDir() { CloseHandle(handle); }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
};

constexpr int FIRST_DIR_FD = 1 << 24;
bool is_dir_fd(int fd) { return fd >= FIRST_DIR_FD; }

std::mutex g_dirs_mu;
std::map<int, std::shared_ptr<OpenDir>> g_dirs;  // directory descriptor -> its directory
std::vector<int> g_free_dir_fds;                 // numbers given back, used again first
int g_next_dir_fd = FIRST_DIR_FD;

// A new descriptor for dir; -1 with EMFILE when the numbers ran out.
int add_dir_fd(std::shared_ptr<OpenDir> dir) {
  std::lock_guard<std::mutex> lk(g_dirs_mu);
  int fd;
  if (!g_free_dir_fds.empty()) {
    fd = g_free_dir_fds.back();
    g_free_dir_fds.pop_back();
  } else if (g_next_dir_fd < INT32_MAX) {
    fd = g_next_dir_fd++;
  } else {
    errno = EMFILE;
    return -1;
  }
  g_dirs[fd] = std::move(dir);
  return fd;
}

std::shared_ptr<OpenDir> dir_of(int fd) {
  if (!is_dir_fd(fd)) return nullptr;
  std::lock_guard<std::mutex> lk(g_dirs_mu);
  auto it = g_dirs.find(fd);
  return it == g_dirs.end() ? nullptr : it->second;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int64_t EPOCH_DIFF = 116444736000000000LL;  // 1601 to 1970 in 100 ns

// FileInternalInformation of NtQueryInformationFile: the file's index on
// its volume.
struct FILE_INTERNAL_INFORMATION_ {
  int64_t IndexNumber;
};
constexpr int FILE_INTERNAL_INFORMATION_CLASS = 6;

bool dir_path(int fd, std::wstring& out) {
  const std::shared_ptr<OpenDir> d = dir_of(fd);
  if (!d) return false;
  out = d->path;
  return true;
}

bool is_absolute(const std::string& p) {
  return (!p.empty() && (p[0] == '/' || p[0] == '\\')) ||
         (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z'));
}

std::wstring full_path(const std::wstring& w) {
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

// The system path of name in dir; false with errno when dir is none.
bool resolve(int dir, const char* name, std::wstring& out) {
  const std::string n = name ? name : "";
  // A name that is no UTF-8 has no UTF-16 form: it would be looked up or
  // made under another name.
  if (!is_utf8(n)) {
    errno = EILSEQ;
    return false;
  }
  std::wstring base;
  if (dir == CWD || is_absolute(n)) {
    out = system_path(n);
    return true;
  }
  if (!dir_path(dir, base)) {
    errno = EBADF;
    return false;
  }
  if (n.empty() || n == ".") {
    out = base;
    return true;
  }
  std::wstring rel = widen(n);
  for (wchar_t& c : rel)
    if (c == L'/') c = L'\\';
  if (!base.empty() && base.back() != L'\\') base += L'\\';
  out = base + rel;
  if (out.size() >= 248 && out.rfind(L"\\\\?\\", 0) != 0)
    out = out.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + out.substr(2) : L"\\\\?\\" + out;
  return true;
}

int64_t unix_time(const FILETIME& ft, uint32_t* nsec) {
  const int64_t t = (static_cast<int64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) - EPOCH_DIFF;
  int64_t s = t / 10000000, r = t % 10000000;
  if (r < 0) r += 10000000, --s;
  if (nsec) *nsec = static_cast<uint32_t>(r * 100);
  return s;
}

void fill(const BY_HANDLE_FILE_INFORMATION& info, bool as_link, FileStatus* st) {
  const DWORD a = info.dwFileAttributes;
  if (as_link)
    st->mode = TYPE_LINK | 0777;
  else if (a & FILE_ATTRIBUTE_DIRECTORY)
    st->mode = TYPE_DIRECTORY | 0755;
  else
    st->mode = TYPE_REGULAR | ((a & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
  st->size = (a & FILE_ATTRIBUTE_DIRECTORY) ? 0 : (static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  st->mtime = unix_time(info.ftLastWriteTime, &st->mtime_nsec);
  st->device = info.dwVolumeSerialNumber;
  st->inode = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  st->links = info.nNumberOfLinks;
  st->uid = st->gid = 0;
}

// Status from the handle's basic, standard and internal information: what
// GetFileInformationByHandle gives without its query of the volume, which
// costs a round trip to the volume's driver.  The device is told from the
// path's root instead (a drive letter or a UNC share).
int status_of(HANDLE h, bool as_link, uint64_t device, FileStatus* st) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  FILE_INTERNAL_INFORMATION_ internal{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return fail_with_last_error();
  IO_STATUS_BLOCK io;
  if (NtQueryInformationFile(h, &io, &internal, sizeof internal,
                             static_cast<FILE_INFORMATION_CLASS>(FILE_INTERNAL_INFORMATION_CLASS)) != 0) {
    errno = EIO;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  info.dwFileAttributes = basic.FileAttributes;
  info.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart);
  info.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(basic.LastWriteTime.QuadPart >> 32);
  info.nFileSizeLow = static_cast<DWORD>(standard.EndOfFile.QuadPart);
  info.nFileSizeHigh = static_cast<DWORD>(standard.EndOfFile.QuadPart >> 32);
  info.nNumberOfLinks = standard.NumberOfLinks;
  info.nFileIndexLow = static_cast<DWORD>(internal.IndexNumber);
  info.nFileIndexHigh = static_cast<DWORD>(internal.IndexNumber >> 32);
  fill(info, as_link, st);
  st->device = device;
  return 0;
}

// A number for the volume of a full path, from its root.
uint64_t device_of(const std::wstring& path) {
  std::wstring p = path;
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) p = L"\\\\" + p.substr(8);
  else if (p.rfind(L"\\\\?\\", 0) == 0) p = p.substr(4);
  size_t end = 0;
  if (p.size() >= 2 && p[1] == L':') {
    end = 2;
  } else if (p.rfind(L"\\\\", 0) == 0) {
    end = p.find(L'\\', 2);
    end = end == std::wstring::npos ? p.size() : p.find(L'\\', end + 1);
    if (end == std::wstring::npos) end = p.size();
  }
  uint64_t h = 1469598103934665603ull;  // FNV-1a of the upper-cased root
  for (size_t i = 0; i < end; ++i) h = (h ^ static_cast<uint64_t>(towupper(p[i]))) * 1099511628211ull;
  return h;
}

int stat_path(const std::wstring& p, FileStatus* st, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  FILE_BASIC_INFO basic;
  const bool link = !follow && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                    (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  const int r = status_of(h, link, device_of(p.rfind(L"\\\\?\\", 0) == 0 ? p : full_path(p)), st);
  const int e = errno;
  CloseHandle(h);
  errno = e;
  return r;
}

int open_dir_handle(const std::wstring& p) {
  HANDLE h = CreateFileW(p.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  std::shared_ptr<OpenDir> dir;
  try {
    dir = std::make_shared<OpenDir>(h, p.rfind(L"\\\\?\\", 0) == 0 ? p : full_path(p));
  } catch (const std::bad_alloc&) {
    CloseHandle(h);
    errno = ENOMEM;
    return -1;
  }
  return add_dir_fd(std::move(dir));
}

// The handle of a file descriptor; none for a directory descriptor, which
// the C runtime does not know.
HANDLE handle_of(int fd) {
  if (is_dir_fd(fd)) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Whether fd cannot be read or written as a file (a directory), with errno
// set then.
bool not_a_file(int fd) {
  if (!is_dir_fd(fd)) return false;
  errno = dir_of(fd) ? EISDIR : EBADF;
  return true;
}

// The handles positioned reads and writes go through, kept for every file
// descriptor this layer opened and only it closes (none made into a stream,
// which the C runtime closes): opening one for every call costs round trips
// to the server under wine.  One handle serves one call at a time; as many
// are made as calls run at once, and all go with the descriptor.
struct Positional {
  HANDLE original = INVALID_HANDLE_VALUE;
  std::vector<HANDLE> idle[2];  // for reading, for writing
};
std::mutex g_positional_mu;
std::map<int, Positional> g_positional;

void close_all(Positional& p) {
  for (std::vector<HANDLE>& v : p.idle)
    for (HANDLE h : v) CloseHandle(h);
}

void positional_open(int fd, HANDLE original) {
  Positional stale;
  std::lock_guard<std::mutex> lk(g_positional_mu);
  try {
    Positional& p = g_positional[fd];
    std::swap(stale, p);
    p.original = original;
  } catch (const std::bad_alloc&) {  // the descriptor's calls open handles of their own then
  }
  close_all(stale);
}

void positional_forget(int fd) {
  Positional gone{};
  {
    std::lock_guard<std::mutex> lk(g_positional_mu);
    auto it = g_positional.find(fd);
    if (it == g_positional.end()) return;
    gone = std::move(it->second);
    g_positional.erase(it);
  }
  close_all(gone);
}

// A handle for one positioned call on fd (whose handle is original), with
// *pooled set: an idle one, else a new one (INVALID_HANDLE_VALUE when it
// cannot be opened) that joins the descriptor's after the call.  *pooled
// stays false for a descriptor not kept here.
HANDLE positional_take(int fd, HANDLE original, bool write, bool* pooled) {
  {
    std::lock_guard<std::mutex> lk(g_positional_mu);
    auto it = g_positional.find(fd);
    if (it == g_positional.end() || it->second.original != original) return INVALID_HANDLE_VALUE;
    *pooled = true;
    std::vector<HANDLE>& idle = it->second.idle[write];
    if (!idle.empty()) {
      HANDLE h = idle.back();
      idle.pop_back();
      return h;
    }
  }
  return ReOpenFile(original, write ? GENERIC_WRITE : GENERIC_READ, SHARE_ALL, 0);
}

// false when the descriptor is no longer kept (the caller closes own).
bool positional_give_back(int fd, HANDLE original, bool write, HANDLE own) {
  std::lock_guard<std::mutex> lk(g_positional_mu);
  auto it = g_positional.find(fd);
  if (it == g_positional.end() || it->second.original != original) return false;
  try {
    it->second.idle[write].push_back(own);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// A new file of the name name (one component) in the directory of dir_fd,
// made relative to the directory's handle and matched by its exact name:
// the names made this way are the program's own (staged and temporary
// files), which no other can take in another case.  A lookup without
// regard to case (as CreateFileW asks for) has wine walk the whole path and
// read through the directory for every name that is not there yet; the
// system matches without regard to case wherever it is set to.
// INVALID_HANDLE_VALUE with errno EEXIST when the name is taken, else with
// errno 0 when this way is not open (the caller takes CreateFileW's).
HANDLE create_new_below(int dir_fd, const char* name, DWORD access) {
  errno = 0;
  const std::shared_ptr<OpenDir> d = dir_of(dir_fd);
  if (!d || !name || !*name || std::strpbrk(name, "/\\:") || !is_utf8(name)) return INVALID_HANDLE_VALUE;
  std::wstring w = widen(name);
  UNICODE_STRING us;
  us.Buffer = w.data();
  us.Length = us.MaximumLength = static_cast<USHORT>(w.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, 0, d->handle, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE h = INVALID_HANDLE_VALUE;
  constexpr ULONG FILE_CREATE_ = 2, FILE_NON_DIRECTORY_FILE_ = 0x40, FILE_SYNCHRONOUS_IO_NONALERT_ = 0x20;
  const NTSTATUS st = NtCreateFile(&h, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &oa, &io, nullptr,
                                   FILE_ATTRIBUTE_NORMAL, SHARE_ALL, FILE_CREATE_,
                                   FILE_NON_DIRECTORY_FILE_ | FILE_SYNCHRONOUS_IO_NONALERT_, nullptr, 0);
  if (st == 0) return h;
  constexpr NTSTATUS NAME_COLLISION = static_cast<NTSTATUS>(0xC0000035);
  if (st == NAME_COLLISION) errno = EEXIST;
  return INVALID_HANDLE_VALUE;
}

}  // namespace

int open(const char* path, int flags, uint32_t mode) { return open_at(CWD, path, flags, mode); }

int open_at(int dir, const char* name, int flags, uint32_t mode) {
  (void)mode;
  if (flags & UNNAMED) {
    errno = EOPNOTSUPP;
    return -1;
  }
  std::wstring p;
  if (!resolve(dir, name, p)) return -1;
  // A file made exclusively needs no look first: its creation fails when
  // the name is taken, by anything (and a name looked up in vain costs
  // much under some emulations of the system).
  const bool make_new = (flags & CREATE) && (flags & EXCLUSIVE) && !(flags & DIRECTORY);
  const DWORD attrs = make_new ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(p.c_str());
  const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
  if (exists && (flags & NO_FOLLOW) && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = ELOOP;
    return -1;
  }
  if (exists && (flags & CREATE) && (flags & EXCLUSIVE)) {
    errno = EEXIST;
    return -1;
  }
  if (flags & DIRECTORY) {
    if (!exists) return fail_with_last_error();
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = ENOTDIR;
      return -1;
    }
    return open_dir_handle(p);
  }
  if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    if ((flags & 3) != READ) {
      errno = EISDIR;
      return -1;
    }
    return open_dir_handle(p);
  }
  DWORD access = 0;
  int crt = _O_BINARY;
  switch (flags & 3) {
    case WRITE: access = GENERIC_WRITE, crt |= _O_WRONLY; break;
    case READ_WRITE: access = GENERIC_READ | GENERIC_WRITE, crt |= _O_RDWR; break;
    default: access = GENERIC_READ, crt |= _O_RDONLY; break;
  }
  if (flags & APPEND) crt |= _O_APPEND;
  DWORD disposition = OPEN_EXISTING;
  if (flags & CREATE)
    disposition = (flags & EXCLUSIVE) ? CREATE_NEW : (flags & TRUNCATE) ? CREATE_ALWAYS : OPEN_ALWAYS;
  else if (flags & TRUNCATE)
    disposition = TRUNCATE_EXISTING;
  const DWORD fl = FILE_ATTRIBUTE_NORMAL | ((flags & NO_FOLLOW) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = make_new ? create_new_below(dir, name, access) : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE && errno == EEXIST) return -1;
  if (h == INVALID_HANDLE_VALUE) h = CreateFileW(p.c_str(), access, SHARE_ALL, nullptr, disposition, fl, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return fd;
  }
  positional_open(fd, h);
  return fd;
}

int close(int fd) {
  if (is_dir_fd(fd)) {
    std::shared_ptr<OpenDir> gone;  // closed once the lock is released
    std::lock_guard<std::mutex> lk(g_dirs_mu);
    auto it = g_dirs.find(fd);
    if (it == g_dirs.end()) {
      errno = EBADF;
      return -1;
    }
    gone = std::move(it->second);
    g_dirs.erase(it);
    g_free_dir_fds.push_back(fd);
    return 0;
  }
  positional_forget(fd);
  return _close(fd);
}

int dup(int fd) {
  if (is_dir_fd(fd)) {
    std::shared_ptr<OpenDir> d = dir_of(fd);
    if (!d) {
      errno = EBADF;
      return -1;
    }
    return add_dir_fd(std::move(d));
  }
  return _dup(fd);
}

int set_blocking(int) { return 0; }

namespace {
constexpr size_t MAX_IO = size_t{1} << 30;
}  // namespace

int64_t read(int fd, void* buf, size_t n) {
  if (not_a_file(fd)) return -1;
  return _read(fd, buf, static_cast<unsigned>(n < MAX_IO ? n : MAX_IO));
}

int64_t write(int fd, const void* buf, size_t n) {
  if (not_a_file(fd)) return -1;
  return _write(fd, buf, static_cast<unsigned>(n < MAX_IO ? n : MAX_IO));
}

namespace {

// ReadFile and WriteFile at an offset move the position of the handle they
// use, which other threads may be reading from in turn: they go through a
// handle of their own on the same file.
template <class Io>
int64_t at_offset(int fd, uint64_t offset, bool write, Io io) {
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  bool pooled = false;
  HANDLE own = positional_take(fd, h, write, &pooled);
  if (!pooled) own = ReOpenFile(h, write ? GENERIC_WRITE : GENERIC_READ, SHARE_ALL, 0);
  if (own == INVALID_HANDLE_VALUE) return fail_with_last_error();
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  const BOOL ok = io(own, &ov, &done);
  const DWORD error = ok ? 0 : GetLastError();
  if (!pooled || !positional_give_back(fd, h, write, own)) CloseHandle(own);
  if (!ok) {
    if (error == ERROR_HANDLE_EOF) return 0;
    errno = errno_of(error);
    return -1;
  }
  return done;
}

}  // namespace

int64_t pread(int fd, void* buf, size_t n, uint64_t offset) {
  const DWORD want = static_cast<DWORD>(n < MAX_IO ? n : MAX_IO);
  return at_offset(fd, offset, false,
                   [&](HANDLE h, OVERLAPPED* ov, DWORD* done) { return ReadFile(h, buf, want, done, ov); });
}

int64_t pwrite(int fd, const void* buf, size_t n, uint64_t offset) {
  const DWORD want = static_cast<DWORD>(n < MAX_IO ? n : MAX_IO);
  return at_offset(fd, offset, true,
                   [&](HANDLE h, OVERLAPPED* ov, DWORD* done) { return WriteFile(h, buf, want, done, ov); });
}

int64_t seek(int fd, int64_t offset, int whence) {
  if (not_a_file(fd)) return -1;
  return _lseeki64(fd, offset, whence);
}

// Holes need the file marked sparse first; the zeros are written instead.
int make_hole(int, uint64_t, uint64_t) {
  errno = ENOTSUP;
  return -1;
}

int truncate(int fd, uint64_t size) {
  if (not_a_file(fd)) return -1;
  const errno_t e = _chsize_s(fd, static_cast<int64_t>(size));
  if (e != 0) {
    errno = e;
    return -1;
  }
  return 0;
}

int allocate(int fd, uint64_t size) { return truncate(fd, size); }

int64_t copy_range(int, int, uint64_t, size_t) {
  errno = EOPNOTSUPP;
  return -1;
}

int sync(int fd) {
  if (is_dir_fd(fd)) {  // a directory's entries need no flush here
    if (dir_of(fd)) return 0;
    errno = EBADF;
    return -1;
  }
  HANDLE h = handle_of(fd);
  if (GetFileType(h) != FILE_TYPE_DISK) return 0;
  return FlushFileBuffers(h) ? 0 : fail_with_last_error();
}

FILE* fdopen(int fd, const char* mode) {
  if (not_a_file(fd)) return nullptr;
  positional_forget(fd);  // the stream closes the descriptor without this layer
  return _fdopen(fd, mode);
}
int fileno(FILE* f) { return _fileno(f); }

FILE* fopen(const char* path, const char* mode) {
  const std::string m = mode;
  int flags = READ;
  const bool plus = m.find('+') != std::string::npos;
  if (m[0] == 'r')
    flags = plus ? READ_WRITE : READ;
  else if (m[0] == 'w')
    flags = (plus ? READ_WRITE : WRITE) | CREATE | TRUNCATE;
  else if (m[0] == 'a')
    flags = (plus ? READ_WRITE : WRITE) | CREATE | APPEND;
  if (m.find('x') != std::string::npos) flags |= EXCLUSIVE;
  const int fd = open(path, flags);
  if (fd < 0) return nullptr;
  positional_forget(fd);  // the stream closes the descriptor without this layer
  std::string crt_mode;
  for (char c : m)
    if (c != 'x' && c != 'b') crt_mode += c;
  crt_mode += 'b';
  FILE* f = _fdopen(fd, crt_mode.c_str());
  if (!f) close(fd);
  return f;
}

int64_t ftell(FILE* f) { return _ftelli64(f); }
int fseek(FILE* f, int64_t offset, int whence) { return _fseeki64(f, offset, whence); }

int path_status(const char* path, FileStatus* st) { return stat_at(CWD, path, st, true); }
int link_status(const char* path, FileStatus* st) { return stat_at(CWD, path, st, false); }

int fd_status(int fd, FileStatus* st) {
  if (is_dir_fd(fd)) {
    const std::shared_ptr<OpenDir> d = dir_of(fd);
    if (!d) {
      errno = EBADF;
      return -1;
    }
    *st = FileStatus();
    return status_of(d->handle, false, device_of(d->path), st);
  }
  HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  *st = FileStatus();
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: st->mode = TYPE_CHAR | 0666; return 0;
    case FILE_TYPE_PIPE: st->mode = TYPE_FIFO | 0600; return 0;
    default: break;
  }
  return status_of(h, false, 0, st);
}

int stat_at(int dir, const char* name, FileStatus* st, bool follow) {
  std::wstring p;
  if (!resolve(dir, name, p)) return -1;
  return stat_path(p, st, follow);
}

int mkdir(const char* path, uint32_t mode) { return mkdir_at(CWD, path, mode); }

int mkdir_at(int dir, const char* name, uint32_t) {
  std::wstring p;
  if (!resolve(dir, name, p)) return -1;
  return CreateDirectoryW(p.c_str(), nullptr) ? 0 : fail_with_last_error();
}

int unlink(const char* path) { return unlink_at(CWD, path); }

int unlink_at(int dir, const char* name) {
  std::wstring p;
  if (!resolve(dir, name, p)) return -1;
  if (DeleteFileW(p.c_str())) return 0;
  // A read-only file goes as on POSIX, where only the directory matters.
  const DWORD a = GetFileAttributesW(p.c_str());
  if (GetLastError() == ERROR_ACCESS_DENIED || (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY))) {
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(p.c_str(), a & ~FILE_ATTRIBUTE_READONLY) && DeleteFileW(p.c_str()))
      return 0;
  }
  return fail_with_last_error();
}

int rename(const char* from, const char* to) { return rename_at(CWD, from, CWD, to); }

int rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  std::wstring f, t;
  if (!resolve(from_dir, from, f) || !resolve(to_dir, to, t)) return -1;
  const DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(f.c_str(), t.c_str(), how)) return 0;
  const DWORD error = GetLastError();
  const DWORD a = GetFileAttributesW(t.c_str());
  if (error == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) &&
      !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    // A read-only target is replaced as on POSIX.
    SetFileAttributesW(t.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
    if (MoveFileExW(f.c_str(), t.c_str(), how)) return 0;
    SetFileAttributesW(t.c_str(), a);
  }
  errno = errno_of(error);
  return -1;
}

int link_unnamed(int, int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

namespace {

int list_path(const std::wstring& dir, std::vector<std::string>& names) {
  names.clear();
  std::wstring pattern = dir;
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return 0;
    return fail_with_last_error();
  }
  do {
    const std::wstring n = fd.cFileName;
    if (n != L"." && n != L"..") names.push_back(narrow(n));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return 0;
}

}  // namespace

int list_dir(int dir_fd, std::vector<std::string>& names) {
  std::wstring p;
  if (!dir_path(dir_fd, p)) {
    errno = ENOTDIR;
    return -1;
  }
  return list_path(p, names);
}

int list_dir_status(int dir_fd, std::vector<DirEntry>& entries) {
  entries.clear();
  std::wstring dir;
  if (!dir_path(dir_fd, dir)) {
    errno = ENOTDIR;
    return -1;
  }
  // A handle of its own: the place reached in a listing belongs to the
  // handle, and other threads may list through the descriptor's.
  HANDLE h = CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, SHARE_ALL, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const uint64_t device = device_of(dir);
  std::vector<unsigned char> buf(64 * 1024);
  int result = 0;
  for (;;) {
    if (!GetFileInformationByHandleEx(h, FileIdBothDirectoryInfo, buf.data(), static_cast<DWORD>(buf.size()))) {
      const DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        errno = errno_of(error);
        result = -1;
      }
      break;
    }
    for (size_t at = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
      const std::wstring n(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") {
        DirEntry e;
        e.name = narrow(n);
        // A link or junction is opened (and followed) by the caller.
        e.known = !(info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        if (e.known) {
          BY_HANDLE_FILE_INFORMATION bh{};
          bh.dwFileAttributes = info->FileAttributes;
          bh.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(info->LastWriteTime.QuadPart);
          bh.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(info->LastWriteTime.QuadPart >> 32);
          bh.nFileSizeLow = static_cast<DWORD>(info->EndOfFile.QuadPart);
          bh.nFileSizeHigh = static_cast<DWORD>(info->EndOfFile.QuadPart >> 32);
          bh.nNumberOfLinks = 1;
          bh.nFileIndexLow = static_cast<DWORD>(info->FileId.QuadPart);
          bh.nFileIndexHigh = static_cast<DWORD>(info->FileId.QuadPart >> 32);
          fill(bh, false, &e.status);
          e.status.device = device;
        }
        entries.push_back(std::move(e));
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
  CloseHandle(h);
  return result;
}

int list_dir(const char* path, std::vector<std::string>& names) {
  FileStatus st;
  if (path_status(path, &st) != 0) return -1;
  if (!is_directory(st.mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return list_path(full_path(system_path(path)), names);
}

namespace {

// A handle on fd's file or directory that may change its attributes and
// times; closed by the caller when *own.
HANDLE attribute_handle(int fd, bool* own) {
  std::wstring p;
  *own = is_dir_fd(fd);
  if (!*own) return handle_of(fd);
  if (!dir_path(fd, p)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

int chmod(int fd, uint32_t mode) {
  // Only the owner's write bit has a counterpart: the read-only attribute
  // of a file.  Directories keep theirs.
  if (is_dir_fd(fd)) {
    if (dir_of(fd)) return 0;
    errno = EBADF;
    return -1;
  }
  HANDLE h = handle_of(fd);
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return fail_with_last_error();
  const DWORD old = info.FileAttributes;
  DWORD a = (mode & 0200) ? (old & ~FILE_ATTRIBUTE_READONLY) : (old | FILE_ATTRIBUTE_READONLY);
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  if (a == old) return 0;
  FILE_BASIC_INFO set{};
  set.FileAttributes = a;
  return SetFileInformationByHandle(h, FileBasicInfo, &set, sizeof set) ? 0 : fail_with_last_error();
}

int chown(int, uint32_t, uint32_t) { return 0; }

int set_mtime(int fd, int64_t mtime, uint32_t nsec) {
  bool own = false;
  HANDLE h = attribute_handle(fd, &own);
  if (h == INVALID_HANDLE_VALUE) return fail_with_last_error();
  const int64_t t = mtime * 10000000 + (nsec % 1000000000u) / 100 + EPOCH_DIFF;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
  const BOOL ok = t >= 0 && SetFileTime(h, nullptr, nullptr, &ft);
  const DWORD error = GetLastError();
  if (own) CloseHandle(h);
  if (!ok) {
    errno = t < 0 ? EINVAL : errno_of(error);
    return -1;
  }
  return 0;
}

uint32_t new_file_mode() { return 0666; }

bool read_link(const char*, std::string&) { return false; }

bool current_dir(std::string& out) {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return false;
  std::wstring w(n, L'\0');
  w.resize(GetCurrentDirectoryW(n, w.data()));
  out = narrow(w);
  for (char& c : out)
    if (c == '\\') c = '/';
  return true;
}

bool can_execute(const char* path) {
  FileStatus st;
  return path_status(path, &st) == 0 && is_regular(st.mode);
}

bool can_write_dir(const char* path) {
  FileStatus st;
  return path_status(path, &st) == 0 && is_directory(st.mode);
}

int make_temp(std::string& templ) {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (templ.size() < 6 || templ.compare(templ.size() - 6, 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t x = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^ (++counter * 0x9E3779B97F4A7C15ull);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    for (size_t i = templ.size() - 6; i < templ.size(); ++i) {
      templ[i] = ALPHABET[x % 62];
      x /= 62;
    }
    const int fd = open(templ.c_str(), READ_WRITE | CREATE | EXCLUSIVE, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

std::string temp_dir() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return ".";
  std::string out = narrow(buf, n);
  while (out.size() > 3 && (out.back() == '\\' || out.back() == '/')) out.pop_back();
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

}  // namespace ozarn::os
