// Python class SmartScheduler over the native unique-pair cursor.
#include <algorithm>
#include <cstdint>

#include "cpu/binding/classes.hpp"
#include "cpu/binding/result_lists.hpp"
#include "cpu/register_py.hpp"
#include "cpu/smart_scheduler.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using binding::Ref;
using tarven::cpu::SmartScheduler;

struct PySmartScheduler {
    SmartScheduler scheduler;
};

PySmartScheduler create(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types) {
    return PySmartScheduler{SmartScheduler(n_features, n_ops, n_interact_types)};
}

void reset(PySmartScheduler& self) { self.scheduler.reset(); }

// The five lists are filled straight from the walk. Features and ids repeat
// from one interaction to the next, so each value's int is made once and
// shared. Everything that can fail comes before the scheduler moves on, which
// happens only once all five lists are complete: a batch that cannot reach
// Python is produced again by the next call.
Ref generate_batch(PySmartScheduler& self, std::uint64_t batch_size) {
    SmartScheduler& s = self.scheduler;
    // Five list slots per interaction, and at most one new int each.
    const std::uint64_t length = s.next_batch_length(batch_size, 5 * sizeof(PyObject*) + 32);
    const std::uint64_t largest = std::max({s.n_features(), s.n_ops(), s.n_interact_types()});
    // A short batch meets few values: its table need not span them all.
    binding::IntObjects ints(std::min(largest, 4 * length + 1024));
    binding::ListFiller feature_a(length), feature_b(length), op_a(length), op_b(length), interact_type(length);
    Ref tuple = Ref::check(PyTuple_New(5));
    const std::uint64_t emitted = s.emit_batch(
        length, [&](std::uint64_t fa, std::uint64_t fb, std::uint64_t oa, std::uint64_t ob, std::uint64_t type) {
            feature_a.put(ints.of(fa));
            feature_b.put(ints.of(fb));
            op_a.put(ints.of(oa));
            op_b.put(ints.of(ob));
            interact_type.put(ints.of(type));
        });
    if (emitted != length) {
        binding::set_internal_error("batch shorter than the rest of the space");
        binding::throw_python_error();
    }
    Py_ssize_t i = 0;
    for (binding::ListFiller* list : {&feature_a, &feature_b, &op_a, &op_b, &interact_type}) {
        if (PyTuple_SetItem(tuple.get(), i++, list->finish().release()) < 0) binding::throw_python_error();
    }
    return tuple;
}

std::uint64_t count_seen(const PySmartScheduler& self) { return self.scheduler.count_seen(); }

}  // namespace

PyObject* create_smart_scheduler_type(PyObject* module) {
    return binding::make_class<&create>(
        module, "SmartScheduler", "(n_features, n_ops, n_interact_types)",
        {
            binding::method<&reset>("reset($self)", "Reset the scheduler to initial state"),
            binding::method<&generate_batch>("generate_batch($self, batch_size)",
                                             "Generate a batch of unique interactions.\n"
                                             "Returns tuple of lists: (feature_a, feature_b, op_a, op_b, "
                                             "interact_type)"),
            binding::method<&count_seen>("count_seen($self)", "Total number of unique interactions found so far"),
        });
}
