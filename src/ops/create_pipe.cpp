/*
 * Builds the archive for an output that cannot seek by way of a seekable spool file, since
 * write_entries may go back to fill in an entry's header. create_to_stream sends the archive
 * header, then encodes each range chosen by batch_end into the spool and copies the finished bytes
 * to out. The end marker follows the last batch. A failure after the header leaves a partial
 * archive in out.
 */
#include "ops/create_pipe.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/diag.h"
#include "common/file.h"
#include "common/signals.h"
#include "common/size_text.h"
#include "format/container.h"
#include "ops/append.h"
#include "ops/create.h"
#include "platform/fs.h"
#include "platform/system.h"

namespace ozarn {

namespace {

constexpr char MSG_WROTE[] = "%s: wrote %s (%zu entries, %s -> %s)%s\n";
constexpr char SKIPPED_SUFFIX[] = " [some files skipped]";
constexpr char MSG_WRITE_FAILED[] = "%s: write failed on %s: %s\n";
constexpr char MSG_NO_SPOOL[] = "%s: cannot make a temporary file: %s\n";
constexpr char OUT_NAME[] = "standard output";

// Files up to this size share a batch, up to this much in all; a larger
// file is a batch of its own.
constexpr uint64_t BATCH_BYTES = uint64_t{32} << 20;
constexpr size_t BATCH_ITEMS = 4096;

// The items [first, end) of the next batch.
size_t batch_end(const InputList& list, size_t first) {
  // The first item is taken whatever its size, so the result lies past first while items remain
  // and the caller's loop advances. Sizes of 20, 10 and 5 MiB give a batch of two: 30 fits in 32,
  // 35 does not.
  uint64_t bytes = 0;
  size_t i = first;
  while (i < list.size() && i - first < BATCH_ITEMS) {
    const uint64_t size = list[i].is_directory ? 0 : list[i].size;
    if (i > first && bytes + size > BATCH_BYTES) break;
    bytes += size;
    ++i;
  }
  return i;
}

}  // namespace

int create_to_stream(const std::vector<std::string>& inputs, FILE* out, int level, const EncodeOptions& options,
                     const CollectRules& rules) {
  IgnoreFileSizeSignal no_xfsz;
  InputList list;
  size_t skipped = 0;
  if (collect_inputs(inputs, nullptr, nullptr, list, &skipped, nullptr, rules) != 0) return 2;
  // The header holds the entry count in 32 bits, so a longer list is refused before any byte
  // reaches out.
  if (list.size() > UINT32_MAX) {
    report(MSG_WRITE_FAILED, OUT_NAME, std::strerror(EOVERFLOW));
    return 2;
  }
  const int fd = open_unlinked_temporary(".ozarn-spool-");
  File spool(fd >= 0 ? os::fdopen(fd, "w+b") : nullptr);
  if (!spool) {
    report(MSG_NO_SPOOL, std::strerror(errno));
    // A failed fdopen leaves the descriptor open; it is closed after the report, which still needs
    // errno.
    if (fd >= 0) os::close(fd);
    return 2;
  }
  if (os::set_binary(out) != 0 || write_archive_header(out, static_cast<uint32_t>(list.size()), ARCHIVE_VERSION) != 0) {
    report(MSG_WRITE_FAILED, OUT_NAME, std::strerror(errno));
    return 2;
  }
  uint64_t total_original = 0, total_stored = 0;
  size_t changed = 0;
  for (size_t first = 0; first < list.size();) {
    const size_t end = batch_end(list, first);
    const InputList batch(list.begin() + static_cast<long>(first), list.begin() + static_cast<long>(end));
    uint64_t original = 0, stored = 0;
    size_t batch_changed = 0;
    // write_entries starts at the current position; without the rewind, the previous batch's
    // length would count towards this one.
    if (file_seek(spool.get(), 0) != 0 || os::truncate(os::fileno(spool.get()), 0) != 0 ||
        write_entries(spool.get(), batch, level, options, &original, &stored, &batch_changed) != 0) {
      if (std::ferror(spool.get())) report(MSG_WRITE_FAILED, OUT_NAME, std::strerror(errno));
      return 2;
    }
    // write_entries leaves the position after its last entry, so this is the batch's length.
    const int64_t size = file_tell(spool.get());
    if (size < 0 || std::fflush(spool.get()) != 0 || file_seek(spool.get(), 0) != 0 ||
        copy_bytes(spool.get(), out, static_cast<uint64_t>(size)) != 0 || std::fflush(out) != 0) {
      report(MSG_WRITE_FAILED, OUT_NAME, std::strerror(errno));
      return 2;
    }
    total_original += original;
    total_stored += stored;
    changed += batch_changed;
    first = end;
  }
  static const uint8_t end_marker[2] = {0, 0};
  if (std::fwrite(end_marker, 1, 2, out) != 2 || std::fflush(out) != 0) {
    report(MSG_WRITE_FAILED, OUT_NAME, std::strerror(errno));
    return 2;
  }
  report(MSG_WROTE, OUT_NAME, list.size(), format_size(total_original).c_str(), format_size(total_stored).c_str(),
         skipped > 0 ? SKIPPED_SUFFIX : "");
  // Skipped or changed files give 2 even though the archive is complete.
  return skipped > 0 || changed > 0 ? 2 : 0;
}

}  // namespace ozarn
