#include "common/signals.h"

#include <atomic>
#include <cstring>

#include "platform/fs.h"

namespace ozarn {

namespace {

// The files to remove when one of those signals ends the program, one per
// slot: a slot is taken (FILLING), named, then ARMED; the handler reads
// armed slots only.
enum : int { FREE = 0, FILLING = 1, ARMED = 2 };
constexpr int CLEANUP_SLOTS = 128;
constexpr size_t NAME_MAX_BYTES = 4096;
struct CleanupSlot {
  std::atomic<int> state{FREE};
  int dir = os::CWD;
  char name[NAME_MAX_BYTES];
};
CleanupSlot cleanup_slots[CLEANUP_SLOTS];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots");

extern "C" void remove_and_reraise(int sig) {
  for (CleanupSlot& s : cleanup_slots)
    if (s.state.load(std::memory_order_acquire) == ARMED) os::unlink_at(s.dir, s.name);
  os::end_by_signal(sig);
}

// A free slot named dir_fd/name, or -1 (the name does not fit, or every
// slot is taken).
int arm_cleanup(int dir_fd, const std::string& name) {
  if (name.empty() || name.size() >= NAME_MAX_BYTES) return -1;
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

}  // namespace

RemoveOnSignal::RemoveOnSignal() {
  if (!handlers_kept) hook_.install(remove_and_reraise);
}

void RemoveOnSignal::arm(int dir_fd, const std::string& name) {
  release();
  slot_ = arm_cleanup(dir_fd, name);
}

void RemoveOnSignal::arm(const std::string& path) { arm(os::CWD, path); }

void RemoveOnSignal::release() {
  release_cleanup(slot_);
  slot_ = -1;
}

RemoveOnSignal::~RemoveOnSignal() {
  release();
  hook_.restore();
}

KeepRemovalHandlers::KeepRemovalHandlers() {
  if (handlers_kept) return;
  hook_.install(remove_and_reraise);
  handlers_kept = true;
}

KeepRemovalHandlers::~KeepRemovalHandlers() {
  if (!hook_.installed()) return;
  hook_.restore();
  handlers_kept = false;
}

DeferSignals::DeferSignals() = default;
DeferSignals::~DeferSignals() = default;
IgnoreFileSizeSignal::IgnoreFileSizeSignal() = default;
IgnoreFileSizeSignal::~IgnoreFileSizeSignal() = default;

}  // namespace ozarn
