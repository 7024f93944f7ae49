// Process-wide message prefix and the two output streams.
//
// Every diagnostic of the program is one line on the error stream that starts
// with program_name() and a colon; listings, progress and summaries go to the
// output stream.  The message templates keep their leading "%s: " so that the
// texts can be reviewed exactly as they are printed; report() fills that first
// "%s" with the program name.
#pragma once

#include <cstdio>
#include <string>

namespace ozarn {

// The text of argv[0] after its last '/' (all of it when it has none).
void set_program_name(const char* argv0);
const char* program_name();

// Streams used for listings (out) and diagnostics (err); stdout/stderr unless
// a test redirects them.
FILE* out_stream();
FILE* err_stream();
void set_streams(FILE* out, FILE* err);

// While one lives, the calling thread's diagnostics (err_stream()) are kept
// in memory: a job on a worker thread hands them to the thread that prints
// its results, so that they appear in the order of the results.
class ReportCapture {
 public:
  ReportCapture();
  ~ReportCapture();
  ReportCapture(const ReportCapture&) = delete;
  ReportCapture& operator=(const ReportCapture&) = delete;
  // Ends the capture; what was reported meanwhile.
  std::string take();
  // Where the messages go while it lives (null: nowhere to keep them).
  FILE* stream();

 private:
  FILE* stream_ = nullptr;
  ReportCapture* previous_ = nullptr;
  bool active_ = true;
  char* buffer_ = nullptr;
  size_t length_ = 0;
};

// The status line: one self-overwriting line at the foot of the error stream
// when that is a terminal (the progress of a long operation).  Every other
// output first erases it (the next drawing brings it back), under one lock,
// so that no line is ever written into the middle of it.
class OutputGuard {
 public:
  OutputGuard();
  ~OutputGuard();
  OutputGuard(const OutputGuard&) = delete;
  OutputGuard& operator=(const OutputGuard&) = delete;

 private:
  bool locked_ = false;
};
// Enables the status line (true) or disables and erases it (false).
void status_line_enable(bool on);
// Draws text as the status line, unless it is disabled or paused.
void status_line_draw(const std::string& text);
// While one lives (a question waits for an answer), the status line is
// erased and not drawn.
class StatusLinePause {
 public:
  StatusLinePause();
  ~StatusLinePause();
  StatusLinePause(const StatusLinePause&) = delete;
  StatusLinePause& operator=(const StatusLinePause&) = delete;
};

// Whether the error stream (the real one, not a capture) is a terminal.
bool err_is_terminal();

namespace diag_detail {
// Never called nor defined: a call to it inside sizeof has the compiler check
// a message's arguments against its template, at no cost when it runs.
// (On Windows the C runtime's own printf would be assumed: the program
// prints through the GNU one there, which knows %zu and %llu.)
#if defined(__MINGW32__) && !defined(__clang__)
[[gnu::format(gnu_printf, 1, 2)]] int printf_like(const char* fmt, ...);
#else
[[gnu::format(printf, 1, 2)]] int printf_like(const char* fmt, ...);
#endif

// An argument of a diagnostic as it is printed: a text (a name, mostly) gets
// its control characters escaped when the error stream is a terminal, so
// that a crafted name can neither forge lines nor drive the terminal; other
// arguments and every text elsewhere go as they are.
template <class T>
class ErrArg {
 public:
  explicit ErrArg(T v) : v_(v) {}
  T get() const { return v_; }

 private:
  T v_;
};
template <>
class ErrArg<const char*> {
 public:
  explicit ErrArg(const char* s);
  const char* get() const { return s_; }

 private:
  const char* s_;
  std::string escaped_;
};
template <>
class ErrArg<char*> : public ErrArg<const char*> {
 public:
  explicit ErrArg(char* s) : ErrArg<const char*>(s) {}
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// A line is formatted first and written whole: the C runtime of some
// systems writes what fprintf formats a character at a time, and the error
// stream is unbuffered.
template <class... Args>
void put_line(FILE* f, const char* fmt, Args... args) {
  char small[512];
  const int n = std::snprintf(small, sizeof small, fmt, args...);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    std::fwrite(small, 1, static_cast<size_t>(n), f);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), fmt, args...);
  std::fwrite(big.data(), 1, static_cast<size_t>(n), f);
}

template <class... Args>
void report_line(const char* fmt, Args... args) {
  OutputGuard guard;
  put_line(err_stream(), fmt, program_name(), ErrArg<Args>(args).get()...);
}

template <class... Args>
void say_line(const char* fmt, Args... args) {
  OutputGuard guard;
  put_line(out_stream(), fmt, args...);
}
#pragma GCC diagnostic pop
}  // namespace diag_detail

}  // namespace ozarn

// The templates are checked where they are written (a literal or a
// constexpr char array): a mismatched argument fails the build.
#define OZARN_CHECK_PRINTF(...) static_cast<void>(sizeof(::ozarn::diag_detail::printf_like(__VA_ARGS__)))
// The same for a template of report(), whose first "%s" is the program name;
// for helpers that hand a template on to report().
#define OZARN_CHECK_REPORT(fmt, ...) OZARN_CHECK_PRINTF(fmt, "" __VA_OPT__(, ) __VA_ARGS__)

// fprintf(err_stream(), fmt, program_name(), args...).  fmt starts with "%s",
// which the program name fills.
#define report(fmt, ...)                                          \
  (OZARN_CHECK_REPORT(fmt __VA_OPT__(, ) __VA_ARGS__),      \
   ::ozarn::diag_detail::report_line(fmt __VA_OPT__(, ) __VA_ARGS__))

// fprintf(out_stream(), fmt, args...) for listings and progress lines.
#define say(...) (OZARN_CHECK_PRINTF(__VA_ARGS__), ::ozarn::diag_detail::say_line(__VA_ARGS__))

namespace ozarn {

// A name (an entry's stored path) as it goes into a line of the output
// stream: when that stream is a terminal, control characters are shown
// escaped (\n, \t, \033 ...) so that a crafted name can neither forge lines
// nor drive the terminal; otherwise the bytes as they are.  Diagnostics do
// the same by themselves for every text they print (see ErrArg).
std::string shown_name(const std::string& name);
// The escaping itself.
std::string escape_controls(const std::string& name);

// Flushes f; false, with the system's error in *error, when that or any
// earlier write to it failed.
bool stream_flushed(FILE* f, int* error);

// "%s: out of memory\n" and exit status 2.
[[noreturn]] void out_of_memory();

}  // namespace ozarn
