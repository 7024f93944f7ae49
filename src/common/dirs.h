// Directories below a destination, made and opened one component at a time
// from a descriptor of the destination, never through a symbolic link, so
// that nothing an archive names can reach outside the destination.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/diag.h"

namespace ozarn {

// An owned descriptor, closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The directory path (links followed: the user named it), made first with
// its missing parents when make is set.  An invalid Fd with errno on failure.
Fd open_directory(const std::string& path, bool make);

// Where open_dirs_at stopped.
struct DirsFailure {
  std::string prefix;  // the relative path of the component that failed
  bool link = false;   // that component is a symbolic link
};

// The directory rel ('/'-separated, relative, "" for root itself) below
// root.  Each component is opened with O_NOFOLLOW | O_DIRECTORY from the one
// before; a missing one is made (mode 0777 less the umask) when make is set,
// and its relative path appended to made.  An invalid Fd with errno on
// failure (ELOOP: a component is a symbolic link; ENOTDIR: something else
// that is no directory), with failure filled when given.
Fd open_dirs_at(int root, const std::string& rel, bool make, std::vector<std::string>* made = nullptr,
                DirsFailure* failure = nullptr);

// A destination directory and the directories a run makes below it.
class DestinationDir {
 public:
  explicit DestinationDir(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // The destination, made with its parents on first use; -1 with errno
  // (the same on every later call) when it cannot be made or opened.
  int fd();
  // Whether fd() has been called: the destination is made and open, or has
  // failed for good.
  bool opened() const { return static_cast<bool>(fd_) || error_ != 0; }
  // open_dirs_at below the destination, making what is missing.
  Fd open(const std::string& rel, DirsFailure* failure);
  // A directory entry for rel: when this run made rel, its stored mode and
  // time are set by finish().
  void note_entry(const std::string& rel, uint32_t mode, int64_t mtime);
  // Sets them, the deepest directory first, so that one made read-only has
  // received its contents.  Call once everything is written.
  void finish();

 private:
  // The directory rel below root (made as needed when make is set) through
  // the directories kept open.
  Fd walk(int root, const std::string& rel, bool make, DirsFailure* failure);
  struct Pending {
    std::string rel;
    uint32_t mode;
    int64_t mtime;
  };
  std::string path_;
  Fd fd_;
  int error_ = 0;
  // The directories along the path opened last, from the top, each by its
  // name: consecutive entries mostly share all or most of them.
  static constexpr size_t MAX_KEPT_LEVELS = 64;
  std::vector<std::pair<std::string, Fd>> levels_;
  // The relative paths of the directories this run made, looked up for
  // every directory entry.
  std::unordered_set<std::string> made_;
  std::vector<Pending> pending_;
};

// d.open(rel) for an entry, reporting a failure: link_msg with the entry's
// path and the link's path when a symbolic link is on the way (*status 2),
// else fail_msg with shown and the system's error text (*status 0, errno
// kept).  Both messages start with "%s: " for the program name.
Fd open_entry_dir_with(DestinationDir& d, const std::string& rel, const std::string& entry, const std::string& shown,
                       const char* fail_msg, const char* link_msg, int* status);
// open_entry_dir_with() whose two messages are checked against what they get.
#define open_entry_dir(d, rel, entry, shown, fail_msg, link_msg, status)                   \
  (OZARN_CHECK_REPORT(fail_msg, "", ""), OZARN_CHECK_REPORT(link_msg, "", ""), \
   open_entry_dir_with(d, rel, entry, shown, fail_msg, link_msg, status))

// Gives an open directory the permission bits mode (masked with 07777; 0
// leaves them) and the modification time mtime; what the system refuses is
// skipped.
void set_dir_metadata(int fd, uint32_t mode, int64_t mtime);

}  // namespace ozarn
