// Interruption: the signals (on Windows the console events Ctrl-C,
// Ctrl-Break and closing the console) that end the program, and a way to
// tidy up before they do.
#pragma once

namespace ozarn::os {

// Numbers handed to a handler: which interruption arrived.
int interrupt_signal();  // SIGINT
int terminate_signal();  // SIGTERM

// Called on the signal's own context: only the calls of fs.h that map onto a
// single system call (unlink_at, truncate, pwrite, sync) may be made there.
using InterruptHandler = void (*)(int sig);

// Installs a handler for interrupt, termination, hang-up and quit (an
// ignored one stays ignored) and puts the previous ones back when it goes.
class InterruptHook {
 public:
  InterruptHook() = default;
  ~InterruptHook() { restore(); }
  InterruptHook(const InterruptHook&) = delete;
  InterruptHook& operator=(const InterruptHook&) = delete;
  void install(InterruptHandler handler);
  void restore();
  bool installed() const { return saved_ != nullptr; }

 private:
  struct Saved;
  Saved* saved_ = nullptr;
};

// Called last in a handler: the program ends as sig would have ended it
// without one, once the handler returns.
void end_by_signal(int sig);

// Those signals wait (on this thread) until the scope ends.
class DeferInterrupts {
 public:
  DeferInterrupts();
  ~DeferInterrupts();
  DeferInterrupts(const DeferInterrupts&) = delete;
  DeferInterrupts& operator=(const DeferInterrupts&) = delete;

 private:
  alignas(16) unsigned char saved_[256];
};

// An exceeded file-size limit makes writes fail instead of ending the
// program, for the scope's lifetime.
class IgnoreFileSizeLimit {
 public:
  IgnoreFileSizeLimit();
  ~IgnoreFileSizeLimit();
  IgnoreFileSizeLimit(const IgnoreFileSizeLimit&) = delete;
  IgnoreFileSizeLimit& operator=(const IgnoreFileSizeLimit&) = delete;

 private:
  alignas(16) unsigned char saved_[256];
};

}  // namespace ozarn::os
