// Python class BatchScheduler over the native launch planner.
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cpu/batch_launcher.hpp"
#include "cpu/binding/classes.hpp"
#include "cpu/register_py.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using tarven::cpu::BatchScheduler;
using tarven::cpu::DescriptorBatch;
using tarven::cpu::TemplateBatch;

using IdList = std::vector<std::uint32_t>;
using IdTable = std::vector<IdList>;
using Positions = std::vector<std::uint64_t>;

struct PyBatchScheduler {
    BatchScheduler scheduler;
};

PyBatchScheduler create(std::uint64_t max_blocks, std::optional<std::string> cuda_dll_path) {
    return PyBatchScheduler{
        BatchScheduler(max_blocks, cuda_dll_path ? std::move(*cuda_dll_path) : BatchScheduler::kDefaultCudaLibrary)};
}

std::vector<std::uint64_t> get_optimal_batch_sizes(const PyBatchScheduler& self) {
    return self.scheduler.get_optimal_batch_sizes();
}

std::uint64_t optimal_batch_size(const PyBatchScheduler& self) { return self.scheduler.optimal_batch_size(); }

std::uint64_t max_blocks(const PyBatchScheduler& self) { return self.scheduler.max_blocks(); }

// (kinds, features, ops, interactions, ts_params, arity, count)
using BatchTuple = std::tuple<std::vector<std::int32_t>, std::vector<std::int32_t>, std::vector<std::int32_t>,
                              std::vector<std::int32_t>, std::vector<std::int32_t>, std::uint64_t, std::uint64_t>;

std::vector<BatchTuple> create_batches(const PyBatchScheduler& self, const IdList& candidate_kinds,
                                       const IdTable& feature_sets, const IdTable& op_sets,
                                       const IdTable& interaction_sets,
                                       const std::optional<std::vector<std::vector<std::int32_t>>>& ts_params) {
    std::vector<DescriptorBatch> batches = self.scheduler.create_batches(
        candidate_kinds, feature_sets, op_sets, interaction_sets, ts_params ? &*ts_params : nullptr);
    std::vector<BatchTuple> out;
    out.reserve(batches.size());
    for (DescriptorBatch& b : batches)
        out.emplace_back(std::move(b.kinds), std::move(b.features), std::move(b.ops), std::move(b.interactions),
                         std::move(b.ts_params), b.arity, b.count);
    return out;
}

Positions order_equations(const PyBatchScheduler& self, const IdTable& feature_sets,
                          const std::optional<IdList>& template_ids) {
    return self.scheduler.order_equations(feature_sets, template_ids ? &*template_ids : nullptr);
}

std::vector<Positions> create_equation_batches(const PyBatchScheduler& self, const IdTable& feature_sets,
                                               const std::optional<IdList>& template_ids) {
    return self.scheduler.create_equation_batches(feature_sets, template_ids ? &*template_ids : nullptr);
}

std::vector<std::pair<std::uint32_t, Positions>> create_template_batches(const PyBatchScheduler& self,
                                                                         const IdTable& feature_sets,
                                                                         const IdList& template_ids) {
    std::vector<TemplateBatch> batches = self.scheduler.create_template_batches(feature_sets, template_ids);
    std::vector<std::pair<std::uint32_t, Positions>> out;
    out.reserve(batches.size());
    for (TemplateBatch& b : batches) out.emplace_back(b.template_id, std::move(b.positions));
    return out;
}

}  // namespace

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
