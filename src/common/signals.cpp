#include "common/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace ozarn {

namespace {

const int CLEANUP_SIGNALS[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The file to remove when one of those signals ends the program; read by
// the handler only, so it is a plain buffer and a descriptor.
char cleanup_name[PATH_MAX];
volatile sig_atomic_t cleanup_dir = AT_FDCWD;
volatile sig_atomic_t cleanup_armed = 0;

extern "C" void remove_and_reraise(int sig) {
  if (cleanup_armed) unlinkat(cleanup_dir, cleanup_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

void arm_cleanup(int dir_fd, const std::string& name) {
  cleanup_armed = 0;
  if (name.empty() || name.size() >= sizeof cleanup_name) return;
  std::memcpy(cleanup_name, name.c_str(), name.size() + 1);
  cleanup_dir = dir_fd;
  cleanup_armed = 1;
}

// Set while a KeepRemovalHandlers has put the handlers in place.
bool handlers_kept = false;

void install_handlers(struct sigaction (&old)[4]) {
  struct sigaction sa {};
  sa.sa_handler = remove_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) {
    sigaction(CLEANUP_SIGNALS[i], nullptr, &old[i]);
    // A signal the caller chose to ignore stays ignored.
    if (old[i].sa_handler != SIG_IGN) sigaction(CLEANUP_SIGNALS[i], &sa, nullptr);
  }
}

void restore_handlers(const struct sigaction (&old)[4]) {
  for (int i = 0; i < 4; ++i) sigaction(CLEANUP_SIGNALS[i], &old[i], nullptr);
}

}  // namespace

RemoveOnSignal::RemoveOnSignal() {
  if (cleanup_armed) {
    previous_fd_ = cleanup_dir;
    previous_ = cleanup_name;
  }
  if (!handlers_kept) {
    install_handlers(old_);
    installed_ = true;
  }
}

void RemoveOnSignal::arm(int dir_fd, const std::string& name) {
  arm_cleanup(dir_fd, name);
  active_ = true;
}

void RemoveOnSignal::arm(const std::string& path) { arm(AT_FDCWD, path); }

void RemoveOnSignal::release() {
  if (!active_) return;
  active_ = false;
  arm_cleanup(previous_fd_, previous_);
}

RemoveOnSignal::~RemoveOnSignal() {
  release();
  if (installed_) restore_handlers(old_);
}

KeepRemovalHandlers::KeepRemovalHandlers() {
  if (handlers_kept) return;
  install_handlers(old_);
  installed_ = handlers_kept = true;
}

KeepRemovalHandlers::~KeepRemovalHandlers() {
  if (!installed_) return;
  restore_handlers(old_);
  handlers_kept = false;
}

DeferSignals::DeferSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : CLEANUP_SIGNALS) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

DeferSignals::~DeferSignals() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

IgnoreFileSizeSignal::IgnoreFileSizeSignal() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGXFSZ, &ign, &old_);
}

IgnoreFileSizeSignal::~IgnoreFileSizeSignal() { sigaction(SIGXFSZ, &old_, nullptr); }

}  // namespace ozarn
