// Python side of the buffers: building them from sequences, and the
// NativeVectorBuffer / NativeMatrixBuffer classes.
#include "core/buffers_py.hpp"

#include "core/array_view_py.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include <pybind11/stl.h>

#include "core/exception_state.hpp"
#include "core/register_py.hpp"
#include "shared/saturating.hpp"

namespace py = pybind11;

namespace tarven {

namespace {

// pybind11's float conversion (floats, ints, anything float() takes through
// the number protocol), rounded to the nearest float32.
real_t narrowed(const py::handle& item) { return static_cast<real_t>(item.cast<double>()); }

// An array may announce more elements than any memory holds (a broadcast
// view of one value): such a size is refused as exhausted memory before a
// container is sized from it.
std::size_t element_count(std::size_t rows, std::size_t columns) {
    // Dividing avoids a product that could wrap: with a 64-bit size_t, 2**40 rows of 2**40 columns
    // would multiply to 0, and copy_line would then write past an empty vector. The test for 0
    // columns keeps the division defined.
    if (columns != 0 && rows > std::vector<real_t>().max_size() / columns) throw std::bad_alloc();
    return rows * columns;
}

// The vector gets its full size before the copy because copy_line writes through a raw pointer and
// checks no bounds. An array of length 0 gives an empty Vector, since a line without elements
// counts as finite.
Vector vector_from_array(const NumericArrayView& array) {
    Vector v;
    v.values.resize(element_count(array.extent(0), 1));
    if (!array.copy_line(0, 0, v.values.data())) throw std::invalid_argument("values must be finite");
    return v;
}

Matrix matrix_from_array(const NumericArrayView& array) {
    const std::size_t n_samples = array.extent(0);
    const std::size_t n_features = array.extent(1);
    if (n_samples == 0) throw std::invalid_argument("X must contain at least one sample");
    if (n_features == 0) throw std::invalid_argument("X must contain at least one feature");
    Matrix m;
    m.data.resize(element_count(n_samples, n_features));
    bool finite = true;
    for (std::size_t s = 0; s < n_samples; ++s) {
        // Row s lands at s * n_features, so with 3 features row 2 fills positions 6 to 8. &= does
        // not short-circuit: after a non-finite value the remaining rows are still copied, and the
        // error comes once, after the loop.
        finite &= array.copy_line(s, 1, m.data.data() + s * n_features);
    }
    if (!finite) throw std::invalid_argument("X must be finite");
    m.n_samples = n_samples;
    m.n_features = n_features;
    return m;
}

}  // namespace

Vector vector_from_values(const py::sequence& given) {
    prepare_exception_state();
    // Only a one-dimensional numeric array takes this path. A two-dimensional one becomes a list
    // of lists below, and its first inner list fails in narrowed with pybind11's cast error.
    if (auto array = NumericArrayView::of(given, 1)) return vector_from_array(*array);
    const py::sequence values = listed_if_array(given);
    const std::size_t n = values.size();
    Vector v;
    v.values.reserve(upfront_reservation(n));
    for (std::size_t i = 0; i < n; ++i) {
        const real_t x = narrowed(values[i]);
        // Finiteness is tested after narrowing, so 1e39, a finite double, has already become
        // infinity as a float32 and is refused.
        if (!std::isfinite(x)) throw std::invalid_argument("values must be finite");
        v.values.push_back(x);
    }
    return v;
}

Matrix matrix_from_rows(const py::sequence& given) {
    prepare_exception_state();
    if (auto array = NumericArrayView::of(given, 2)) return matrix_from_array(*array);
    const py::sequence X = listed_if_array(given);
    const std::size_t n_samples = X.size();
    if (n_samples == 0) throw std::invalid_argument("X must contain at least one sample");
    // The first row fixes the width. It is fetched again as s = 0 in the loop and measured there
    // like the others, so the length check applies to the row object actually read.
    const std::size_t n_features = sequence_item(X, 0).size();
    if (n_features == 0) throw std::invalid_argument("X must contain at least one feature");

    Matrix m;
    m.data.reserve(saturating_mul(n_samples, n_features, kMaxUpfrontReservation));
    for (std::size_t s = 0; s < n_samples; ++s) {
        const py::sequence row = sequence_item(X, s);
        // The length is compared before any value of the row is converted.
        if (row.size() != n_features) {
            throw std::invalid_argument("X rows must all have the same feature count");
        }
        // A row given as a numpy array reads as its tolist() does: through
        // the buffer protocol when its elements are plain numbers.
        if (auto array = NumericArrayView::of(row, 1)) {
            // start equals s * n_features, because each earlier pass appended exactly that many
            // values. copy_line writes as many floats as the row array has elements, so the length
            // check above is what keeps it inside the room added here.
            const std::size_t start = m.data.size();
            m.data.resize(start + n_features);
            if (!array->copy_line(0, 0, m.data.data() + start)) throw std::invalid_argument("X must be finite");
            continue;
        }
        const py::sequence items = listed_if_array(row);
        for (std::size_t f = 0; f < n_features; ++f) {
            const real_t x = narrowed(items[f]);
            if (!std::isfinite(x)) throw std::invalid_argument("X must be finite");
            m.data.push_back(x);
        }
    }
    // The counts are set once every row is in, when data holds exactly n_samples * n_features
    // values. value_at, row_values and column_values compute positions from the counts and do not
    // look at the size of data.
    m.n_samples = n_samples;
    m.n_features = n_features;
    return m;
}

// The result meets the precondition of select_values and select_rows, which index without checks.
// With a bound of 3, positions 0 to 2 pass while 3 and -1 are refused: negative positions do not
// count from the end. An empty input gives an empty list whatever the bound.
std::vector<std::size_t> parse_index_list(const py::sequence& given, std::size_t bound) {
    if (auto array = NumericArrayView::of(given, 1)) {
        std::vector<std::size_t> out;
        out.reserve(array->extent(0));
        // An empty floating array, such as numpy.array([]), passes without a call, while one with
        // elements raises the cast error. A throw from the lambda ends the walk, and the view's
        // destructor releases the buffer.
        array->for_each_index([&](std::int64_t index) {
            if (index < 0 || static_cast<std::uint64_t>(index) >= bound) {
                throw std::invalid_argument("row index out of bounds");
            }
            out.push_back(static_cast<std::size_t>(index));
        });
        return out;
    }
    const py::sequence indices = listed_if_array(given);
    const std::size_t n = indices.size();
    std::vector<std::size_t> out;
    out.reserve(upfront_reservation(n));
    for (std::size_t i = 0; i < n; ++i) {
        const auto index = whole_number_item<std::int64_t>(indices[i]);
        if (index < 0 || static_cast<std::uint64_t>(index) >= bound) {
            throw std::invalid_argument("row index out of bounds");
        }
        out.push_back(static_cast<std::size_t>(index));
    }
    return out;
}

}  // namespace tarven

namespace tarven::registration {

namespace {

// The stored floats in place: one flat float32 extent, writable.
py::buffer_info flat_float_buffer(std::vector<real_t>& values) {
    // The view shares the vector's storage, so writes from Python change what later calls read,
    // and the vector must not be resized while a view is out. A 2 by 3 matrix appears as one run
    // of 6 floats, not as two dimensions.
    return py::buffer_info(values.data(), static_cast<py::ssize_t>(sizeof(real_t)),
                           py::format_descriptor<real_t>::format(), 1, {static_cast<py::ssize_t>(values.size())},
                           {static_cast<py::ssize_t>(sizeof(real_t))},
                           /*readonly=*/false);
}

void register_vector(py::module_& m) {
    // Unnamed parameters (py::arg()) followed by py::pos_only(): positional
    // only, shown as arg0, arg1, ... in the generated signature.
    py::class_<Vector>(m, "NativeVectorBuffer", py::buffer_protocol())
        .def(py::init(&vector_from_values), py::arg(), py::pos_only())
        .def("__len__", [](const Vector& v) { return v.values.size(); })
        .def(
            "__getitem__",
            [](const Vector& v, Index i) {
                // Empty IndexError: also ends iteration through __getitem__.
                if (i >= v.values.size()) throw py::index_error();
                return v.values[i];
            },
            py::arg(), py::pos_only())
        .def_property_readonly("nbytes", [](const Vector& v) { return v.values.size() * sizeof(real_t); })
        .def("to_list", [](const Vector& v) -> const std::vector<real_t>& { return v.values; })
        .def(
            "select",
            [](const Vector& v, const py::sequence& indices) {
                // The vector's own length is the bound. select([2, 2, 0]) on the values [5, 6, 7]
                // gives [7, 7, 5].
                return select_values(v, parse_index_list(indices, v.values.size()));
            },
            py::arg(), py::pos_only())
        .def_buffer([](Vector& v) { return flat_float_buffer(v.values); });
}

// A column past the end gives 0 from column_std, but raises from value, column and
// centered_column. column returns a Python list, while column_buffer wraps the same values in a
// NativeVectorBuffer.
void register_matrix(py::module_& m) {
    py::class_<Matrix>(m, "NativeMatrixBuffer", py::buffer_protocol())
        .def(py::init(&matrix_from_rows), py::arg(), py::pos_only())
        .def_property_readonly("n_samples", [](const Matrix& x) { return x.n_samples; })
        .def_property_readonly("n_features", [](const Matrix& x) { return x.n_features; })
        .def_property_readonly("size", [](const Matrix& x) { return x.data.size(); })
        .def_property_readonly("nbytes", [](const Matrix& x) { return x.data.size() * sizeof(real_t); })
        .def(
            "value", [](const Matrix& x, Index row, Index column) { return value_at(x, row, column); }, py::arg(),
            py::arg(), py::pos_only())
        .def(
            "row", [](const Matrix& x, Index row) { return row_values(x, row); }, py::arg(), py::pos_only())
        .def("rows",
             [](const Matrix& x) {
                 std::vector<std::vector<real_t>> out;
                 out.reserve(x.n_samples);
                 for (std::size_t s = 0; s < x.n_samples; ++s) out.push_back(row_values(x, s));
                 return out;
             })
        .def(
            "column", [](const Matrix& x, Index column) { return column_values(x, column); }, py::arg(), py::pos_only())
        .def(
            "column_buffer", [](const Matrix& x, Index column) { return Vector{column_values(x, column)}; }, py::arg(),
            py::pos_only())
        .def("to_list", [](const Matrix& x) -> const std::vector<real_t>& { return x.data; })
        .def(
            "select_rows",
            [](const Matrix& x, const py::sequence& indices) {
                // An empty index list gives a matrix of 0 samples that keeps n_features, a shape
                // the constructor refuses; its column_means are then all zeros.
                return select_rows(x, parse_index_list(indices, x.n_samples));
            },
            py::arg(), py::pos_only())
        .def("column_means", &column_means)
        .def(
            "column_std", [](const Matrix& x, Index column) { return column_std(x, column); }, py::arg(),
            py::pos_only())
        .def(
            "centered_column",
            [](const Matrix& x, Index column, real_t mean) { return centered_column(x, column, mean); }, py::arg(),
            py::arg(), py::pos_only())
        .def("feature_major", &feature_major)
        .def_buffer([](Matrix& x) { return flat_float_buffer(x.data); });
}

}  // namespace

// The vector class goes first because pybind11 writes a method's signature when it is defined, and
// column_buffer, centered_column and feature_major return a Vector.
void register_buffers(py::module_& m) {
    register_vector(m);
    register_matrix(m);
}

}  // namespace tarven::registration
