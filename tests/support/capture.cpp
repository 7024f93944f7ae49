#include "support/capture.h"

#include <cstdlib>
#include <stdexcept>

#include "common/diag.h"

namespace ozarn_test {

CaptureStreams::CaptureStreams() {
  out_ = open_memstream(&out_buf_, &out_len_);
  err_ = open_memstream(&err_buf_, &err_len_);
  if (!out_ || !err_) throw std::runtime_error("open_memstream failed");
  ozarn::set_streams(out_, err_);
}

CaptureStreams::~CaptureStreams() {
  ozarn::set_streams(nullptr, nullptr);
  std::fclose(out_);
  std::fclose(err_);
  std::free(out_buf_);
  std::free(err_buf_);
}

std::string CaptureStreams::out() {
  std::fflush(out_);
  return std::string(out_buf_, out_len_);
}

std::string CaptureStreams::err() {
  std::fflush(err_);
  return std::string(err_buf_, err_len_);
}

}  // namespace ozarn_test
