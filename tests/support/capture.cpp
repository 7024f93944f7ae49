#include "support/capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "common/diag.h"

namespace ozarn_test {

namespace {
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
    if (ftruncate(fileno(f), 0) != 0) throw std::runtime_error("ftruncate failed");
    std::rewind(f);
  }
}

ErrorOnTerminal::ErrorOnTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  const char* name = master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0 ? ptsname(master_) : nullptr;
  const int fd = name ? open(name, O_WRONLY | O_NOCTTY) : -1;  // never the controlling terminal
  err_ = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!err_) {
    if (fd >= 0) close(fd);
    if (master_ >= 0) close(master_);
    throw std::runtime_error("no pseudo-terminal");
  }
  reader_ = std::thread([this] {
    char buf[4096];
    while (::read(master_, buf, sizeof buf) > 0) {
    }
  });
  ozarn::set_streams(nullptr, err_);
}

ErrorOnTerminal::~ErrorOnTerminal() {
  ozarn::set_streams(nullptr, nullptr);
  std::fclose(err_);  // the last side closed: the reader sees the end
  reader_.join();
  close(master_);
}

}  // namespace ozarn_test
