// Signal guards for the time a new file exists that must not outlive the run.
#pragma once

#include <string>

#include "platform/signals.h"

namespace ozarn {

// While a new file (a temporary file, a partial archive) exists that must
// not outlive a failure, an interrupt, termination, hang-up or quit signal
// removes it before the program ends with that signal.  The file is named
// by a directory descriptor and a name in it (os::CWD and a path for a
// path).  Guards may live at once, on any threads (each file has a slot of
// its own; up to 128 at once, further ones are not removed); the handlers
// come back when the guard ends, unless a KeepRemovalHandlers keeps them.
// Create the file and arm the guard inside one DeferSignals scope, so that
// no signal can fall in between.
class RemoveOnSignal {
 public:
  RemoveOnSignal();
  ~RemoveOnSignal();
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  void arm(int dir_fd, const std::string& name);
  void arm(const std::string& path);
  // The file is complete (or already gone): leave it alone from now on.
  void release();

 private:
  int slot_ = -1;  // the armed slot
  os::InterruptHook hook_;  // set when the handlers are this guard's to put back
};

// While it lives, the handlers of RemoveOnSignal stay in place between
// guards, so that each of many files written in turn costs no change of
// handlers; with no file armed a signal acts as it would without them.
class KeepRemovalHandlers {
 public:
  KeepRemovalHandlers();
  ~KeepRemovalHandlers();
  KeepRemovalHandlers(const KeepRemovalHandlers&) = delete;
  KeepRemovalHandlers& operator=(const KeepRemovalHandlers&) = delete;

 private:
  os::InterruptHook hook_;
};

// Interrupt and termination signals wait until the scope ends.
class DeferSignals {
 public:
  DeferSignals();
  ~DeferSignals();
  DeferSignals(const DeferSignals&) = delete;
  DeferSignals& operator=(const DeferSignals&) = delete;

 private:
  os::DeferInterrupts defer_;
};

// While a file is written, an exceeded file-size limit must make the write
// fail (so that partial output is removed or undone) rather than kill the
// program: SIGXFSZ is ignored for the guard's lifetime.
class IgnoreFileSizeSignal {
 public:
  IgnoreFileSizeSignal();
  ~IgnoreFileSizeSignal();
  IgnoreFileSizeSignal(const IgnoreFileSizeSignal&) = delete;
  IgnoreFileSizeSignal& operator=(const IgnoreFileSizeSignal&) = delete;

 private:
  os::IgnoreFileSizeLimit ignore_;
};

}  // namespace ozarn
