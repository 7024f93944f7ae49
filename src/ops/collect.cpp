#include "ops/collect.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/file.h"
#include "ops/exclude.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

// Messages of input collection.
constexpr char MSG_CANNOT_STAT[] = "%s: cannot stat %s: %s\n";
constexpr char MSG_CANNOT_RESOLVE[] = "%s: cannot resolve %s: %s\n";
constexpr char MSG_NOT_REGULAR[] = "%s: %s is not a regular file or directory\n";
constexpr char MSG_SKIP_EXCLUDED[] = "%s: skipping %s (it is %s)\n";
constexpr char MSG_SKIP_UNREADABLE[] = "%s: skipping unreadable %s: %s\n";
constexpr char MSG_CANNOT_OPEN_DIR[] = "%s: cannot open directory %s: %s\n";
constexpr char MSG_SKIP_SPECIAL[] = "%s: skipping special file %s\n";
constexpr char MSG_SKIP_LOOP[] = "%s: skipping directory loop %s\n";

// An inode number is unique only within one file system, so the device belongs to the identity.
struct DirId {
  uint64_t device;
  uint64_t inode;
};

InputEntry make_item(const std::string& disk, const std::string& stored, const os::FileStatus& st) {
  InputEntry e;
  e.disk_path = disk;
  e.stored_path = stored;
  e.is_directory = os::is_directory(st.mode);
  e.mode = static_cast<uint32_t>(st.mode) & 0xfff;
  e.mtime = static_cast<int64_t>(st.mtime);
  e.device = static_cast<uint64_t>(st.device);
  e.inode = static_cast<uint64_t>(st.inode);
  e.size = e.is_directory ? 0 : static_cast<uint64_t>(st.size);
  return e;
}

// An empty dir yields the bare name, so what lies under the root input is stored as "etc", not
// "/etc".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// Walks the directory open as dir_fd (disk path dir) recursively.  Every
// name is examined relative to the descriptor of its directory, so that no
// path of any length is ever handed to the system whole.  `path` holds the
// directories from the top-level input down to dir; a subdirectory that is
// one of them (reached again through a symbolic link) would make the walk
// run forever, so it is skipped.
void walk_directory(int dir_fd, const std::string& dir, const std::string& prefix, InputList& list,
                    std::vector<DirId>& path, const std::vector<std::string>& excludes) {
  std::vector<os::DirEntry> entries;
  if (os::list_dir_status(dir_fd, entries) != 0) {
    report(MSG_CANNOT_OPEN_DIR, dir.c_str(), std::strerror(errno));
    return;
  }
  for (const os::DirEntry& entry : entries) {
    const std::string& name = entry.name;
    std::string disk = join(dir, name);
    std::string stored = join(prefix, name);
    if (path_excluded(stored, excludes)) continue;  // neither read nor walked
    // Where the listing told the status, the entry is not opened for it.
    os::FileStatus st = entry.status;
    if (!entry.known && os::stat_at(dir_fd, name.c_str(), &st, true) != 0) {
      report(MSG_CANNOT_STAT, disk.c_str(), std::strerror(errno));
      continue;
    }
    if (os::is_directory(st.mode)) {
      DirId id{static_cast<uint64_t>(st.device), static_cast<uint64_t>(st.inode)};
      bool loop = std::any_of(path.begin(), path.end(),
                              [&](const DirId& p) { return p.device == id.device && p.inode == id.inode; });
      if (loop) {
        report(MSG_SKIP_LOOP, disk.c_str());
        continue;
      }
      list.push_back(make_item(disk, stored + "/", st));
      int sub = os::open_at(dir_fd, name.c_str(), os::READ | os::DIRECTORY);
      if (sub < 0) {
        report(MSG_CANNOT_OPEN_DIR, disk.c_str(), std::strerror(errno));
        continue;
      }
      path.push_back(id);
      walk_directory(sub, disk, stored, list, path, excludes);
      path.pop_back();
      os::close(sub);
    } else if (os::is_regular(st.mode)) {
      list.push_back(make_item(disk, stored, st));
    } else {
      report(MSG_SKIP_SPECIAL, disk.c_str());
    }
  }
}

// Opens the file for reading and closes it again; never blocks on a file
// that turned into a pipe since it was examined.
bool can_read(const std::string& path) {
  int fd = open_long_path(path, os::READ | os::NON_BLOCK);
  if (fd < 0) return false;
  os::close(fd);
  return true;
}

}  // namespace

std::string listed_stored_path(const std::string& input) {
  // Where '\' begins a path from the root, it also separates components.
  const char* separators = os::root_length("\\") > 0 ? "/\\" : "/";
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= input.size()) {
    size_t j = input.find_first_of(separators, i);
    if (j == std::string::npos) j = input.size();
    std::string comp = input.substr(i, j - i);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != "." && !(i == 0 && os::root_length(input) > 0 && comp.back() == ':')) {
      parts.push_back(std::move(comp));
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

bool resolve_path(const char* path, std::string& out) {
  std::string full = path;
  if (os::root_length(full) == 0) {
    std::string cwd;
    if (!os::current_dir(cwd)) return false;
    full = cwd + "/" + path;
  }
  // The root ("/"; on Windows also "C:/" or "//server/share/") stays as it
  // is; "." and ".." are taken out of what follows it.
  const size_t root = os::root_length(full);
  std::string r = full.substr(0, root);
  if (!r.empty() && r.back() == '/') r.pop_back();
  std::vector<std::string> parts;
  size_t i = root;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string comp = full.substr(i, j - i);
    if (comp.empty() || comp == ".") {
      // nothing
    } else if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(std::move(comp));
    }
    i = j + 1;
  }
  for (const std::string& p : parts) r += "/" + p;
  if (parts.empty()) r.push_back('/');
  if (r.size() >= os::PATH_LIMIT) {
    errno = ENAMETOOLONG;
    return false;
  }
  out = std::move(r);
  return true;
}

std::string absolute_path(const char* path) {
  if (os::root_length(path) > 0) return path;
  std::string cwd;
  if (!os::current_dir(cwd)) return path;
  return cwd + "/" + path;
}

bool same_file(const char* a, const char* b) {
  std::string ra, rb;
  if (resolve_path(a, ra) && resolve_path(b, rb) && ra == rb) return true;
  os::FileStatus sa, sb;
  return os::path_status(a, &sa) == 0 && os::path_status(b, &sb) == 0 && sa.device == sb.device && sa.inode == sb.inode;
}

int collect_inputs(const std::vector<std::string>& inputs, const char* exclude, const char* exclude_label,
                   InputList& out, size_t* skipped, std::vector<std::string>* excluded,
                   const CollectRules& rules) {
  if (skipped) *skipped = 0;
  for (size_t index = 0; index < inputs.size(); ++index) {
    const std::string& input = inputs[index];
    os::FileStatus st;
    if (os::path_status(input.c_str(), &st) != 0) {
      report(MSG_CANNOT_STAT, input.c_str(), std::strerror(errno));
      return -1;
    }
    std::string r;
    if (!resolve_path(input.c_str(), r)) {
      report(MSG_CANNOT_RESOLVE, input.c_str(), std::strerror(errno));
      return -1;
    }
    // The root has no last component: its contents become the top level.
    std::string name = index >= rules.listed_from              ? listed_stored_path(input)
                       : r.size() == os::root_length(r) ? std::string()
                                                        : r.substr(r.rfind('/') + 1);
    if (!name.empty() && path_excluded(name, rules.excludes)) continue;
    if (os::is_directory(st.mode)) {
      if (!name.empty()) out.push_back(make_item(r, name + "/", st));
      if (!rules.recursive) continue;
      std::vector<DirId> path{{static_cast<uint64_t>(st.device), static_cast<uint64_t>(st.inode)}};
      int fd = os::open(input.c_str(), os::READ | os::DIRECTORY);
      if (fd < 0) {
        report(MSG_CANNOT_OPEN_DIR, r.c_str(), std::strerror(errno));
      } else {
        walk_directory(fd, r, name, out, path, rules.excludes);
        os::close(fd);
      }
    } else if (os::is_regular(st.mode)) {
      out.push_back(make_item(r, name, st));
    } else {
      report(MSG_NOT_REGULAR, input.c_str());
      return -1;
    }
  }

  std::stable_sort(out.begin(), out.end(),
                   [](const InputEntry& a, const InputEntry& b) { return a.stored_path < b.stored_path; });
  // An archive holds each path once.  Of inputs that give the same stored
  // path (one file named twice, or two files of one name) the last one given
  // is kept; of directories the first.
  size_t unique = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (unique > 0 && out[unique - 1].stored_path == out[i].stored_path) {
      if (!out[i].is_directory) out[unique - 1] = std::move(out[i]);
      continue;
    }
    if (unique != i) out[unique] = std::move(out[i]);
    ++unique;
  }
  out.resize(unique);

  // The excluded file is recognised by identity, so that no spelling of it
  // (relative, with "..", through a symbolic link, a hard link) slips through.
  os::FileStatus ex;
  bool have_ex = exclude && os::path_status(exclude, &ex) == 0;
  std::string ex_path;
  bool have_ex_path = exclude && resolve_path(exclude, ex_path);

  size_t removed = 0;
  InputList kept;
  kept.reserve(out.size());
  for (InputEntry& e : out) {
    if (!e.is_directory) {
      bool is_excluded = (have_ex && e.device == static_cast<uint64_t>(ex.device) &&
                          e.inode == static_cast<uint64_t>(ex.inode)) ||
                         (have_ex_path && e.disk_path == ex_path);
      if (is_excluded) {
        report(MSG_SKIP_EXCLUDED, e.disk_path.c_str(), exclude_label ? exclude_label : "the output file");
        if (excluded) excluded->push_back(e.disk_path);
        ++removed;
        continue;
      }
      if (!can_read(e.disk_path)) {
        report(MSG_SKIP_UNREADABLE, e.disk_path.c_str(), std::strerror(errno));
        ++removed;
        continue;
      }
    }
    kept.push_back(std::move(e));
  }
  out = std::move(kept);
  if (skipped) *skipped = removed;
  return 0;
}

}  // namespace ozarn
