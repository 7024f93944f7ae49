// Interruption on a POSIX system: sigaction and the thread's signal mask.
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <new>

namespace ozarn::os {

namespace {
// Hooks, defers or ignores signals for a limited time and puts the earlier state back afterwards.
// The hook changes the actions of the whole process, while deferring changes only the calling
// thread's mask.
const int HOOKED[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
}  // namespace

struct InterruptHook::Saved {
  struct sigaction old[4];
};

int interrupt_signal() { return SIGINT; }
int terminate_signal() { return SIGTERM; }

void InterruptHook::install(InterruptHandler handler) {
  // Without this, a second install would save the first handler as the old action and leak the
  // earlier Saved.
  restore();
  saved_ = new Saved;
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) {
    sigaction(HOOKED[i], nullptr, &saved_->old[i]);
    // A signal ignored from the start, as under nohup, stays ignored.
    if (saved_->old[i].sa_handler != SIG_IGN) sigaction(HOOKED[i], &sa, nullptr);
  }
}

void InterruptHook::restore() {
  if (!saved_) return;
  for (int i = 0; i < 4; ++i) sigaction(HOOKED[i], &saved_->old[i], nullptr);
  delete saved_;
  saved_ = nullptr;
}

void end_by_signal(int sig) {
  // Pending while the handler runs: it acts, with the default action, as
  // soon as the handler returns.
  signal(sig, SIG_DFL);
  raise(sig);
}

static_assert(sizeof(sigset_t) <= 256 && sizeof(struct sigaction) <= 256);

// Blocked signals stay pending until the destructor, which must run on the same thread. It
// restores the previous mask, so these objects can nest.
DeferInterrupts::DeferInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : HOOKED) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, new (saved_) sigset_t);
}

DeferInterrupts::~DeferInterrupts() {
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr);
}

// With SIGXFSZ ignored, a write beyond the size limit fails with EFBIG instead of ending the
// process.
IgnoreFileSizeLimit::IgnoreFileSizeLimit() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGXFSZ, &ign, new (saved_) struct sigaction);
}

IgnoreFileSizeLimit::~IgnoreFileSizeLimit() {
  sigaction(SIGXFSZ, reinterpret_cast<struct sigaction*>(saved_), nullptr);
}

}  // namespace ozarn::os
