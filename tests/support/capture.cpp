#include "support/capture.h"

#include <stdexcept>

#include "common/diag.h"
#include "platform/fs.h"

namespace ozarn_test {

namespace {
// A read-write stream of a file that has no name any more.
FILE* scratch_stream() {
#ifndef _WIN32
  return std::tmpfile();
#else
  std::string name = ozarn::os::temp_dir() + "/ozarn-capture-XXXXXX";
  const int fd = ozarn::os::make_temp(name);
  if (fd < 0) return nullptr;
  ozarn::os::unlink(name.c_str());
  FILE* f = ozarn::os::fdopen(fd, "w+b");
  if (!f) ozarn::os::close(fd);
  return f;
#endif
}

std::string contents(FILE* f) {
  std::fflush(f);
  long end = std::ftell(f);
  std::string s(static_cast<size_t>(end), '\0');
  std::rewind(f);
  size_t got = std::fread(s.data(), 1, s.size(), f);
  s.resize(got);
  std::fseek(f, 0, SEEK_END);
  return s;
}
}  // namespace

CaptureStreams::CaptureStreams() : out_(scratch_stream()), err_(scratch_stream()) {
  if (!out_ || !err_) throw std::runtime_error("tmpfile failed");
  ozarn::set_streams(out_, err_);
}

CaptureStreams::~CaptureStreams() {
  ozarn::set_streams(nullptr, nullptr);
  std::fclose(out_);
  std::fclose(err_);
}

std::string CaptureStreams::out() { return contents(out_); }
std::string CaptureStreams::err() { return contents(err_); }

void CaptureStreams::clear() {
  for (FILE* f : {out_, err_}) {
    std::fflush(f);
    if (ozarn::os::truncate(ozarn::os::fileno(f), 0) != 0) throw std::runtime_error("ftruncate failed");
    std::rewind(f);
  }
}

}  // namespace ozarn_test
