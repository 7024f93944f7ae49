// The program's operator new and delete on Windows: every thread allocates
// from a heap of its own, so that threads decoding or encoding entries side
// by side do not queue on one lock.  The C runtime's malloc serves every
// thread from one heap under one lock, which some implementations of the
// system (wine among them) hand over through the kernel on every contended
// call: with a dozen threads each allocating tens of blocks per entry, most
// of the run went to waiting.
//
// Each block starts with the heap it came from (16 bytes, which keeps the
// 16-byte alignment new must give), so that any thread can give it back.
// Heaps are never destroyed: a thread's blocks may outlive it.  A heap whose
// thread has ended is taken again by the next thread that starts, so there
// are never more heaps than threads running at once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include "platform/windows/wide.h"

namespace {

constexpr size_t HEADER = 16;
static_assert(HEADER >= sizeof(HANDLE) && HEADER % alignof(std::max_align_t) == 0);

std::mutex g_idle_mu;
std::vector<HANDLE>* g_idle = nullptr;  // heaps of ended threads; never freed (used up to the end)

// The system's thread-local slot that holds the running thread's heap
// (empty until its first allocation).  Not a thread_local variable: the
// runtime may take those down before the thread's last allocations, and
// new may be called before this file's variables are initialised.
DWORD heap_slot() {
  static std::atomic<DWORD> slot{TLS_OUT_OF_INDEXES};  // constant-initialised
  DWORD s = slot.load(std::memory_order_acquire);
  if (s != TLS_OUT_OF_INDEXES) return s;
  const DWORD made = TlsAlloc();
  if (made == TLS_OUT_OF_INDEXES) return made;
  if (!slot.compare_exchange_strong(s, made, std::memory_order_acq_rel)) {
    TlsFree(made);
    return s;
  }
  return made;
}

// Gives the thread's heap to the next thread when this one ends; from then
// on the ending thread allocates from the process heap.
struct HeapOwner {
  ~HeapOwner() {
    const DWORD slot = heap_slot();
    if (slot == TLS_OUT_OF_INDEXES) return;
    HANDLE h = TlsGetValue(slot);
    TlsSetValue(slot, GetProcessHeap());
    if (!h || h == GetProcessHeap()) return;
    std::lock_guard<std::mutex> lk(g_idle_mu);
    try {
      if (!g_idle) g_idle = new std::vector<HANDLE>;
      g_idle->push_back(h);
    } catch (const std::bad_alloc&) {  // kept by nobody: its blocks stay valid
    }
  }
};
thread_local HeapOwner t_owner;

HANDLE thread_heap() {
  const DWORD slot = heap_slot();
  if (slot == TLS_OUT_OF_INDEXES) return GetProcessHeap();
  if (HANDLE h = TlsGetValue(slot)) return h;
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> lk(g_idle_mu);
    if (g_idle && !g_idle->empty()) {
      h = g_idle->back();
      g_idle->pop_back();
    }
  }
  if (!h) h = HeapCreate(0, 0, 0);
  if (!h) return GetProcessHeap();
  TlsSetValue(slot, h);
  (void)&t_owner;  // constructed now, so that it gives the heap back at the thread's end
  return h;
}

void* allocate(size_t n) noexcept {
  if (n > SIZE_MAX - HEADER) return nullptr;
  HANDLE h = thread_heap();
  void* b = HeapAlloc(h, 0, n + HEADER);
  if (!b) return nullptr;
  *static_cast<HANDLE*>(b) = h;
  return static_cast<char*>(b) + HEADER;
}

void* allocate_or_throw(size_t n) {
  for (;;) {
    if (void* p = allocate(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void release(void* p) noexcept {
  if (!p) return;
  void* b = static_cast<char*>(p) - HEADER;
  HeapFree(*static_cast<HANDLE*>(b), 0, b);
}

}  // namespace

void* operator new(size_t n) { return allocate_or_throw(n); }
void* operator new[](size_t n) { return allocate_or_throw(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate_or_throw(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
