// bin_codes(values, edges, out), backfit(codes, residual, bins, passes) and
// backfit_lines(codes, x, weights, rest, shaped, lines, offsets, prior):
// arrays through the buffer protocol, every type, shape and overlap checked
// before anything is written, the kernels run with the interpreter lock
// released. Bad input raises TypeError or ValueError.
#include "grid/bins_py.hpp"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <new>

#include "grid/bins.hpp"
#include "grid/view_py.hpp"

namespace tarven::grid {

namespace {

// Connects three Python functions to the binning and backfitting kernels. Each binding parses its
// arguments, acquires a View per array, compares types, shapes and address ranges, and then hands
// raw pointers to a kernel; a failed step returns nullptr with the Python error already set, and
// the View destructors release whatever was acquired. bin_codes reaches its kernel through
// run_bin_codes, which fixes the float type, while the two backfitting functions go through
// run_below, because the range of the codes can't be read from a shape. register_bins adds the
// three functions to a module.
template <typename T>
void run_bin_codes(const View& values, const View& edges, View& out) {
    const auto size = static_cast<Py_ssize_t>(sizeof(T));
    // Byte strides become element strides; the division is exact because the caller has refused
    // other strides. Every second row of a float32 table with 3 columns has strides of 24 and 4
    // bytes, so the kernel steps 6 elements per row and 1 per column.
    const StridedTable<T> table{static_cast<const T*>(values.data()), values.dim(0), values.dim(1),
                                values.stride(0) / size, values.stride(1) / size};
    const T* edge_data = static_cast<const T*>(edges.data());
    // The narrowing to int loses nothing, since the caller has limited the rows to kMaxEdges.
    const int n_edges = static_cast<int>(edges.dim(0));
    auto* codes = static_cast<std::uint8_t*>(out.data());
    Py_BEGIN_ALLOW_THREADS;
    bin_codes(table, edge_data, n_edges, codes);
    Py_END_ALLOW_THREADS;
}

PyObject* py_bin_codes(PyObject*, PyObject* args) {
    PyObject *values_obj, *edges_obj, *out_obj;
    if (!PyArg_ParseTuple(args, "OOO:bin_codes", &values_obj, &edges_obj, &out_obj)) return nullptr;
    View values, edges, out;
    // Passing the view's own item size makes that part of expect pass trivially: the right size
    // depends on the kind, which is known only afterwards, and is compared below.
    if (!values.acquire_strided(values_obj, "values") || !values.expect("values", "fd", values.itemsize(), 2))
        return nullptr;
    const char kind = values.kind();
    const Py_ssize_t size = kind == 'f' ? 4 : 8;
    if (values.itemsize() != size) {
        PyErr_SetString(PyExc_TypeError, "values must be float32 or float64");
        return nullptr;
    }
    // Strides and the start address in whole elements: the kernel steps by
    // elements, and a misaligned float is not read.
    if (values.stride(0) % size != 0 || values.stride(1) % size != 0 ||
        reinterpret_cast<std::uintptr_t>(values.data()) % static_cast<std::uintptr_t>(size) != 0) {
        // A float32 view with a row stride of 6 bytes ends here, as 6 % 4 is 2; a reversed view
        // with a stride of -12 passes, as -12 % 4 is 0.
        PyErr_SetString(PyExc_TypeError, "values must be aligned to its element size");
        return nullptr;
    }
    // expect looks the kind up in a string of accepted characters, so this one-character string
    // ties edges to the type of values; the kernel reads both as the same T.
    const char same_kind[2] = {kind, '\0'};
    if (!edges.acquire(edges_obj, "edges", false) || !edges.expect("edges", same_kind, size, 2)) return nullptr;
    if (!out.acquire(out_obj, "out", true) || !out.expect("out", "B", 1, 2)) return nullptr;
    if (edges.dim(1) != values.dim(1)) {
        PyErr_SetString(PyExc_ValueError, "edges must have one column per column of values");
        return nullptr;
    }
    // A code counts the edges reached, so it runs from 0 to the number of rows: with 255 rows the
    // largest code, 255, still fits a uint8.
    if (edges.dim(0) > kMaxEdges) {
        PyErr_Format(PyExc_ValueError, "edges must have at most %d rows; got %zd", kMaxEdges, edges.dim(0));
        return nullptr;
    }
    // out is laid out as the transpose of values: 1000 rows by 8 columns give 8 rows of 1000
    // codes, the feature-major order that the backfitting functions take.
    if (out.dim(0) != values.dim(1) || out.dim(1) != values.dim(0)) {
        PyErr_SetString(PyExc_ValueError, "out must have one row per column of values and one column per row");
        return nullptr;
    }
    // Whole address ranges are compared, so an out lying between the rows that a strided values
    // skips is refused as well. values and edges may overlap each other, as both are only read.
    if (out.overlaps(values) || out.overlaps(edges)) {
        PyErr_SetString(PyExc_ValueError, "out must not share memory with values or edges");
        return nullptr;
    }
    if (kind == 'f')
        run_bin_codes<float>(values, edges, out);
    else
        run_bin_codes<double>(values, edges, out);
    Py_RETURN_NONE;
}

// Runs `kernel` with the interpreter lock released once every one of the
// `count` codes is checked to be below `bins`: None, the ValueError of a code
// that is not (nothing written), or MemoryError.
template <class Kernel>
PyObject* run_below(const std::uint8_t* codes, std::int64_t count, int bins, Kernel&& kernel) {
    // Both flags are declared out here because Py_BEGIN_ALLOW_THREADS opens a brace scope, and
    // they are read after it closes.
    bool below = false;
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS;
    below = codes_below(codes, count, bins);
    if (below) {
        try {
            kernel();
        } catch (const std::bad_alloc&) {
            // An exception leaving the block would skip Py_END_ALLOW_THREADS and unwind without
            // the lock, so the failure is only recorded here and becomes a Python error once the
            // lock is held again.
            out_of_memory = true;
        }
    }
    Py_END_ALLOW_THREADS;
    if (!below) {
        PyErr_SetString(PyExc_ValueError, "a code is not below bins");
        return nullptr;
    }
    if (out_of_memory) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// Checks the shapes and limits, then lets run_below scan the codes and call the kernel. residual
// is both input and output, hence acquired writable, and the Python result is None.
PyObject* py_backfit(PyObject*, PyObject* args) {
    PyObject *codes_obj, *residual_obj;
    int bins = 0, passes = 0;
    if (!PyArg_ParseTuple(args, "OOii:backfit", &codes_obj, &residual_obj, &bins, &passes)) return nullptr;
    View codes, residual;
    if (!codes.acquire(codes_obj, "codes", false) || !codes.expect("codes", "B", 1, 2)) return nullptr;
    if (!residual.acquire(residual_obj, "residual", true) || !residual.expect("residual", "d", 8, 1)) return nullptr;
    if (residual.dim(0) != codes.dim(1)) {
        PyErr_SetString(PyExc_ValueError, "residual must have one value per column of codes");
        return nullptr;
    }
    if (bins < 1 || bins > kMaxBins) {
        PyErr_Format(PyExc_ValueError, "bins must be between 1 and %d; got %d", kMaxBins, bins);
        return nullptr;
    }
    // Zero passes are allowed: the codes are still scanned, and the kernel is called with no
    // rounds to do.
    if (passes < 0) {
        PyErr_Format(PyExc_ValueError, "passes must not be negative; got %d", passes);
        return nullptr;
    }
    if (residual.overlaps(codes)) {
        PyErr_SetString(PyExc_ValueError, "residual must not share memory with codes");
        return nullptr;
    }
    const auto* code_data = static_cast<const std::uint8_t*>(codes.data());
    auto* residual_data = static_cast<double*>(residual.data());
    // The first dimension is the features: codes of shape 3 x 1000 give 3 features, 1000 rows and
    // 3000 codes to scan. The kernel takes the row count before the feature count.
    const std::int64_t n_features = codes.dim(0);
    const std::int64_t n_rows = codes.dim(1);
    // The lambda captures by reference, which holds because run_below calls it before returning,
    // while the locals and the views behind the pointers still exist.
    return run_below(code_data, n_features * n_rows, bins,
                     [&] { backfit(code_data, n_rows, n_features, bins, passes, residual_data); });
}

// False with a ValueError set when `out` (named `name`) shares memory with
// any of `others`.
bool apart(const View& out, const char* name, std::initializer_list<const View*> others) {
    // The list holds pointers because a View can't be copied. The loop stops at the first overlap,
    // so a single error is set.
    for (const View* other : others) {
        if (out.overlaps(*other)) {
            PyErr_Format(PyExc_ValueError, "%s must not share memory with another argument", name);
            return false;
        }
    }
    return true;
}

// Same path as py_backfit, with three arrays updated in place: shaped, lines and offsets. They
// carry the current fit in and the refitted one out, so their shapes must agree with codes before
// the kernel starts.
PyObject* py_backfit_lines(PyObject*, PyObject* args) {
    PyObject *codes_obj, *x_obj, *weights_obj, *rest_obj, *shaped_obj, *lines_obj, *offsets_obj;
    double prior = 0.0;
    if (!PyArg_ParseTuple(args, "OOOOOOOd:backfit_lines", &codes_obj, &x_obj, &weights_obj, &rest_obj, &shaped_obj,
                          &lines_obj, &offsets_obj, &prior))
        return nullptr;
    View codes, x, weights, rest, shaped, lines, offsets;
    if (!codes.acquire(codes_obj, "codes", false) || !codes.expect("codes", "B", 1, 2)) return nullptr;
    if (!x.acquire(x_obj, "x", false) || !x.expect("x", "f", 4, 2)) return nullptr;
    if (!weights.acquire(weights_obj, "weights", false) || !weights.expect("weights", "d", 8, 1)) return nullptr;
    if (!rest.acquire(rest_obj, "rest", false) || !rest.expect("rest", "d", 8, 1)) return nullptr;
    if (!shaped.acquire(shaped_obj, "shaped", true) || !shaped.expect("shaped", "d", 8, 1)) return nullptr;
    if (!lines.acquire(lines_obj, "lines", true) || !lines.expect("lines", "d", 8, 3)) return nullptr;
    if (!offsets.acquire(offsets_obj, "offsets", true) || !offsets.expect("offsets", "d", 8, 1)) return nullptr;
    const std::int64_t n_features = codes.dim(0), n_rows = codes.dim(1);
    if (x.dim(0) != n_features || x.dim(1) != n_rows) {
        PyErr_SetString(PyExc_ValueError, "x must have the shape of codes");
        return nullptr;
    }
    if (weights.dim(0) != n_rows || rest.dim(0) != n_rows || shaped.dim(0) != n_rows) {
        PyErr_SetString(PyExc_ValueError, "weights, rest and shaped must have one value per column of codes");
        return nullptr;
    }
    if (lines.dim(0) != n_features || lines.dim(2) != 3 || offsets.dim(0) != n_features) {
        PyErr_SetString(PyExc_ValueError, "lines must be (features, bins, 3) and offsets one value per feature");
        return nullptr;
    }
    // The number of bins is no argument of its own but the second dimension of lines. It stays a
    // Py_ssize_t until the range check has passed, so the later cast to int can't cut off a large
    // value.
    const Py_ssize_t bins = lines.dim(1);
    if (bins < 1 || bins > kMaxBins) {
        PyErr_Format(PyExc_ValueError, "bins (the second dimension of lines) must be between 1 and %d; got %zd",
                     kMaxBins, bins);
        return nullptr;
    }
    // Written as a negated condition so that NaN is refused along with infinities, zero and
    // negative numbers.
    if (!(std::isfinite(prior) && prior > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "prior must be a positive number");
        return nullptr;
    }
    // Each output is compared with the inputs and with the outputs not yet paired with it: shaped
    // against lines and offsets, then lines against offsets. Inputs may share memory, so one array
    // can serve as both weights and rest.
    if (!apart(shaped, "shaped", {&codes, &x, &weights, &rest, &lines, &offsets}) ||
        !apart(lines, "lines", {&codes, &x, &weights, &rest, &offsets}) ||
        !apart(offsets, "offsets", {&codes, &x, &weights, &rest}))
        return nullptr;
    const auto* code_data = static_cast<const std::uint8_t*>(codes.data());
    return run_below(code_data, n_features * n_rows, static_cast<int>(bins), [&] {
        backfit_lines(code_data, static_cast<const float*>(x.data()), n_rows, n_features, static_cast<int>(bins), prior,
                      static_cast<const double*>(weights.data()), static_cast<const double*>(rest.data()),
                      static_cast<double*>(shaped.data()), static_cast<double*>(lines.data()),
                      static_cast<double*>(offsets.data()));
    });
}

// The function objects keep pointers into this table, so it must have static storage. The
// signature line and the "--" after it in each docstring are what Python reads as the text
// signature.
PyMethodDef g_bins_methods[] = {
    {"bin_codes", py_bin_codes, METH_VARARGS,
     "bin_codes($module, values, edges, out, /)\n--\n\n"
     "Writes into `out` (uint8, features x rows) how many of its column's `edges` (rows of edges, "
     "features as columns, at most 255 rows, same float type) each value of `values` (float32 or "
     "float64, rows x features) reaches: out[j, i] = #{k : values[i, j] >= edges[k, j]}; a NaN "
     "reaches none. `values` may be any strided view (e.g. every k-th row of a table), read in place."},
    {"backfit", py_backfit, METH_VARARGS,
     "backfit($module, codes, residual, bins, passes, /)\n--\n\n"
     "`passes` rounds over the feature rows of `codes` (uint8, features x rows, each code below "
     "`bins`): each feature's bin means of `residual` (float64, one value per row, updated in "
     "place), centred over the rows, are subtracted from it before the next feature's are taken."},
    {"backfit_lines", py_backfit_lines, METH_VARARGS,
     "backfit_lines($module, codes, x, weights, rest, shaped, lines, offsets, prior, /)\n--\n\n"
     "One pass over the feature rows of `codes` (uint8, features x rows) and `x` (float32, the same "
     "shape): each feature's shape, a weighted least-squares line of the partial residual within each "
     "bin shrunk by `prior`, is refitted to `rest` (float64, one value per row) less the other "
     "features' shapes, and `shaped` (their sum, float64, updated in place) follows. `lines` "
     "(float64, features x bins x 3: level, slope, centre) and `offsets` (float64, one per feature) "
     "hold the shapes and are updated in place."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Sits outside the unnamed namespace so that the module's exec step can call it; the result of
// PyModule_AddFunctions is passed on unchanged.
int register_bins(PyObject* module) { return PyModule_AddFunctions(module, g_bins_methods); }

}  // namespace tarven::grid
