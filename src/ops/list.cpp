#include "ops/list.h"

namespace ozarn {

// Placeholders until listing is built.
int list_archive(const char*, const std::vector<std::string>&, const DateFilter*) { return 2; }
int inspect_archive(const char*, const std::vector<std::string>&, const DateFilter*) { return 2; }
int tree_archive(const char*, const std::vector<std::string>&, const DateFilter*) { return 2; }

}  // namespace ozarn
