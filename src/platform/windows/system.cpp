// Process, environment, processors and console on Windows.
#include "platform/system.h"

#include <io.h>
#include <windows.h>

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

bool utc_time(int64_t t, std::tm* out) {
  const __time64_t tt = t;
  return _gmtime64_s(out, &tt) == 0;
}

int64_t utc_seconds(std::tm* tm) { return static_cast<int64_t>(_mkgmtime64(tm)); }

void tune_allocator(int, int, int) {}

int set_env(const char* name, const char* value) { return _putenv_s(name, value) == 0 ? 0 : -1; }
int unset_env(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

namespace {
HANDLE handle_of(FILE* f) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))); }
}  // namespace

bool is_terminal(FILE* f) {
  DWORD mode;
  return GetConsoleMode(handle_of(f), &mode) != 0;
}

int terminal_width(FILE* f) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(handle_of(f), &info)) return 0;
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
