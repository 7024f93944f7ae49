/*
 * Keeps the process-wide worker count in one relaxed atomic, falling back to the processor count,
 * capped at MAX_WORKERS, until a count is set; the parser only fills *out and leaves storing it to
 * its caller.
 */
#include "common/workers.h"

#include <atomic>
#include <cctype>

#include "platform/system.h"

namespace ozarn {

namespace {

constexpr unsigned MAX_WORKERS = 4096;
std::atomic<unsigned> g_workers{0};  // 0: not set, the processor count

}  // namespace

unsigned online_processors() {
  const unsigned n = os::processor_count();
  return n > MAX_WORKERS ? MAX_WORKERS : n;
}

unsigned worker_count() {
  unsigned n = g_workers.load(std::memory_order_relaxed);
  return n ? n : online_processors();
}

// 0 becomes 1, since a stored 0 would read as not set.
void set_worker_count(unsigned n) { g_workers.store(n ? n : 1, std::memory_order_relaxed); }

bool parse_worker_count(const char* text, unsigned* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  if (!std::isdigit(*p)) return false;
  unsigned long long v = 0;
  while (std::isdigit(*p)) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Tested after each digit, so v never passes 40969 and cannot overflow.
    if (v > MAX_WORKERS) return false;
    ++p;
  }
  while (std::isspace(*p)) ++p;
  if (*p != '\0' || v == 0) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace ozarn
