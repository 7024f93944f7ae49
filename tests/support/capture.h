// Captures what the program's own code prints to its output and error
// streams (common/diag.h) while an in-process test calls it.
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
  std::string out();  // everything printed so far
  std::string err();
  void clear();       // forget what was printed

 private:
  FILE* out_;
  FILE* err_;
};

}  // namespace ozarn_test
