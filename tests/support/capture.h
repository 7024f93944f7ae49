// Captures what the program's own code prints to its output and error
// streams (common/diag.h) while an in-process test calls it.
#pragma once

#include <cstdio>
#include <string>
#include <thread>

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

// The program's error stream on a pseudo-terminal while alive, so that a
// progress line made meanwhile is active; what reaches the terminal is
// read on the other side and dropped, so that writing never blocks.
class ErrorOnTerminal {
 public:
  ErrorOnTerminal();
  ~ErrorOnTerminal();
  ErrorOnTerminal(const ErrorOnTerminal&) = delete;
  ErrorOnTerminal& operator=(const ErrorOnTerminal&) = delete;

 private:
  int master_ = -1;
  FILE* err_ = nullptr;
  std::thread reader_;
};

}  // namespace ozarn_test
