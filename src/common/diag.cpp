#include "common/diag.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process.h"
#include "platform/system.h"

namespace ozarn {

namespace {
std::string g_program_name = "ozarn";
FILE* g_out = nullptr;
FILE* g_err = nullptr;
thread_local ReportCapture* t_err_capture = nullptr;
std::atomic<int> g_out_terminal{0};
std::atomic<int> g_err_terminal{0};  // as g_out_terminal, for the error stream

// The status line.  Without it (the usual case) output takes no lock.
constexpr char ERASE_LINE[] = "\r\033[K";
std::atomic<bool> g_status_enabled{false};
std::mutex g_output_mu;
bool g_status_drawn = false;  // guarded by g_output_mu
int g_status_paused = 0;      // guarded by g_output_mu
std::string g_status_text;    // guarded by g_output_mu: the last line drawn

FILE* real_err_stream() { return g_err ? g_err : stderr; }

// Under g_output_mu.
void put_status_line() {
  FILE* err = real_err_stream();
  std::fputs("\r", err);
  std::fputs(g_status_text.c_str(), err);
  std::fputs("\033[K", err);
  std::fflush(err);
  g_status_drawn = true;
}

// Under g_output_mu.
void erase_status_line() {
  if (!g_status_drawn) return;
  FILE* err = real_err_stream();
  std::fputs(ERASE_LINE, err);
  std::fflush(err);
  g_status_drawn = false;
}
}  // namespace

OutputGuard::OutputGuard() {
  if (!g_status_enabled.load(std::memory_order_acquire)) return;
  g_output_mu.lock();
  locked_ = true;
  erase_status_line();
}

OutputGuard::~OutputGuard() {
  if (!locked_) return;
  // Whatever went to the output stream must be on the terminal before the
  // status line is drawn again below it.
  std::fflush(out_stream());
  if (g_status_paused == 0 && !g_status_text.empty()) put_status_line();
  g_output_mu.unlock();
}

void status_line_enable(bool on) {
  std::lock_guard<std::mutex> lk(g_output_mu);
  if (!on) erase_status_line();
  g_status_text.clear();
  g_status_enabled.store(on, std::memory_order_release);
}

void status_line_draw(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_output_mu);
  if (!g_status_enabled.load(std::memory_order_relaxed)) return;
  g_status_text = text;
  if (g_status_paused == 0) put_status_line();
}

StatusLinePause::StatusLinePause() {
  std::lock_guard<std::mutex> lk(g_output_mu);
  ++g_status_paused;
  erase_status_line();
}

StatusLinePause::~StatusLinePause() {
  std::lock_guard<std::mutex> lk(g_output_mu);
  --g_status_paused;
}

void set_program_name(const char* argv0) {
  if (!argv0) return;
  g_program_name = os::program_name(argv0);
}

const char* program_name() { return g_program_name.c_str(); }

FILE* out_stream() { return g_out ? g_out : stdout; }
FILE* err_stream() {
  if (t_err_capture)
    if (FILE* f = t_err_capture->stream()) return f;
  return g_err ? g_err : stderr;
}

void set_streams(FILE* out, FILE* err) {
  g_out = out;
  g_err = err;
  g_out_terminal = 0;
  g_err_terminal = 0;
}

bool err_is_terminal() {
  if (g_err_terminal == 0) g_err_terminal = os::is_terminal(real_err_stream()) ? 2 : 1;
  return g_err_terminal == 2;
}

namespace diag_detail {
ErrArg<const char*>::ErrArg(const char* s) : s_(s) {
  if (!s || !err_is_terminal()) return;
  for (const char* p = s; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f) {
      escaped_ = escape_controls(s);
      s_ = escaped_.c_str();
      return;
    }
  }
}
}  // namespace diag_detail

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
  if (g_out_terminal == 0) g_out_terminal = os::is_terminal(out_stream()) ? 2 : 1;
  return g_out_terminal == 2 ? escape_controls(name) : name;
}

ReportCapture::ReportCapture() : previous_(t_err_capture) { t_err_capture = this; }

ReportCapture::~ReportCapture() { take(); }

FILE* ReportCapture::stream() {
  // Made with the first message: most captures hold none.  Without a memory
  // stream the messages go out directly, as before.
  if (!stream_) stream_ = os::open_memory_stream(&buffer_, &length_);
  return stream_;
}

std::string ReportCapture::take() {
  std::string text;
  if (!active_) return text;
  active_ = false;
  t_err_capture = previous_;
  if (!stream_) return text;
  os::close_memory_stream(stream_, &buffer_, &length_);
  stream_ = nullptr;
  if (buffer_) text.assign(buffer_, length_);
  std::free(buffer_);
  buffer_ = nullptr;
  return text;
}

bool stream_flushed(FILE* f, int* error) {
  errno = 0;
  const bool flushed = std::fflush(f) == 0;
  if (flushed && !std::ferror(f)) return true;
  *error = !flushed && errno != 0 ? errno : EIO;  // an earlier failure left no error code
  return false;
}

void out_of_memory() {
  report("%s: out of memory\n");
  std::fflush(out_stream());
  std::exit(2);
}

}  // namespace ozarn
