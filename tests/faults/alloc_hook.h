// The allocation hook of the failure-injection tests: this test program
// replaces the global operator new, counting every allocation, and can make
// one chosen allocation fail (a throwing new throws std::bad_alloc, a
// nothrow new returns null).
#pragma once

#include <cstdint>

namespace ozarn_test {

// Allocations made so far by this process.
uint64_t allocations_made();
// The allocation with this number (counting from 1 over the process's
// life) fails; 0: none does.
void fail_allocation_number(uint64_t n);

}  // namespace ozarn_test
