// The program's error stream on a pseudo-terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "common/diag.h"
#include "support/capture.h"

namespace ozarn_test {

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
