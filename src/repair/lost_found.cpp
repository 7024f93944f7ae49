// The lost-and-found directory of repair.
#include "repair/lost_found.h"

#include <unordered_map>
#include <vector>

#include "common/place.h"

namespace ozarn {

namespace {

constexpr char BASE_NAME[] = "lost+found";

std::string first_component(const std::string& path) { return path.substr(0, path.find('/')); }

}  // namespace

ArchivePaths survey_paths(const ArchiveInput& in, uint64_t size, WalkMode mode, const HeaderLayout& layout, uint64_t start) {
  ArchivePaths paths;
  std::unordered_map<std::string, std::vector<uint64_t>> repeated;
  EntryIterator it(in, size, mode, layout, start);
  it.track_paths();
  std::unordered_map<std::string, uint64_t> first;
  for (;;) {
    // Every entry is taken as failed, so that the walk also meets what the
    // repair meets after an entry that fails.
    const EntryStep& s = it.next();
    if (s.kind != StepKind::ENTRY) break;
    it.reject();
    paths.top_level.insert(first_component(s.rec.path));
    if (!s.duplicate_path) {
      first.emplace(s.rec.path, s.offset);
      continue;
    }
    auto& offsets = repeated[s.rec.path];
    if (offsets.empty()) offsets.push_back(first[s.rec.path]);
    offsets.push_back(s.offset);
  }
  // An entry of the archive's own chain: on the chain from the first entry,
  // or on one that reaches the file's end marker.
  const ChainEnd from_start = it.chain_from(start);
  auto own = [&](uint64_t o) {
    const ChainEnd e = it.chain_from(o);
    return e.kind == ChainKind::ARCHIVE_END || (e.kind == from_start.kind && e.at == from_start.at);
  };
  for (auto& [path, offsets] : repeated) {
    uint64_t keeper = offsets.front();
    for (uint64_t o : offsets)
      if (own(o)) {
        keeper = o;
        break;
      }
    paths.owner.emplace(path, keeper);
  }
  return paths;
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
