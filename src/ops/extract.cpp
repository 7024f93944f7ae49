#include "ops/extract.h"

namespace ozarn {

// Placeholder until extraction and testing are built.
int extract_or_test(const char*, const char*, OverwriteMode, bool, const std::vector<std::string>&, const DateFilter*) {
  return 2;
}

}  // namespace ozarn
