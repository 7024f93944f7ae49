/*
 * Brings the input paths under one directory, counts their regular files and bytes, and later
 * checks a restored copy against them. open_work creates the working directory and has
 * prepare_inputs fill an InputSet, which same_files takes afterwards to compare each regular file
 * with its counterpart. Both counting and comparing go through walk_below, so they see the same
 * objects and leave links unfollowed. An interrupt stops a walk early and makes it return false.
 */
#include "packgauge/tree.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/diag.h"
#include "common/file.h"
#include "packgauge/messages.h"
#include "packgauge/process.h"
#include "platform/fs.h"

namespace fs = std::filesystem;

namespace ozarn::gauge {

namespace {

// Calls f(relative path, status) for every object below dir/name (itself included), links not followed.
template <class F>
bool walk_below(const std::string& dir, const std::string& name, F&& f) {
  std::error_code ec;
  fs::path root = fs::path(dir) / name;
  auto st = fs::symlink_status(root, ec);
  if (ec) return false;
  f(fs::path(name), st);
  if (!fs::is_directory(st)) return true;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (interrupted()) return false;
    auto s = it->symlink_status(ec);
    if (ec) return false;
    f(fs::path(name) / fs::relative(it->path(), root), s);
  }
  // A failed increment ends the loop just as the last entry does; only ec tells the two apart.
  return !ec;
}

}  // namespace

bool prepare_inputs(const std::vector<std::string>& paths, const std::string& stage_dir, InputSet& out) {
  std::vector<fs::path> abs;
  for (const auto& p : paths) {
    os::FileStatus st;
    // Checked first because weakly_canonical also accepts a path that does not exist.
    if (os::link_status(p.c_str(), &st) != 0) {
      report(MSG_NO_SUCH_PATH, p.c_str(), std::strerror(errno));
      return false;
    }
    std::error_code ec;
    // Links in the path are resolved here, so an input that is itself a link is taken as its
    // target, under the target's name.
    fs::path a = fs::weakly_canonical(fs::absolute(p), ec);
    if (ec || a.filename().empty() || a == a.root_path()) {
      report(MSG_NO_SUCH_PATH, p.c_str(), "not a file or directory below /");
      return false;
    }
    abs.push_back(a);
  }
  bool one_parent = true;
  std::set<std::string> seen;
  for (const auto& a : abs) {
    // /a/x and /a/y can be used where they lie, with /a as the directory; /a/x and /b/y, or /a/x
    // given twice, have to be copied.
    one_parent = one_parent && a.parent_path() == abs.front().parent_path();
    if (!seen.insert(a.filename().string()).second) one_parent = false;
  }
  out = {};
  if (one_parent) {
    out.dir = abs.front().parent_path().string();
    for (const auto& a : abs) out.names.push_back(a.filename().string());
  } else {
    out.dir = stage_dir;
    std::error_code ec;
    fs::create_directories(stage_dir, ec);
    std::set<std::string> used;
    for (size_t i = 0; i < abs.size(); ++i) {
      std::string name = abs[i].filename().string();
      while (!used.insert(name).second) name += "_";  // two inputs with one name
      // Links are copied as links, not as what they point to. If the stage directory could not be
      // made, the copy fails and is reported here.
      fs::copy(abs[i], fs::path(stage_dir) / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) {
        report(MSG_NO_SUCH_PATH, abs[i].string().c_str(), ec.message().c_str());
        return false;
      }
      out.names.push_back(name);
    }
  }
  for (const auto& n : out.names) {
    bool ok = walk_below(out.dir, n, [&](const fs::path& rel, const fs::file_status& st) {
      if (!fs::is_regular_file(st)) return;
      std::error_code ec;
      out.bytes += fs::file_size(fs::path(out.dir) / rel, ec);
      ++out.files;
    });
    if (!ok) {
      // No message for an interrupt: open_work deals with that after cleaning up.
      if (!interrupted()) report(MSG_NO_SUCH_PATH, (out.dir + "/" + n).c_str(), "cannot walk it");
      return false;
    }
  }
  return true;
}

bool open_work(const std::vector<std::string>& paths, WorkDir& work, InputSet& out) {
  if (!work.create()) {
    report(MSG_WORKDIR, std::strerror(errno));
    return false;
  }
  if (!prepare_inputs(paths, work / "input", out)) {
    // Has to come before end_if_interrupted, which may end the program and would leave the
    // directory behind.
    remove_tree(work.path());
    end_if_interrupted();
    return false;
  }
  return true;
}

bool same_file_bytes(const std::string& a, const std::string& b) {
  File fa = open_file(a.c_str(), "rb"), fb = open_file(b.c_str(), "rb");
  if (!fa || !fb) return false;
  std::vector<char> x(1 << 16), y(1 << 16);
  for (;;) {
    size_t na = std::fread(x.data(), 1, x.size(), fa.get());
    size_t nb = std::fread(y.data(), 1, y.size(), fb.get());
    // fread returns less than a full block only at the end or on an error, so unequal counts
    // already rule out equal files.
    if (na != nb || std::memcmp(x.data(), y.data(), na) != 0) return false;
    // Zero bytes from both can also mean failed reads, which must not pass as equal.
    if (na == 0) return !std::ferror(fa.get()) && !std::ferror(fb.get());
  }
}

bool same_files(const InputSet& in, const std::string& restored_dir) {
  bool same = true;
  for (const auto& n : in.names) {
    bool ok = walk_below(in.dir, n, [&](const fs::path& rel, const fs::file_status& st) {
      // After the first difference the walk runs on, but nothing more is read.
      if (!same || !fs::is_regular_file(st)) return;
      std::error_code ec;
      fs::path copy = fs::path(restored_dir) / rel;
      // The status of the copy itself is taken, so a link to a file with the right bytes does not
      // count.
      if (!fs::is_regular_file(fs::symlink_status(copy, ec)) ||
          !same_file_bytes((fs::path(in.dir) / rel).string(), copy.string()))
        same = false;
    });
    if (!ok) return false;
  }
  return same;
}

}  // namespace ozarn::gauge
