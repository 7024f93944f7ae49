// The lzip coders take and give bytes this many at a time.
#pragma once

#include <cstddef>

namespace ozarn {

inline constexpr size_t LZ_READ_CHUNK = 65536;

}  // namespace ozarn
