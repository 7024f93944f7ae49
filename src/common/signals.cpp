#include "common/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace ozarn {

namespace {

const int CLEANUP_SIGNALS[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The files to remove when one of those signals ends the program, one per
// slot: a slot is taken (FILLING), named, then ARMED; the handler reads
// armed slots only.
enum : int { FREE = 0, FILLING = 1, ARMED = 2 };
constexpr int CLEANUP_SLOTS = 128;
struct CleanupSlot {
  std::atomic<int> state{FREE};
  int dir = AT_FDCWD;
  char name[PATH_MAX];
};
CleanupSlot cleanup_slots[CLEANUP_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

extern "C" void remove_and_reraise(int sig) {
  for (CleanupSlot& s : cleanup_slots)
    if (s.state.load(std::memory_order_acquire) == ARMED) unlinkat(s.dir, s.name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

// A free slot named dir_fd/name, or -1 (the name does not fit, or every
// slot is taken).
int arm_cleanup(int dir_fd, const std::string& name) {
  if (name.empty() || name.size() >= PATH_MAX) return -1;
  for (int i = 0; i < CLEANUP_SLOTS; ++i) {
    int expected = FREE;
    CleanupSlot& s = cleanup_slots[i];
    if (!s.state.compare_exchange_strong(expected, FILLING, std::memory_order_acquire)) continue;
    std::memcpy(s.name, name.c_str(), name.size() + 1);
    s.dir = dir_fd;
    s.state.store(ARMED, std::memory_order_release);
    return i;
  }
  return -1;
}

void release_cleanup(int slot) {
  if (slot >= 0) cleanup_slots[slot].state.store(FREE, std::memory_order_release);
}

// Set while a KeepRemovalHandlers has put the handlers in place.
std::atomic<bool> handlers_kept{false};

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
  if (!handlers_kept) {
    install_handlers(old_);
    installed_ = true;
  }
}

void RemoveOnSignal::arm(int dir_fd, const std::string& name) {
  release();
  slot_ = arm_cleanup(dir_fd, name);
}

void RemoveOnSignal::arm(const std::string& path) { arm(AT_FDCWD, path); }

void RemoveOnSignal::release() {
  release_cleanup(slot_);
  slot_ = -1;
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
