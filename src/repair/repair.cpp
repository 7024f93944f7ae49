#include "repair/repair.h"

namespace ozarn {

// Placeholder until repair is built.
int repair_archive(const char*, const char*, const char*, int, double, const char*, bool) { return 2; }

}  // namespace ozarn
