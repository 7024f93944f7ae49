// The lost-and-found directory of repair.
#include "repair/lost_found.h"

#include "common/place.h"

namespace ozarn {

namespace {

constexpr char BASE_NAME[] = "lost+found";

std::string first_component(const std::string& path) { return path.substr(0, path.find('/')); }

}  // namespace

std::unordered_set<std::string> top_level_names(FILE* f, uint64_t size, WalkMode mode, const HeaderLayout& layout,
                                                uint64_t start) {
  std::unordered_set<std::string> names;
  EntryIterator it(f, size, mode, layout, start);
  for (;;) {
    const EntryStep& s = it.next();
    if (s.kind != StepKind::ENTRY) break;
    names.insert(first_component(s.rec.path));
  }
  return names;
}

std::string LostAndFound::name_for(int out_fd, uint64_t offset) {
  for (unsigned n = 0; dir_.empty(); ++n) {
    const std::string name = n == 0 ? std::string(BASE_NAME) : std::string(BASE_NAME) + "." + std::to_string(n);
    bool exists = false;
    if (taken_.count(name)) continue;
    if (out_fd >= 0 && (check_target_at(out_fd, name.c_str(), &exists) != 0 || exists)) continue;
    dir_ = name;
  }
  return dir_ + "/" + std::to_string(offset);
}

void LostAndFound::note(const std::string& path) {
  if (dir_.empty()) taken_.insert(first_component(path));
}

bool LostAndFound::claims(const std::string& path) const { return !dir_.empty() && first_component(path) == dir_; }

}  // namespace ozarn
