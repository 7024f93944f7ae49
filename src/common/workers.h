// The number of worker threads an operation may use: one process-wide
// setting, taken from OZARN_THREADS at start-up (unset: the number of online
// processors).  Work split over the workers is consumed in a fixed order, so
// no output depends on this number.
#pragma once

namespace ozarn {

// The worker count in force (at least 1).
unsigned worker_count();
void set_worker_count(unsigned n);
// The number of online processors, at least 1.
unsigned online_processors();
// true with *out for a decimal integer 1..4096 (optional blanks around it),
// false for anything else.
bool parse_worker_count(const char* text, unsigned* out);

}  // namespace ozarn
