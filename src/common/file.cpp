#include "common/file.h"

#include <sys/stat.h>
#include <unistd.h>

namespace ozarn {

int close_file(File& f) {
  FILE* raw = f.release();
  return raw ? std::fclose(raw) : 0;
}

int64_t file_size(FILE* f) {
  if (!f) return -1;
  if (std::fflush(f) != 0) return -1;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t file_tell(FILE* f) { return static_cast<int64_t>(ftello(f)); }

int file_seek(FILE* f, int64_t offset) {
  if (offset < 0) return -1;
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : -1;
}

int file_skip(FILE* f, int64_t delta) { return fseeko(f, static_cast<off_t>(delta), SEEK_CUR) == 0 ? 0 : -1; }

uint64_t read_bytes(FILE* f, void* buf, uint64_t n) {
  uint64_t done = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (done < n) {
    size_t want = static_cast<size_t>(n - done > (1u << 30) ? (1u << 30) : n - done);
    size_t got = std::fread(p + done, 1, want, f);
    done += got;
    if (got < want) break;
  }
  return done;
}

int flush_and_sync(FILE* f) {
  if (std::fflush(f) != 0) return -1;
  if (fsync(fileno(f)) != 0) return -1;
  return 0;
}

}  // namespace ozarn
