#include "ops/create.h"

namespace ozarn {

// Placeholder until archive creation is built.
int create_archive(const std::vector<std::string>&, const char*, int, const EncodeOptions&, OverwriteMode) { return 2; }

}  // namespace ozarn
