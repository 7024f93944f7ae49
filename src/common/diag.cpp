#include "common/diag.h"

#include <cstdlib>
#include <cstring>

namespace ozarn {

namespace {
std::string g_program_name = "ozarn";
FILE* g_out = nullptr;
FILE* g_err = nullptr;
}  // namespace

void set_program_name(const char* argv0) {
  if (!argv0) return;
  const char* slash = std::strrchr(argv0, '/');
  g_program_name = slash ? slash + 1 : argv0;
}

const char* program_name() { return g_program_name.c_str(); }

FILE* out_stream() { return g_out ? g_out : stdout; }
FILE* err_stream() { return g_err ? g_err : stderr; }

void set_streams(FILE* out, FILE* err) {
  g_out = out;
  g_err = err;
}

void out_of_memory() {
  report("%s: out of memory\n");
  std::fflush(out_stream());
  std::exit(2);
}

}  // namespace ozarn
