#pragma once

#include <cstdint>
#include <string>

namespace ozarn {

// "%llu B" below 1024, else "%.1f %s" with KiB, MiB, GiB or TiB (at most four
// divisions by 1024; TiB is kept even when the value is 1024 or more).
std::string format_size(uint64_t n);

}  // namespace ozarn
