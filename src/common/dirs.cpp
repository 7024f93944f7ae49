#include "common/dirs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

constexpr int DIR_FLAGS = os::READ | os::DIRECTORY | os::NO_FOLLOW;

// Opens name in dir, making it first when asked; -1 with errno.
int open_one(int dir, const std::string& name, bool make, bool* made) {
  *made = false;
  int fd = os::open_at(dir, name.c_str(), DIR_FLAGS);
  if (fd >= 0 || errno != ENOENT || !make) return fd;
  if (os::mkdir_at(dir, name.c_str(), 0777) == 0)
    *made = true;
  else if (errno != EEXIST)
    return -1;
  return os::open_at(dir, name.c_str(), DIR_FLAGS);
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset(o.fd_);
    o.fd_ = -1;
  }
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) os::close(fd_);
  fd_ = fd;
}

Fd open_directory(const std::string& path, bool make) {
  const int flags = os::READ | os::DIRECTORY;
  Fd fd(os::open(path.c_str(), flags));
  if (fd || errno != ENOENT || !make) return fd;
  // Each prefix ending before a '/', then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (os::mkdir(prefix.c_str(), 0777) != 0) {
      int e = errno;
      os::FileStatus st;
      if (os::path_status(prefix.c_str(), &st) == 0) {
        if (os::is_directory(st.mode)) continue;
        e = ENOTDIR;
      }
      errno = e;
      return Fd();
    }
  }
  return Fd(os::open(path.c_str(), flags));
}

namespace {

// The component name of rel, whose text ends at end, opened in dir (made
// first when make is set, its relative path then appended to made).  An
// invalid Fd with errno and failure filled on failure.
Fd open_component(int dir, const std::string& rel, const std::string& name, size_t end, bool make,
                  std::vector<std::string>* made, DirsFailure* failure) {
  bool created = false;
  Fd fd(name == ".." ? (errno = EINVAL, -1) : open_one(dir, name, make, &created));
  if (!fd) {
    int e = errno;
    // O_DIRECTORY may win over O_NOFOLLOW: a link then gives ENOTDIR.
    os::FileStatus st;
    if (e == ENOTDIR && os::stat_at(dir, name.c_str(), &st, false) == 0 && os::is_link(st.mode)) e = ELOOP;
    if (failure) {
      failure->prefix = rel.substr(0, end);
      failure->link = e == ELOOP;
    }
    errno = e;
    return fd;
  }
  if (created && made) made->push_back(rel.substr(0, end));
  return fd;
}

// Calls step(name, end) for each component of rel that names a directory
// ("" and "." do not), end being where its text ends; stops at the first
// false.  Whether every step succeeded.
template <class Step>
bool for_each_component(const std::string& rel, Step&& step) {
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string name = rel.substr(i, j - i);
    if (!name.empty() && name != "." && !step(name, j)) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

Fd open_dirs_at(int root, const std::string& rel, bool make, std::vector<std::string>* made, DirsFailure* failure) {
  Fd cur(os::dup(root));
  if (!cur) return cur;
  const bool ok = for_each_component(rel, [&](const std::string& name, size_t end) {
    cur = open_component(cur.get(), rel, name, end, make, made, failure);
    return static_cast<bool>(cur);
  });
  return ok ? std::move(cur) : Fd();
}

int DestinationDir::fd() {
  if (!fd_ && error_ == 0) {
    fd_ = open_directory(path_, true);
    if (!fd_) error_ = errno;
  }
  if (!fd_) errno = error_;
  return fd_.get();
}

Fd DestinationDir::open(const std::string& rel, DirsFailure* failure) {
  if (failure) *failure = DirsFailure();
  int root = fd();
  if (root < 0) return Fd();
  return walk(root, rel, true, failure);
}

Fd DestinationDir::walk(int root, const std::string& rel, bool make, DirsFailure* failure) {
  // The directories kept open along the path opened before serve as far as
  // rel follows it; the rest is opened (and kept) from the last of them.
  int cur = root;
  size_t level = 0;
  bool following = true;
  Fd deeper;  // below the levels kept
  std::vector<std::string> made;
  const bool ok = for_each_component(rel, [&](const std::string& name, size_t end) {
    if (following && level < levels_.size() && levels_[level].first == name) {
      cur = levels_[level++].second.get();
      return true;
    }
    if (following) levels_.resize(level);
    following = false;
    Fd next = open_component(cur, rel, name, end, make, &made, failure);
    if (!next) return false;
    if (levels_.size() < MAX_KEPT_LEVELS) {
      levels_.emplace_back(name, std::move(next));
      cur = levels_.back().second.get();
      ++level;
    } else {
      deeper = std::move(next);
      cur = deeper.get();
    }
    return true;
  });
  made_.insert(made.begin(), made.end());
  if (!ok) return Fd();
  return Fd(os::dup(cur));
}

void DestinationDir::note_entry(const std::string& rel, uint32_t mode, int64_t mtime) {
  if (made_.count(rel) != 0) pending_.push_back({rel, mode, mtime});
}

void DestinationDir::finish() {
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.rel > b.rel; });
  for (const Pending& p : pending_) {
    Fd dir = walk(fd_.get(), p.rel, false, nullptr);
    if (dir) set_dir_metadata(dir.get(), p.mode, p.mtime);
  }
  pending_.clear();
}

Fd open_entry_dir_with(DestinationDir& d, const std::string& rel, const std::string& entry, const std::string& shown,
                       const char* fail_msg, const char* link_msg, int* status) {
  *status = 0;
  DirsFailure failure;
  Fd fd = d.open(rel, &failure);
  if (!fd) {
    int e = errno;
    if (failure.link) {
      report(link_msg, entry.c_str(), (d.path() + "/" + failure.prefix).c_str());
      *status = 2;
    } else {
      report(fail_msg, shown.c_str(), std::strerror(e));
    }
    errno = e;
  }
  return fd;
}

void set_dir_metadata(int fd, uint32_t mode, int64_t mtime) {
  if (mode != 0) (void)os::chmod(fd, mode & 07777);
  (void)os::set_mtime(fd, mtime);
}

}  // namespace ozarn
