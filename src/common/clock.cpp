#include "common/clock.h"

#include <time.h>

namespace ozarn {

double monotonic_seconds() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
  // Whole seconds plus the nanoseconds, as the counter/frequency split gives them.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace ozarn
