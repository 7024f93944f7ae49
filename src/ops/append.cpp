#include "ops/append.h"

namespace ozarn {

// Placeholder until appending is built.
int append_to_archive(const char*, const std::vector<std::string>&, int, const EncodeOptions&) { return 2; }

}  // namespace ozarn
