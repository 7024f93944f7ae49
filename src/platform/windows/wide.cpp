/*
 * Translates between the program's side (UTF-8 strings, '/' paths, errno) and the system's
 * (UTF-16, '\' paths, GetLastError codes). system_path builds on widen and adds the long-path form
 * where the length calls for it; narrow takes text back the other way. The conversions do not
 * report malformed text, so is_utf8 is the separate check for callers that must refuse it. No
 * state is kept here apart from errno, which fail_with_last_error sets.
 */
#include "platform/windows/wide.h"

#include <cerrno>
#include <cstdint>

namespace ozarn::os {

bool is_utf8(const std::string& c) {
  for (size_t i = 0; i < c.size();) {
    const unsigned char b = static_cast<unsigned char>(c[i]);
    // n is the number of continuation bytes; 4 marks a byte that cannot start a character.
    const size_t n = b < 0x80 ? 0 : (b & 0xe0) == 0xc0 ? 1 : (b & 0xf0) == 0xe0 ? 2 : (b & 0xf8) == 0xf0 ? 3 : 4;
    if (n == 4 || i + n >= c.size()) return false;  // no lead byte, or cut short
    // The mask keeps the lead byte's payload: 0x1f, 0x0f or 0x07 for n of 1, 2 or 3. C3 A9 gives
    // 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = n == 0 ? b : b & (0x3f >> n);
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char x = static_cast<unsigned char>(c[i + k]);
      if ((x & 0xc0) != 0x80) return false;
      cp = cp << 6 | (x & 0x3f);
    }
    // No overlong forms, surrogates or values beyond U+10FFFF.
    static const uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
    // C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach, and is refused.
    if (cp < LEAST[n] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    i += n + 1;
  }
  return true;
}

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call measures, the second fills. With the length given, no terminator is counted.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {
// MAX_PATH less room for a file name of 8.3 that the system may append.
constexpr size_t CLASSIC_LIMIT = 248;
}  // namespace

std::wstring system_path(const std::string& path) {
  std::wstring w = widen(path);
  // Already in the long form, where the system does no slash conversion, so it passes untouched.
  if (w.rfind(L"\\\\?\\", 0) == 0) return w;
  for (wchar_t& c : w)
    if (c == L'/') c = L'\\';
  if (w.size() < CLASSIC_LIMIT) return w;
  // The long form takes no "." or ".." and no relative path: the full path
  // resolves them first.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  // The measuring call counts the terminator and the filling call does not, so the resize below
  // trims it.
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // A share needs its own prefix: "\\server\share" becomes "\\?\UNC\server\share".
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// Many codes fold into one errno, so callers can test for ENOENT or EEXIST as on POSIX; unlisted
// codes become EIO.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      return EIO;
  }
}

// Call it straight after the failed call, before another system call can replace the last error.
int fail_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

}  // namespace ozarn::os
