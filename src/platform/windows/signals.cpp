// Interruption on Windows: the console's control events (Ctrl-C, Ctrl-Break,
// the console closed, log-off, shut-down) come on a thread of their own; the
// handler installed last runs there, and the process then ends.
#include "platform/signals.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace ozarn::os {

namespace {

std::atomic<InterruptHandler> g_handler{nullptr};
std::atomic<int> g_deferred{0};
std::atomic<bool> g_console_hooked{false};
// The exit code of a program ended by Ctrl-C.
constexpr UINT INTERRUPTED_EXIT = 0xC000013Au;

BOOL WINAPI on_console_event(DWORD event) {
  const int sig = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  // Deferred: wait (briefly) until the code that holds it back is through.
  for (int i = 0; i < 5000 && g_deferred.load() > 0; ++i) Sleep(1);
  InterruptHandler h = g_handler.load();
  if (!h) return FALSE;  // the default: the process ends
  h(sig);
  TerminateProcess(GetCurrentProcess(), INTERRUPTED_EXIT);
  return TRUE;
}

}  // namespace

struct InterruptHook::Saved {
  InterruptHandler previous;
};

int interrupt_signal() { return SIGINT; }
int terminate_signal() { return SIGTERM; }

void InterruptHook::install(InterruptHandler handler) {
  restore();
  if (!g_console_hooked.exchange(true)) SetConsoleCtrlHandler(on_console_event, TRUE);
  saved_ = new Saved{g_handler.exchange(handler)};
}

void InterruptHook::restore() {
  if (!saved_) return;
  g_handler.store(saved_->previous);
  delete saved_;
  saved_ = nullptr;
}

void end_by_signal(int) {}  // the console handler ends the process on return

DeferInterrupts::DeferInterrupts() { g_deferred.fetch_add(1); }
DeferInterrupts::~DeferInterrupts() { g_deferred.fetch_sub(1); }

IgnoreFileSizeLimit::IgnoreFileSizeLimit() {}
IgnoreFileSizeLimit::~IgnoreFileSizeLimit() {}

}  // namespace ozarn::os
