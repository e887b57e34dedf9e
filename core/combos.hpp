// Conversion of Python combination batches ([[0], [0, 2], ...]) into native index lists.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

namespace tarven {

using Combo = std::vector<std::size_t>;

// Reads `combos` with the sequence protocol and checks every entry against
// n_features. Raises ValueError "combination entries must be non-empty" or
// "combo index out of feature bounds"; conversion errors come from pybind11.
std::vector<Combo> parse_combos(const pybind11::sequence& combos, std::size_t n_features);

// (flat entries, start offsets followed by the end of the last combo), as
// two Python lists of ints. Only the shape of the input is checked.
pybind11::tuple pack_combos(const pybind11::sequence& combos);

}  // namespace tarven
