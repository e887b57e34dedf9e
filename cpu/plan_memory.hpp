// Saturating 128-bit size arithmetic and the machine's memory budget, shared
// by the planners that size a whole plan or batch before allocating it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include <sys/sysinfo.h>

#include "shared/saturating.hpp"

namespace tarven::cpu::plan_memory {

using u128 = unsigned __int128;

// Counts saturate here; anything this large cannot be held in memory anyway.
inline constexpr u128 kCountCap = std::numeric_limits<std::uint64_t>::max();

// a * b for counts and byte sizes, saturated at kCountCap.
inline u128 sat_mul(u128 a, u128 b) { return saturating_mul(a, b, kCountCap); }

inline u128 sat_add(u128 a, u128 b) {
    const u128 sum = std::min(a, kCountCap) + std::min(b, kCountCap);
    return sum > kCountCap ? kCountCap : sum;
}

// Bytes of RAM plus swap; no request beyond this can ever be met. Checking
// the total up front matters because the kernel judges each allocation on
// its own, and several that fit one by one can still exhaust the machine.
inline u128 memory_budget() {
    struct sysinfo info{};
    if (sysinfo(&info) != 0) return kCountCap;
    return (static_cast<u128>(info.totalram) + info.totalswap) * info.mem_unit;
}

// Throws std::bad_alloc when `bytes` (saturated) exceed the memory budget.
inline void check_budget(u128 bytes) {
    if (bytes >= kCountCap || bytes > memory_budget()) throw std::bad_alloc();
}

}  // namespace tarven::cpu::plan_memory
