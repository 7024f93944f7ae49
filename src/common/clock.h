#pragma once

namespace ozarn {

// Seconds from the monotonic high-resolution clock; 0 when it is unavailable.
// Used for repair timing and deadlines.
double monotonic_seconds();

}  // namespace ozarn
