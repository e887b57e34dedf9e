// Combination batches read from Python ([[0], [0, 2], ...]): the checked
// nested form of the scoring functions and the unchecked packed form.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/combos.hpp"

namespace tarven {

// Reads `combos` with the sequence protocol and checks every entry against
// n_features. Raises ValueError "combination entries must be non-empty" or
// "combo index out of feature bounds"; an entry that is not a whole number
// is pybind11's cast error.
std::vector<Combo> parse_combos(const pybind11::sequence& combos, std::size_t n_features);

// (flat entries, start offsets followed by the end of the last combo), as
// two Python lists of ints. Only the shape of the input is checked.
pybind11::tuple pack_combos(const pybind11::sequence& combos);

}  // namespace tarven
