// Reading an archive from a pipe on arbitrary bytes: the strict walk over
// a forward-only input (released behind each header, blobs read ahead and
// read again) must take every step the walk over the same bytes in memory
// takes, and the reading operations (-l, -i, -tr, -t) must end with the
// status they have on the file.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "format/archive_input.h"
#include "format/checksum.h"
#include "format/container.h"
#include "format/entry_iterator.h"
#include "fuzz_support.h"
#include "ops/extract.h"
#include "ops/list.h"

using namespace ozarn;

namespace {

// A pipe input over the scratch file: it is read forward as a pipe is.
struct Piped {
  explicit Piped(const char* path) : fd(open(path, O_RDONLY)), in(fd) { FUZZ_CHECK(fd >= 0); }
  ~Piped() { close(fd); }
  int fd;
  PipeInput in;
};

void same_walk(const uint8_t* data, size_t size, const char* path, bool headers_only) {
  const MemoryInput mem(data, size);
  Piped pipe(path);
  if (size < ARCHIVE_HEADER_SIZE) return;
  EntryIterator a(mem, size, WalkMode::STRICT), b(pipe.in, UNKNOWN_SIZE, WalkMode::STRICT);
  if (headers_only) b.headers_only();
  std::vector<uint8_t> x, y;
  for (int n = 0; n < 10000; ++n) {
    const EntryStep& s = a.next();
    const EntryStep& t = b.next();
    FUZZ_CHECK(s.kind == t.kind && s.offset == t.offset);
    if (s.kind == StepKind::END) {
      FUZZ_CHECK(s.marker_is_last == t.marker_is_last);
      if (!s.marker_is_last) FUZZ_CHECK(a.header_follows_marker() == b.header_follows_marker());
      return;
    }
    if (s.kind != StepKind::ENTRY) return;
    FUZZ_CHECK(s.rec.path == t.rec.path && s.blob_offset == t.blob_offset);
    if (headers_only) continue;
    FUZZ_CHECK(s.blob_fits == t.blob_fits);
    if (!s.blob_fits) return;
    // The blob through the cursor, then once more by position.
    x.resize(static_cast<size_t>(s.rec.stored_size));
    y.resize(x.size());
    FUZZ_CHECK(a.cursor().read(x.data(), x.size()) == x.size());
    FUZZ_CHECK(b.cursor().read(y.data(), y.size()) == y.size() && x == y);
    FUZZ_CHECK(pipe.in.read_at(t.blob_offset, y.data(), y.size()) == y.size() && x == y);
  }
}

void same_status(const char* path) {
  for (int mode = 0; mode < 4; ++mode) {
    auto run = [&](const ArchiveInput* in) {
      switch (mode) {
        case 0: return list_archive(path, {}, nullptr, in);
        case 1: return inspect_archive(path, {}, nullptr, in);
        case 2: return tree_archive(path, {}, nullptr, in);
        default: return extract_or_test(path, nullptr, OverwriteMode::no_clobber, false, {}, nullptr, in);
      }
    };
    const int on_file = run(nullptr);
    Piped pipe(path);
    FUZZ_CHECK(run(&pipe.in) == on_file);
  }
}

void run_all(const uint8_t* data, size_t size) {
  const char* path = ozarn_fuzz::input_as_file(data, size);
  same_walk(data, size, path, false);
  same_walk(data, size, path, true);
  same_status(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ozarn_fuzz::quiet();
  run_all(data, size);
  const std::vector<uint8_t> fixed = ozarn_fuzz::with_header_crcs(data, size, ENTRY_HEADER_SIZE, 76, crc32);
  if (fixed != std::vector<uint8_t>(data, data + size)) run_all(fixed.data(), fixed.size());
  return 0;
}
