// GPU offload hooks.  This build has no GPU backend: the hooks report no
// device and never take work, so every caller's CPU path runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bch/catalogue.h"
#include "bch/encode.h"

namespace ozarn {

enum GpuMode : int { GPU_MODE_AUTO = 0, GPU_MODE_GPU = 1, GPU_MODE_CPU = 2 };

int gpu_set_mode(int mode);  // 0, or -1 for a value other than 0..2 (unchanged)
int gpu_get_mode();

int gpu_device_count();
int gpu_device_info(int index, char* name, size_t name_size, int* major, int* minor, uint64_t* memory_bytes);
int gpu_select_device(int index);
int gpu_device_present();
int gpu_ready();
int gpu_encode_batch(BchEncodeJob* jobs, int count);
uint64_t gpu_encode_blob(const uint8_t* src, uint64_t L, const BchCode& code, uint8_t* dst);
int gpu_decode_blob(const uint8_t* src, uint64_t size, uint64_t L, const BchCode& code, uint8_t* dst, int* corrected);
int gpu_chase1_ready();
int gpu_chase1_scan(const uint8_t* codeword, uint64_t size, uint64_t len, const BchCode& code, uint8_t* out,
                    int capacity, const uint64_t* tests, int test_count, int32_t* trials, int32_t* split,
                    int32_t* codewords);

}  // namespace ozarn
