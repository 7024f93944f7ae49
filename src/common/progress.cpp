#include "common/progress.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/diag.h"
#include "common/size_text.h"
#include "platform/system.h"

namespace ozarn {

namespace {

constexpr auto FIRST_DRAW = std::chrono::seconds(1);
constexpr auto REDRAW = std::chrono::milliseconds(250);

// The counts of the progress line (there is one at a time), kept only
// while it is active: the bytes finished, what progress_note() has added
// for work still in progress, and the most that their sum has been.  The
// line shows the most, so it never goes back, and a part of an entry
// given back between two drawings still shows once it was reached.
std::atomic<bool> g_active{false};
std::atomic<uint64_t> g_done{0};
std::atomic<int64_t> g_partial{0};
std::atomic<uint64_t> g_most{0};

void raise_most(uint64_t done, int64_t partial) {
  const uint64_t now = done + static_cast<uint64_t>(std::max<int64_t>(partial, 0));
  uint64_t m = g_most.load(std::memory_order_relaxed);
  while (now > m && !g_most.compare_exchange_weak(m, now, std::memory_order_relaxed)) {
  }
}

// The bytes finished are raised after the entry's part is given back
// (release); whoever sees them (acquire) sees that too, so a sum never
// holds an entry twice.
void raise_done(uint64_t done) {
  raise_most(done, g_partial.load(std::memory_order_acquire));
}

std::string clock_text(double seconds) {
  const uint64_t s = seconds < 0 ? 0 : static_cast<uint64_t>(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  return buf;
}

}  // namespace

void progress_note(int64_t n) {
  if (!g_active.load(std::memory_order_relaxed)) return;
  const uint64_t done = g_done.load(std::memory_order_acquire);
  const int64_t partial = g_partial.fetch_add(n, std::memory_order_acq_rel) + n;
  if (n > 0) raise_most(done, partial);
}

int64_t progress_partial() { return g_partial.load(std::memory_order_relaxed); }

void ProgressShare::reach_from(uint64_t n, bool relative) {
  uint64_t was = noted_.load(std::memory_order_relaxed), now;
  do {
    now = relative ? (n > limit_ - std::min(was, limit_) ? limit_ : was + n) : std::min(n, limit_);
    if (now <= was) return;
  } while (!noted_.compare_exchange_weak(was, now, std::memory_order_relaxed));
  progress_note(static_cast<int64_t>(now - was));
}

std::string progress_text(uint64_t done, uint64_t total, double seconds, size_t columns) {
  done = std::min(done, total);
  const unsigned pct = total == 0 ? 100 : static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const std::string name = std::string(program_name()) + ": ";
  const std::string percent = std::to_string(pct) + "%";
  const std::string sizes = format_size(done) + " / " + format_size(total) + " (" + percent + ")";
  const std::string left = rate > 0 ? ", " + clock_text(static_cast<double>(total - done) / rate) + " left" : "";
  // The forms from the fullest down; the first that fits is shown.  The
  // last column stays free: a line that reaches it wraps on some terminals.
  const std::string forms[] = {
      name + sizes + ", " + format_size(static_cast<uint64_t>(rate)) + "/s" + left,
      name + sizes + left,
      name + sizes,
      name + percent + left,
      name + percent,
      percent,
  };
  for (const std::string& f : forms)
    if (f.size() < columns) return f;
  return percent.substr(0, columns > 0 ? columns - 1 : 0);
}



Progress::Progress(uint64_t total) : total_(total), start_(std::chrono::steady_clock::now()) {
  g_done.store(0, std::memory_order_relaxed);
  g_partial.store(0, std::memory_order_relaxed);
  g_most.store(0, std::memory_order_relaxed);
  if (!os::is_terminal(err_stream())) return;
  try {
    ticker_ = std::thread([this] { tick(); });
  } catch (const std::system_error&) {
    return;  // no progress line, the work goes on
  }
  status_line_enable(true);
  g_active.store(true, std::memory_order_relaxed);
}

Progress::~Progress() {
  if (!ticker_.joinable()) return;
  g_active.store(false, std::memory_order_relaxed);
  g_partial.store(0, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  ticker_.join();
  status_line_enable(false);
}

void Progress::set_done(uint64_t done) {
  g_done.store(done, std::memory_order_release);
  raise_done(done);
}

void Progress::add_done(uint64_t n) { raise_done(g_done.fetch_add(n, std::memory_order_acq_rel) + n); }

void Progress::tick() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (stop_cv_.wait_for(lk, REDRAW, [&] { return stop_; })) return;
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    if (elapsed < FIRST_DRAW) continue;
    // Asked at every drawing: the terminal may be resized while it runs.
    const int columns = os::terminal_width(err_stream());
    status_line_draw(progress_text(g_most.load(std::memory_order_relaxed), total_,
                                   std::chrono::duration<double>(elapsed).count(),
                                   columns > 0 ? static_cast<size_t>(columns) : SIZE_MAX));
  }
}

}  // namespace ozarn
