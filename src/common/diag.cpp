#include "common/diag.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace ozarn {

namespace {
std::string g_program_name = "ozarn";
FILE* g_out = nullptr;
FILE* g_err = nullptr;
thread_local FILE* t_err_capture = nullptr;
std::atomic<int> g_out_terminal{0};
}  // namespace

void set_program_name(const char* argv0) {
  if (!argv0) return;
  const char* slash = std::strrchr(argv0, '/');
  g_program_name = slash ? slash + 1 : argv0;
}

const char* program_name() { return g_program_name.c_str(); }

FILE* out_stream() { return g_out ? g_out : stdout; }
FILE* err_stream() {
  if (t_err_capture) return t_err_capture;
  return g_err ? g_err : stderr;
}

void set_streams(FILE* out, FILE* err) {
  g_out = out;
  g_err = err;
  g_out_terminal = 0;
}

std::string escape_controls(const std::string& name) {
  static const char NAMED[] = "abtnvfr";  // \a (7) .. \r (13)
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c >= 7 && c <= 13) {
      out.push_back('\\');
      out.push_back(NAMED[c - 7]);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out;
}

std::string shown_name(const std::string& name) {
  // One isatty per stream, not per line: 0 unknown, 1 no, 2 yes.
  if (g_out_terminal == 0) g_out_terminal = isatty(fileno(out_stream())) == 1 ? 2 : 1;
  return g_out_terminal == 2 ? escape_controls(name) : name;
}

ReportCapture::ReportCapture() : previous_(t_err_capture) {
  stream_ = open_memstream(&buffer_, &length_);
  // Without a memory stream the messages go out directly, as before.
  if (stream_) t_err_capture = stream_;
}

ReportCapture::~ReportCapture() { take(); }

std::string ReportCapture::take() {
  std::string text;
  if (!stream_) return text;
  t_err_capture = previous_;
  std::fclose(stream_);
  stream_ = nullptr;
  if (buffer_) text.assign(buffer_, length_);
  std::free(buffer_);
  buffer_ = nullptr;
  return text;
}

void out_of_memory() {
  report("%s: out of memory\n");
  std::fflush(out_stream());
  std::exit(2);
}

}  // namespace ozarn
