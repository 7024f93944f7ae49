// Writing a file into place.  A StagedFile is a new file beside its target:
// created exclusively under a temporary name in the target's directory,
// written, and only when complete put in the target's place by commit()
// (fsync, permission bits, modification time, rename, fsync of the
// directory).  Until then the target is untouched, and the temporary file
// is removed when the StagedFile goes away uncommitted and when SIGINT,
// SIGTERM, SIGHUP or SIGQUIT end the program.  SIGKILL can leave a
// temporary file (".ozarn-tmp-" and six characters), never a partial
// target; so can power loss, for a file committed to stable storage (see
// FileMetadata::sync_new: one that replaces nothing may else be found empty
// or short under its name after a crash).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/file.h"
#include "common/signals.h"

namespace ozarn {

enum class OverwriteMode : int { ask = 0, force = 1, no_clobber = 2 };

// What commit() gives the file before it is renamed into place.
struct FileMetadata {
  // Permission bits (masked with 07777).  -1: those of the regular file it
  // replaces, whose owner it also takes as far as allowed; for a new file
  // 0666 less the umask.
  int64_t mode = -1;
  bool set_mtime = false;
  int64_t mtime = 0;  // seconds since 1970; a time the system refuses is skipped
  uint32_t mtime_nsec = 0;
  // A file that replaces another is always committed to stable storage
  // before the rename, so that a crash leaves one of the two whole.  A file
  // that replaces nothing is committed, and its directory after the rename,
  // only when this is set: extraction of many files clears it, since a
  // crash can then lose only what was being written.
  bool sync_new = true;
};

class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file for path in the directory that holds path.
  // 0, or -1 with errno.
  int open(const std::string& path);
  // The same for the file name (one component) in the directory dir_fd
  // (duplicated: the caller's descriptor may be closed at once).
  int open_at(int dir_fd, const std::string& name);

  // The stream to write through (opened "w+b"); null before open().
  FILE* file() const { return file_.get(); }
  // The temporary file's name in its directory.
  const std::string& temp_name() const { return temp_; }

  // Flushes, sets the metadata, commits the data to stable storage, and
  // renames the file over its target.  0, or -1 with errno; after -1 the
  // temporary file is gone and the target is as it was.
  int commit(const FileMetadata& meta = {});
  // Removes the temporary file now; the target stays as it was.
  void discard();

 private:
  int start(int dir_fd, const std::string& name);

  int dir_fd_ = -1;
  std::string name_;
  std::string temp_;
  File file_;
  RemoveOnSignal on_signal_;
};

// A new file of data held whole (and verified) in memory, where nothing is
// to be replaced: made without a name in dir_fd (O_TMPFILE), written in one
// go, given meta, and linked in under its own name only when complete (the
// link never goes through a symbolic link and never replaces anything), with
// no temporary name and no rename.  Nothing is ever seen under the name but
// the whole file: an interrupt or SIGKILL while it is written leaves
// nothing behind, and so does a power cut while it is written; one after
// the link can find it short unless meta.sync_new had it committed.  0 written; 1 when this way is not open here
// (something holds the name, or the file system cannot make unnamed files):
// nothing is done, write through a StagedFile then; -1 with errno when the
// file could not be made or written (nothing is left).
int write_new_file_at(int dir_fd, const std::string& name, const uint8_t* data, size_t size, const FileMetadata& meta);

// What is at name in dir_fd, where a new file is to take its place:
// 0 when nothing is there (*exists false) or something that may be
// replaced (a regular file; a symbolic link, replaced itself and never
// written through); -1 with errno EISDIR for a directory; -2 for anything
// else (a device, a FIFO, a socket), which is never replaced.
int check_target_at(int dir_fd, const char* name, bool* exists);

// 1 to go ahead, 0 to leave the existing file alone.  The _at form looks
// for name in dir_fd without following a link and asks about shown.
int confirm_overwrite(const char* path, OverwriteMode mode);
int confirm_overwrite_at(int dir_fd, const char* name, const char* shown, OverwriteMode mode);

// The part of path before its last '/': "/" when that is the first
// character, "." when there is none.
std::string parent_dir(const std::string& path);
// The part after the last '/'.
std::string last_component(const std::string& path);

// The file path finally names: symbolic links in its last component are
// followed (a dangling one gives the path it points to); other paths come
// back as they are.
std::string link_target_path(const std::string& path);

// Commits a directory (its new or renamed entries) to stable storage; best
// effort.  sync_parent_dir does it for the directory holding path.
void sync_dir(int dir_fd);
void sync_parent_dir(const char* path);

}  // namespace ozarn
