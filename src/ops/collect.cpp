#include "ops/collect.h"

namespace ozarn {

// Placeholders until input collection is built.
int collect_inputs(const std::vector<std::string>&, const char*, const char*, InputList&, size_t*) { return -1; }
bool resolve_path(const char*, std::string&) { return false; }
std::string absolute_path(const char* path) { return path; }

}  // namespace ozarn
