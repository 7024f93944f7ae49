// Captures what the library prints on its output and error streams while a
// test calls it in-process.
#pragma once

#include <cstdio>
#include <string>

namespace ozarn_test {

class CaptureStreams {
 public:
  CaptureStreams();
  ~CaptureStreams();
  CaptureStreams(const CaptureStreams&) = delete;
  CaptureStreams& operator=(const CaptureStreams&) = delete;
  // Everything printed so far.
  std::string out();
  std::string err();

 private:
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  size_t out_len_ = 0;
  size_t err_len_ = 0;
};

}  // namespace ozarn_test
