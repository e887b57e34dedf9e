// Saturating multiplication of sizes and counts, shared by both modules.
#pragma once

#include <limits>
#include <type_traits>

namespace tarven {

// a * b, or `cap` when the exact product exceeds it (an overflow of T
// included). T is any unsigned integer type, unsigned __int128 too.
template <class T>
constexpr T saturating_mul(T a, T b, T cap = std::numeric_limits<T>::max()) {
    static_assert(std::is_unsigned_v<T> || std::is_same_v<T, unsigned __int128>);
    T product;
    if (__builtin_mul_overflow(a, b, &product) || product > cap) return cap;
    return product;
}

}  // namespace tarven
