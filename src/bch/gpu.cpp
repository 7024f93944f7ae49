/*
 * Keeps one process-wide GPU mode and answers the offload hooks with fixed refusals that do not
 * depend on it.
 */
#include "bch/gpu.h"

namespace ozarn {

namespace {
int g_mode = GPU_MODE_AUTO;
}

int gpu_set_mode(int mode) {
  // Relies on AUTO being the lowest enumerator and CPU the highest.
  if (mode < GPU_MODE_AUTO || mode > GPU_MODE_CPU) return -1;
  g_mode = mode;
  return 0;
}

int gpu_get_mode() { return g_mode; }

// Built without a backend: no devices, and no hook ever takes work.
int gpu_device_count() { return 0; }

int gpu_device_info(int, char* name, size_t name_size, int*, int*, uint64_t*) {
  // A caller's name buffer becomes an empty string even on failure; the other outputs stay
  // unwritten.
  if (name && name_size > 0) name[0] = '\0';
  return -1;
}

// Nonzero makes settle_gpu report the device and switch to GPU_MODE_CPU.
int gpu_select_device(int) { return -1; }
int gpu_device_present() { return 0; }
int gpu_ready() { return 0; }
int gpu_encode_batch(BchEncodeJob*, int) { return -2; }
// The result is unsigned, so refusal is 0 here, not -2.
uint64_t gpu_encode_blob(const uint8_t*, uint64_t, const BchCode&, uint8_t*) { return 0; }
int gpu_decode_blob(const uint8_t*, uint64_t, uint64_t, const BchCode&, uint8_t*, int*) { return -2; }
int gpu_chase1_ready() { return 0; }
int gpu_chase1_scan(const uint8_t*, uint64_t, uint64_t, const BchCode&, uint8_t*, int, const uint64_t*, int, int32_t*,
                    int32_t*, int32_t*) {
  return -2;
}

}  // namespace ozarn
