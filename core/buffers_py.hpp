// Conversion of Python sequences into the core's float32 buffers. Plain
// numeric numpy arrays are read through the buffer protocol, with the same
// values and errors as item by item.
#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/buffers.hpp"
#include "core/conversions_py.hpp"

namespace tarven {

// A Vector from a sequence of numbers, each narrowed to float32.
// Raises ValueError "values must be finite" for NaN, infinities and doubles
// beyond the float range; a non-number is pybind11's cast error.
Vector vector_from_values(const pybind11::sequence& values);

// A Matrix from a sequence of equally long row sequences. Raises ValueError
// "X must contain at least one sample", "X must contain at least one feature",
// "X rows must all have the same feature count" or "X must be finite",
// whichever a row-by-row scan meets first.
Matrix matrix_from_rows(const pybind11::sequence& X);

// Positions from a sequence of whole numbers, each checked against `bound`.
// Raises ValueError "row index out of bounds".
std::vector<std::size_t> parse_index_list(const pybind11::sequence& indices, std::size_t bound);

}  // namespace tarven

// Methods of the two buffer classes refuse instances made by __new__ alone.
TARVEN_CHECKED_INSTANCE_CASTER(tarven::Vector)
TARVEN_CHECKED_INSTANCE_CASTER(tarven::Matrix)
