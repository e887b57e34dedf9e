// Python class SmartScheduler over the native unique-pair cursor.
#include <cstdint>
#include <tuple>
#include <vector>

#include "cpu/binding/classes.hpp"
#include "cpu/register_py.hpp"
#include "cpu/smart_scheduler.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using binding::Ref;
using tarven::cpu::PairBatch;
using tarven::cpu::PairCursor;
using tarven::cpu::SmartScheduler;

struct PySmartScheduler {
    SmartScheduler scheduler;
};

PySmartScheduler create(std::uint64_t n_features, std::uint64_t n_ops, std::uint64_t n_interact_types) {
    return PySmartScheduler{SmartScheduler(n_features, n_ops, n_interact_types)};
}

void reset(PySmartScheduler& self) { self.scheduler.reset(); }

Ref generate_batch(PySmartScheduler& self, std::uint64_t batch_size) {
    SmartScheduler& s = self.scheduler;
    const PairCursor before = s.cursor();
    // Each interaction needs at least its five list slots on the Python side.
    const PairBatch batch = s.generate_batch(batch_size, 5 * sizeof(PyObject*));
    try {
        return binding::to_python(
            std::tie(batch.feature_a, batch.feature_b, batch.op_a, batch.op_b, batch.interact_type));
    } catch (...) {
        // A batch that cannot reach Python is taken back, so none of its
        // interactions is lost: the next call produces them again.
        s.undo_batch(batch, before);
        throw;
    }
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
