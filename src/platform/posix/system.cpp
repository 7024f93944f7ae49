// Process, environment, processors and terminal on a POSIX system.
#include "platform/system.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace ozarn::os {

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

unsigned processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

int set_env(const char* name, const char* value) { return ::setenv(name, value, 1); }
int unset_env(const char* name) { return ::unsetenv(name); }

bool is_terminal(FILE* f) { return ::isatty(::fileno(f)) == 1; }

int terminal_width(FILE* f) {
  struct winsize ws {};
  if (::ioctl(::fileno(f), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

FILE* open_memory_stream(char** buffer, size_t* length) { return ::open_memstream(buffer, length); }
void close_memory_stream(FILE* f, char**, size_t*) { std::fclose(f); }

}  // namespace ozarn::os
