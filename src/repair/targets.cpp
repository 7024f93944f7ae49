/*
 * Puts recovered entries in place from one of three sources: bytes in memory, a spool, or a staged
 * file filled beforehand. Each path checks the target, makes sure the staged file is complete and
 * commits last, so an early return leaves the commit undone.
 */
#include "repair/targets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/dirs.h"
#include "platform/fs.h"

namespace ozarn {

namespace {

constexpr size_t COPY_CHUNK = size_t{1} << 20;

}  // namespace

FileMetadata target_metadata(const EntryRecord& rec) {
  FileMetadata meta;
  // A recorded mode of 0 keeps the default of FileMetadata. The mask keeps the low 12 bits, so
  // octal 100644 becomes 644.
  if (rec.mode != 0) meta.mode = rec.mode & 0xfff;
  meta.set_mtime = true;
  meta.mtime = rec.mtime;
  meta.sync_new = false;
  return meta;
}

int write_target(int dir, const std::string& name, const EntryRecord& rec, const std::vector<uint8_t>& data) {
  bool exists = false;
  if (int r = check_target_at(dir, name.c_str(), &exists)) return r;
  StagedFile staged;
  if (staged.open_at(dir, name) != 0) return -1;
  // Whole blocks of zeros stay holes, as in the file that was archived.
  if (write_with_holes(os::fileno(staged.file()), data.data(), data.size()) != 0) return -1;
  return staged.commit(target_metadata(rec));
}

void stage_target(int dir, const std::string& name, StagedTarget& staged) {
  bool exists = false;
  if (check_target_at(dir, name.c_str(), &exists) != 0) return;
  // The errno is kept for place_staged, which runs later; EIO stands in for 0, since 0 means no
  // failure.
  if (staged.target.open_at(dir, name) != 0) staged.open_errno = errno ? errno : EIO;
}

int place_staged(int dir, const std::string& name, const EntryRecord& rec, StagedTarget& staged) {
  bool exists = false;
  // Checked again, as the target may have changed while the staged file was being filled.
  if (int r = check_target_at(dir, name.c_str(), &exists)) return r;
  const int failed = !staged.target.file() ? (staged.open_errno ? staged.open_errno : EIO) : staged.write_errno;
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return staged.target.commit(target_metadata(rec));
}


File open_spool() {
  const int fd = open_unlinked_temporary("ozarn-repair-");
  if (fd < 0) return File();
  File f(os::fdopen(fd, "w+b"));
  // After a successful fdopen the stream owns the descriptor, so it is closed by hand only on
  // failure.
  if (!f) os::close(fd);
  return f;
}

int write_target_from(int dir, const std::string& name, const EntryRecord& rec, FILE* spool, uint64_t size) {
  bool exists = false;
  if (int r = check_target_at(dir, name.c_str(), &exists)) return r;
  StagedFile staged;
  if (staged.open_at(dir, name) != 0) return -1;
  // Size 0 still gets a one-byte buffer, skips the loop and commits an empty file.
  std::vector<uint8_t> chunk(static_cast<size_t>(std::clamp<uint64_t>(size, 1, COPY_CHUNK)));
  for (uint64_t o = 0; o < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - o));
    // This reads the descriptor directly, so bytes still in the spool's stdio buffer would be
    // missed: they must be flushed before the call.
    const int64_t got = os::pread(os::fileno(spool), chunk.data(), n, static_cast<uint64_t>(o));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // End of file before size bytes sets no errno, so one is supplied.
      if (got == 0) errno = EIO;
      return -1;
    }
    if (std::fwrite(chunk.data(), 1, static_cast<size_t>(got), staged.file()) != static_cast<size_t>(got)) return -1;
    o += static_cast<uint64_t>(got);
  }
  return staged.commit(target_metadata(rec));
}

}  // namespace ozarn
