// tarven_grid (stable ABI): the module frame and the binding of the grid
// cell sums; the bin codes and the backfitting register from bins_py.cpp.
//
// cell_sums(codes, residual, pairs, side, counts, sums) reads its arrays
// through the buffer protocol, checks their types and shapes, and runs the
// kernel with the interpreter lock released. Bad input raises ValueError or
// TypeError; nothing is written before every check has passed.
#include <Python.h>

#include <cstdint>
#include <initializer_list>

#include "grid/bins_py.hpp"
#include "grid/cells.hpp"
#include "grid/view_py.hpp"

namespace {

using tarven::grid::View;

// Validates the arrays for the cell sums and defines the module that offers them. The binding
// checks what the views can tell (types, shapes, side) under the lock, then releases it for check,
// which reads the pairs and codes themselves, and for the kernel, which runs only if check returns
// ok; the status becomes None or a ValueError once the lock is back. Import goes through
// PyInit_tarven_grid, which returns the definition, and exec_module, which adds the version and
// the functions of register_bins.
PyObject* cell_sums(PyObject*, PyObject* args) {
    PyObject *codes_obj, *residual_obj, *pairs_obj, *counts_obj, *sums_obj;
    int side = 0;
    if (!PyArg_ParseTuple(args, "OOOiOO:cell_sums", &codes_obj, &residual_obj, &pairs_obj, &side, &counts_obj,
                          &sums_obj))
        return nullptr;
    View codes, residual, pairs, counts, sums;
    if (!codes.acquire(codes_obj, "codes", false) || !codes.expect("codes", "B", 1, 2)) return nullptr;
    if (!residual.acquire(residual_obj, "residual", false) || !residual.expect("residual", "d", 8, 1)) return nullptr;
    // A 64-bit integer may be reported as 'q' or 'l' depending on the platform; the item size of 8
    // keeps out a 4-byte long.
    if (!pairs.acquire(pairs_obj, "pairs", false) || !pairs.expect("pairs", "ql", 8, 2)) return nullptr;
    if (!counts.acquire(counts_obj, "counts", true) || !counts.expect("counts", "d", 8, 2)) return nullptr;
    if (!sums.acquire(sums_obj, "sums", true) || !sums.expect("sums", "d", 8, 2)) return nullptr;
    if (pairs.dim(1) != 2) {
        PyErr_SetString(PyExc_ValueError, "pairs must have two columns");
        return nullptr;
    }
    if (side < 1 || side > tarven::grid::kMaxSide) {
        PyErr_Format(PyExc_ValueError, "side must be between 1 and %d; got %d", tarven::grid::kMaxSide, side);
        return nullptr;
    }
    if (residual.dim(0) != codes.dim(1)) {
        PyErr_SetString(PyExc_ValueError, "residual must have one value per row of codes");
        return nullptr;
    }
    // A side of 4 needs 16 columns per pair. The range check above comes first, so the product
    // stays small.
    const Py_ssize_t cells = static_cast<Py_ssize_t>(side) * side;
    for (View* out : {&counts, &sums}) {
        if (out->dim(0) != pairs.dim(0) || out->dim(1) != cells) {
            PyErr_SetString(PyExc_ValueError, "counts and sums must have one row per pair and side * side columns");
            return nullptr;
        }
    }
    if (counts.data() == sums.data() && cells > 0 && pairs.dim(0) > 0) {
        PyErr_SetString(PyExc_ValueError, "counts and sums must be different arrays");
        return nullptr;
    }
    // The fields are filled in declaration order: n_rows comes from the second dimension of codes
    // and n_features from the first, because codes is stored feature by feature.
    const tarven::grid::CellInput in{static_cast<const std::uint8_t*>(codes.data()),
                                     codes.dim(1),
                                     codes.dim(0),
                                     static_cast<const double*>(residual.data()),
                                     static_cast<const std::int64_t*>(pairs.data()),
                                     pairs.dim(0),
                                     side};
    // Declared before the block, whose macros open and close a brace scope, since the switch reads
    // it afterwards.
    tarven::grid::Status status;
    Py_BEGIN_ALLOW_THREADS;
    status = tarven::grid::check(in);
    // The kernel indexes without checks and relies on this result. With side 4, codes (1, 5) would
    // give cell 1 * 4 + 5 = 9, which belongs to (2, 1), and larger codes would fall outside the
    // grid.
    if (status == tarven::grid::Status::ok)
        tarven::grid::cell_sums(in, static_cast<double*>(counts.data()), static_cast<double*>(sums.data()));
    Py_END_ALLOW_THREADS;
    // The ok case returns None directly; the others set an error and break to the shared nullptr
    // return.
    switch (status) {
        case tarven::grid::Status::ok: Py_RETURN_NONE;
        case tarven::grid::Status::bad_side: PyErr_SetString(PyExc_ValueError, "side is out of range"); break;
        case tarven::grid::Status::pair_out_of_range:
            PyErr_SetString(PyExc_ValueError, "a pair names a feature outside the codes");
            break;
        case tarven::grid::Status::code_out_of_range:
            PyErr_SetString(PyExc_ValueError, "a code is not below side");
            break;
    }
    return nullptr;
}

PyMethodDef g_methods[] = {
    {"cell_sums", cell_sums, METH_VARARGS,
     "cell_sums($module, codes, residual, pairs, side, counts, sums, /)\n--\n\n"
     "Per pair of feature rows of `codes` (uint8, features x rows, each code below `side`), the row "
     "count and the sum of `residual` (float64) in every cell code_a * side + code_b of the pair's "
     "grid, written into `counts` and `sums` (float64, pairs x side * side)."},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is executed, after cell_sums has been added from g_methods. A -1 from
// either step makes the import fail with the error already set.
int exec_module(PyObject* module) {
    if (PyModule_AddStringConstant(module, "__version__", TARVEN_VERSION) < 0) return -1;
    return tarven::grid::register_bins(module);
}

// The slot value is a void pointer, hence the cast; the zero entry ends the list.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The state size of 0 says the module keeps no per-module state; a definition with slots must not
// have a negative size here.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT,
                            "tarven_grid",
                            "Quantile bin codes, backfitted bin means and the joint bin grids of feature pairs.",
                            0,
                            g_methods,
                            g_slots,
                            nullptr,
                            nullptr,
                            nullptr};

}  // namespace

// Multi-phase initialisation: only the definition is returned, and the interpreter creates the
// module and runs the slots.
PyMODINIT_FUNC PyInit_tarven_grid(void) { return PyModuleDef_Init(&g_module_def); }
