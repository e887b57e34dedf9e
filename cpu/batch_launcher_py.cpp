// Python class BatchScheduler over the native launch planner.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/batch_launcher.hpp"
#include "cpu/binding/classes.hpp"
#include "cpu/binding/result_lists.hpp"
#include "cpu/interrupt.hpp"
#include "cpu/register_py.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using tarven::cpu::BatchScheduler;
using tarven::cpu::DescriptorBatch;
using tarven::cpu::TemplateBatch;

using IdList = std::vector<std::uint32_t>;
using IdTable = std::vector<IdList>;
using Positions = std::vector<std::uint64_t>;

// State behind one Python BatchScheduler object. The functions below take it by const reference
// and forward to the planner, so a scheduler keeps the sizes it was created with.
struct PyBatchScheduler {
    BatchScheduler scheduler;
};

// None selects the planner's default library name. max_blocks is not checked here: 0 is accepted,
// and cutting batches then fails with PlanningInternalError because the batch size is 0 too.
PyBatchScheduler create(std::uint64_t max_blocks, std::optional<std::string> cuda_dll_path) {
    return PyBatchScheduler{
        BatchScheduler(max_blocks, cuda_dll_path ? std::move(*cuda_dll_path) : BatchScheduler::kDefaultCudaLibrary)};
}

// For max_blocks 96 this gives 96, 192, 384, 1024. For 2000 it gives 1024, 2000, since max_blocks
// itself enters the list uncapped.
std::vector<std::uint64_t> get_optimal_batch_sizes(const PyBatchScheduler& self) {
    return self.scheduler.get_optimal_batch_sizes();
}

// The size at which the create functions cut: max_blocks capped at 1024, so 96 stays 96 and 2000
// becomes 1024.
std::uint64_t optimal_batch_size(const PyBatchScheduler& self) { return self.scheduler.optimal_batch_size(); }

// The value given at construction, without the cap of 1024.
std::uint64_t max_blocks(const PyBatchScheduler& self) { return self.scheduler.max_blocks(); }

// Each batch as the tuple (kinds, features, ops, interactions, ts_params,
// arity, count). Kinds, features, ids and ts parameters repeat across the
// candidates, so each value's int is made once and shared by the lists.
binding::Ref create_batches(const PyBatchScheduler& self, const IdList& candidate_kinds, const IdTable& feature_sets,
                            const IdTable& op_sets, const IdTable& interaction_sets,
                            const std::optional<std::vector<std::vector<std::int32_t>>>& ts_params) {
    // The whole plan is computed as plain C++ data first, so input errors surface before a Python
    // object is built. The pointer into the optional is needed for this call alone.
    const std::vector<DescriptorBatch> batches = self.scheduler.create_batches(
        candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params ? &*ts_params : nullptr);
    // Finds the largest value of the five columns to size the table of shared ints. Negative ids
    // leave it unchanged, and arity and count are not part of the scan.
    std::int64_t largest = 0;
    for (const DescriptorBatch& b : batches) {
        for (const std::vector<std::int32_t>* column : {&b.kinds, &b.features, &b.ops, &b.interactions, &b.ts_params}) {
            for (std::int32_t v : *column) largest = std::max<std::int64_t>(largest, v);
        }
    }
    // Declared before `ints` and `out`, so it is destroyed after both of them, also when an
    // exception leaves the function.
    const binding::CollectorPause pause;
    // The values 0 to largest make largest + 1 entries, e.g. 8 for a largest of 7. The sum is done
    // in 64 bits, so a largest of 2^31 - 1 does not wrap.
    binding::IntObjects ints(static_cast<std::uint64_t>(largest) + 1);
    binding::ListFiller out(batches.size());
    for (const DescriptorBatch& b : batches) {
        tarven::cpu::interruption_point();
        // Five lists plus arity and count make the 7 slots. `slot` runs through both loops below,
        // so the order of the columns there is the tuple order Python sees.
        binding::Ref tuple = binding::Ref::check(PyTuple_New(7));
        Py_ssize_t slot = 0;
        for (const std::vector<std::int32_t>* column : {&b.kinds, &b.features, &b.ops, &b.interactions, &b.ts_params}) {
            binding::Ref list = binding::int_list(
                ints, column->size(), [column](std::size_t i) { return static_cast<std::int64_t>((*column)[i]); });
            // PyTuple_SetItem takes over the reference even when it fails, hence release() rather
            // than get().
            if (PyTuple_SetItem(tuple.get(), slot++, list.release()) < 0) binding::throw_python_error();
        }
        for (std::uint64_t v : {b.arity, b.count}) {
            // Null means a Python exception is pending. Otherwise the reference goes to the tuple.
            PyObject* item = ints.of(v);
            if (!item || PyTuple_SetItem(tuple.get(), slot++, item) < 0) binding::throw_python_error();
        }
        out.put(tuple.release());
    }
    return out.finish();
}

// Returns a permutation of the input positions. Without template ids each equation counts as
// template 0; a list of another length than feature_sets is refused.
Positions order_equations(const PyBatchScheduler& self, const IdTable& feature_sets,
                          const std::optional<IdList>& template_ids) {
    return self.scheduler.order_equations(feature_sets, template_ids ? &*template_ids : nullptr);
}

// The order of order_equations cut into runs of the optimal batch size: 5 equations with
// max_blocks 2 give batches of 2, 2 and 1 positions.
std::vector<Positions> create_equation_batches(const PyBatchScheduler& self, const IdTable& feature_sets,
                                               const std::optional<IdList>& template_ids) {
    return self.scheduler.create_equation_batches(feature_sets, template_ids ? &*template_ids : nullptr);
}

// Template ids are required here, one per feature set. Ids {7, 3, 7} give the pair for 3 with
// position 1 first, then the one for 7 with positions 0 and 2 in launch order, split further if
// they exceed the batch size.
std::vector<std::pair<std::uint32_t, Positions>> create_template_batches(const PyBatchScheduler& self,
                                                                         const IdTable& feature_sets,
                                                                         const IdList& template_ids) {
    std::vector<TemplateBatch> batches = self.scheduler.create_template_batches(feature_sets, template_ids);
    std::vector<std::pair<std::uint32_t, Positions>> out;
    out.reserve(batches.size());
    // The batches are local and not used again, so their position lists are moved instead of
    // copied.
    for (TemplateBatch& b : batches) out.emplace_back(b.template_id, std::move(b.positions));
    return out;
}

}  // namespace

// The signature texts have to suit parse_signature: methods start with $self, and required
// parameters come before optional ones. The 96 repeats BatchScheduler::kDefaultMaxBlocks and must
// be changed together with it; a None library path is resolved in create.
PyObject* create_batch_scheduler_type(PyObject* module) {
    return binding::make_class<&create>(
        module, "BatchScheduler", "(max_blocks=96, cuda_dll_path=None)",
        {
            binding::method<&get_optimal_batch_sizes>("get_optimal_batch_sizes($self)",
                                                      "Get optimal batch sizes for this GPU"),
            binding::method<&optimal_batch_size>("optimal_batch_size($self)", "Get the optimal batch size"),
            binding::method<&max_blocks>("max_blocks($self)", "Get max blocks"),
            binding::method<&create_batches>(
                "create_batches($self, candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params=None)",
                "Create homogeneous-arity descriptor batches for the CUDA arity-template ABI."),
            binding::method<&order_equations>("order_equations($self, feature_sets, template_ids=None)",
                                              "Return cache-locality-aware launch order for arbitrary equation\n"
                                              "templates. Each feature set is the full feature footprint of one\n"
                                              "equation; template IDs can encode operator/family parameters."),
            binding::method<&create_equation_batches>(
                "create_equation_batches($self, feature_sets, template_ids=None)",
                "Return cache-locality-aware batches of original equation indices."),
            binding::method<&create_template_batches>(
                "create_template_batches($self, feature_sets, template_ids)",
                "Return cache-locality-aware batches grouped by a single execution\n"
                "template per batch. Template IDs represent static kernel shapes such as\n"
                "MI histogram capacity; mixed-template batches are intentionally not\n"
                "produced."),
        });
}
