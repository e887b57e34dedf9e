// A plain radix sort of each candidate's interaction vector, for the
// benchmarks only: the time one least-significant-digit sort of the keys with
// their indices takes is the floor that ranking and binning are measured
// against. Compiled into builds with TARVEN_TEST_HOOKS only.
#pragma once

#ifdef TARVEN_TEST_HOOKS

#include <cstdint>
#include <vector>

#include "core/buffers.hpp"
#include "core/combos.hpp"

namespace tarven::scoring::test_hooks {

// On the calling thread: for every combination, forms its product of centred
// columns (or takes the raw column for one feature), turns each value into
// its 32-bit order key and sorts the keys with their 32-bit sample indices by
// a stable LSD radix sort with digits of `digit_bits` (8 or 11) bits, keys and
// indices in two arrays or, when `packed`, in one array of 64-bit words.
// Returns a checksum of the sorted orders, so that no work can be left out.
std::uint64_t radix_sort_floor(const Matrix& X, const std::vector<Combo>& combos, int digit_bits, bool packed);

}  // namespace tarven::scoring::test_hooks

#endif
