#include "packgauge/output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/diag.h"
#include "common/place.h"
#include "packgauge/messages.h"
#include "platform/fs.h"

namespace ozarn::gauge {

namespace {

// What stands at target (links followed): true when it is absent or a
// regular file, else false after a message about path.
bool replaceable(const std::string& path, const std::string& target) {
  os::FileStatus st;
  if (os::path_status(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    report(MSG_SVG_UNWRITABLE, path.c_str(), std::strerror(errno));
    return false;
  }
  if (os::is_directory(st.mode)) {
    report(MSG_SVG_UNWRITABLE, path.c_str(), std::strerror(EISDIR));
    return false;
  }
  if (!os::is_regular(st.mode)) {
    report(MSG_SVG_NOT_REGULAR, path.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool output_path_writable(const std::string& path) {
  const std::string target = link_target_path(path);
  const std::string dir = parent_dir(target);
  os::FileStatus st;
  if (os::path_status(dir.c_str(), &st) != 0) {
    report(MSG_SVG_UNWRITABLE, path.c_str(), std::strerror(errno));
    return false;
  }
  if (!os::is_directory(st.mode) || !os::can_write_dir(dir.c_str())) {
    report(MSG_SVG_UNWRITABLE, path.c_str(), std::strerror(os::is_directory(st.mode) ? errno : ENOTDIR));
    return false;
  }
  return replaceable(path, target);
}

bool write_file_replacing(const std::string& path, const std::string& text) {
  const std::string target = link_target_path(path);
  if (!replaceable(path, target)) return false;
  StagedFile staged;
  if (staged.open(target) != 0 || std::fwrite(text.data(), 1, text.size(), staged.file()) != text.size() ||
      staged.commit() != 0) {
    report(MSG_SVG_UNWRITABLE, path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

int finish_standard_output(int status) {
  FILE* out = out_stream();
  const bool failed_before = std::ferror(out) != 0;
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  if (flushed && !failed_before) return status;
  // A write that failed earlier is tried again by the flush, which then
  // tells why; when it does not, the error is an I/O error all the same.
  const int e = errno != 0 ? errno : EIO;
  report(MSG_STDOUT_FAILED, std::strerror(e));
  return std::max(status, 2);
}

}  // namespace ozarn::gauge
