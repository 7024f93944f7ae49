// RAII ownership of C streams, and the few file-system helpers shared by the
// operations.  Positions and sizes are 64-bit throughout.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ozarn {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// fopen, for a path in UTF-8 on every system.
File open_file(const char* path, const char* mode);

// Closes the stream now and reports the result of fclose (0 or EOF); the
// File is empty afterwards.
int close_file(File& f);

// Size of an open file in bytes, or -1 when it cannot be taken.  The
// position of the stream is left unchanged.
int64_t file_size(FILE* f);

// Current position, or -1.
int64_t file_tell(FILE* f);

// Absolute and relative seeks; 0 on success.
int file_seek(FILE* f, int64_t offset);
int file_skip(FILE* f, int64_t delta);

// Reads exactly n bytes; returns the number of bytes actually read.
uint64_t read_bytes(FILE* f, void* buf, uint64_t n);

// open(2) for a path of any length: one longer than os::PATH_LIMIT is opened
// piecewise, each piece relative to a descriptor of the one before (links
// followed, as open would).  The descriptor, or -1 with errno.
int open_long_path(const std::string& path, int flags);

// Opens a regular file to be read (any path length), non-blocking so that
// a file replaced by a pipe since it was looked at fails instead of
// hanging.  The descriptor, with the file's size then in *size, or -1 with
// errno (EINVAL: not a regular file).
int open_input_file(const char* path, uint64_t* size);

// The whole contents of a regular file; 0, or -1 with errno (EINVAL: not a
// regular file).  Never blocks on a file that turned into a pipe.  A file
// holding more than limit bytes is not read whole: 1, with out empty.  A
// file that shrank or grew while it was read (what was read is not the
// size it had when opened): 2, with out holding what was read.
int read_whole_file(const char* path, std::vector<uint8_t>& out, uint64_t limit = UINT64_MAX);

// Opens an archive (or another file to be read whole) for reading, refusing
// anything but a regular file before a read could block (a FIFO) or never
// end (a device).  0; -1 with errno when it cannot be opened; -2 when it is
// no regular file (EISDIR for a directory, else EINVAL).
int open_regular_for_reading(const char* path, File& out);

// What is at path, its last component not followed: nothing, a regular
// file, or anything else (a directory, a symbolic link, a device, a FIFO).
enum class PathKind { none, regular, other };
PathKind path_kind(const char* path);
// What tells one state of a file from another without reading it: its
// identity, size and modification time (links followed).  false when it
// cannot be looked at.
struct FileStamp {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
bool file_stamp(const char* path, FileStamp* out);
// Removes the regular file at path and commits the removal to stable
// storage (its directory synced); 0, or -1 with errno.
int remove_regular_file(const char* path);

// Writes size bytes into an empty file from offset 0, each whole block of
// zeros (4 KiB, aligned in the file) left out as a hole, and gives the file
// its length: a sparse file takes no more space than it did.  0, or -1
// with errno.
int write_with_holes(int fd, const uint8_t* data, size_t size);

// Flushes the stream and commits the file to stable storage (fsync); 0 on success.
int flush_and_sync(FILE* f);

// A read-write file of our own without a name, in $TMPDIR (or /tmp), for
// data too large to hold in memory: nothing is left behind however the
// process ends.  Made with O_TMPFILE where the file system has it, else
// created as <dir>/<prefix>XXXXXX and unlinked at once.  The descriptor
// (close-on-exec), or -1 when none can be made.
int open_unlinked_temporary(const char* prefix);

// The absolute path of the running program's executable file, as the
// system knows it (links resolved), never worked out from argv[0] or the
// current directory; empty when the system does not tell.
std::string own_executable_path();

}  // namespace ozarn
