/*
 * Points the program's output and error streams at two temporary files while the object lives, and
 * gives their contents back as strings on request.
 */
#include "support/capture.h"

#include <stdexcept>

#include "common/diag.h"
#include "platform/fs.h"

namespace ozarn_test {

namespace {
std::string contents(FILE* f) {
  std::fflush(f);
  long end = std::ftell(f);
  std::string s(static_cast<size_t>(end), '\0');
  std::rewind(f);
  size_t got = std::fread(s.data(), 1, s.size(), f);
  s.resize(got);
  // Reading moved the position that later writes use too; back at the end, they append and the
  // next ftell gives the full length.
  std::fseek(f, 0, SEEK_END);
  return s;
}
}  // namespace

CaptureStreams::CaptureStreams() : out_(std::tmpfile()), err_(std::tmpfile()) {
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
    // Truncating leaves the position where it was, and a later write there would put zeros before
    // it.
    std::rewind(f);
  }
}

}  // namespace ozarn_test
