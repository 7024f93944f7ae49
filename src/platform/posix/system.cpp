// Process, environment, processors and terminal on a POSIX system.
#include "platform/system.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace ozarn::os {

// Answers questions about the process and its surroundings through thin POSIX and glibc calls,
// with fallbacks where a value cannot be had.
uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

unsigned processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

bool utc_time(int64_t t, std::tm* out) {
  const time_t tt = static_cast<time_t>(t);
  return ::gmtime_r(&tt, out) != nullptr;
}

// timegm ignores the local time zone and also normalizes the fields of *tm.
int64_t utc_seconds(std::tm* tm) { return static_cast<int64_t>(::timegm(tm)); }

// Setting these thresholds also stops glibc from adjusting its mmap threshold by itself.
void tune_allocator(int trim, int pad, int map_above) {
#ifdef __GLIBC__
  mallopt(M_TRIM_THRESHOLD, trim);
  mallopt(M_TOP_PAD, pad);
  mallopt(M_MMAP_THRESHOLD, map_above);
#else
  (void)trim, (void)pad, (void)map_above;
#endif
}

int set_env(const char* name, const char* value) { return ::setenv(name, value, 1); }
int unset_env(const char* name) { return ::unsetenv(name); }

bool is_terminal(FILE* f) { return ::isatty(::fileno(f)) == 1; }

int set_binary(FILE*) { return 0; }

// Returns 0 when f is not a terminal, so callers need a width of their own.
int terminal_width(FILE* f) {
  struct winsize ws {};
  if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

FILE* open_memory_stream(char** buffer, size_t* length) { return ::open_memstream(buffer, length); }
// Closing brings the buffer and length up to date; the caller then frees the buffer.
void close_memory_stream(FILE* f, char**, size_t*) { std::fclose(f); }

}  // namespace ozarn::os
