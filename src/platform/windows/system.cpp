// Process, environment, processors and console on Windows.
#include "platform/system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"

namespace ozarn::os {

uint64_t process_id() { return GetCurrentProcessId(); }

unsigned processor_count() {
  const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return n > 0 ? n : 1;
}

// The C runtime's calendar stops at the year 3000 and before 1970: the
// proleptic Gregorian calendar is computed here (days from 1970-01-01).
namespace {

int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool utc_time(int64_t t, std::tm* out) {
  int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  if (y - 1900 > INT32_MAX || y - 1900 < INT32_MIN) return false;
  *out = std::tm{};
  out->tm_year = static_cast<int>(y - 1900);
  out->tm_mon = static_cast<int>(m - 1);
  out->tm_mday = static_cast<int>(d);
  out->tm_hour = static_cast<int>(secs / 3600);
  out->tm_min = static_cast<int>(secs / 60 % 60);
  out->tm_sec = static_cast<int>(secs % 60);
  out->tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = static_cast<int>(days - days_from_civil(y, 1, 1));
  return true;
}

int64_t utc_seconds(std::tm* tm) {
  // Months beyond 0..11 carry into the year, as timegm does.
  int64_t y = int64_t{tm->tm_year} + 1900, m = tm->tm_mon;
  y += m / 12, m %= 12;
  if (m < 0) m += 12, --y;
  const int64_t t = (days_from_civil(y, m + 1, 1) + tm->tm_mday - 1) * 86400 + int64_t{tm->tm_hour} * 3600 +
                    int64_t{tm->tm_min} * 60 + tm->tm_sec;
  utc_time(t, tm);
  return t;
}

void tune_allocator(int, int, int) {}

int set_env(const char* name, const char* value) { return _putenv_s(name, value) == 0 ? 0 : -1; }
int unset_env(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

namespace {
HANDLE handle_of(FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }
}  // namespace

int set_binary(FILE* f) { return _setmode(_fileno(f), _O_BINARY) == -1 ? -1 : 0; }

// A console is a character device: a file or a pipe is told without asking
// the console (which is a round trip to another process under some
// emulations of the system).
bool is_terminal(FILE* f) {
  const HANDLE h = handle_of(f);
  DWORD mode;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) != 0;
}

int terminal_width(FILE* f) {
  const HANDLE h = handle_of(f);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// There is no memory stream: the text goes to a temporary file without a
// name, read back whole at the end.
FILE* open_memory_stream(char**, size_t*) {
  std::string name = temp_dir() + "/.ozarn-msg-XXXXXX";
  const int fd = make_temp(name);
  if (fd < 0) return nullptr;
  unlink(name.c_str());  // gone once closed
  FILE* f = fdopen(fd, "w+b");
  if (!f) close(fd);
  return f;
}

void close_memory_stream(FILE* f, char** buffer, size_t* length) {
  *buffer = nullptr;
  *length = 0;
  std::fflush(f);
  const int64_t size = os::ftell(f);
  if (size > 0 && os::fseek(f, 0, SEEK_SET) == 0) {
    char* b = static_cast<char*>(std::malloc(static_cast<size_t>(size) + 1));
    if (b) {
      const size_t n = std::fread(b, 1, static_cast<size_t>(size), f);
      b[n] = '\0';
      *buffer = b;
      *length = n;
    }
  }
  std::fclose(f);
}

}  // namespace ozarn::os
