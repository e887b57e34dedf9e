// Launch planning for the GPU backend: batch sizing, the cache-locality
// launch order of equations, and homogeneous-arity descriptor batches.
// Plain C++; the Python wrapper lives in batch_launcher_py.cpp.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarven::cpu {

using FeatureIndex = std::uint32_t;
using FeatureList = std::vector<FeatureIndex>;

// Bad input from the caller (mismatched lengths, arity out of range).
class PlanningInputError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A broken invariant of the planner itself, e.g. cutting with chunk size 0.
class PlanningInternalError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Launch order of the equations as a permutation of their input positions:
// equations sharing their most used feature run next to each other.
// `template_ids` may be null or shorter than `feature_sets`; missing
// template ids count as 0.
std::vector<std::uint64_t> order_equations_cache_aware(const std::vector<FeatureList>& feature_sets,
                                                       const std::vector<std::uint32_t>* template_ids = nullptr);

// Template key of a descriptor: kind * 1000000 + arity, saturating at the
// largest 32-bit value in both steps.
std::uint32_t descriptor_template_key(std::uint32_t kind, std::uint64_t arity);

// One homogeneous-arity batch, laid out as the device arrays of the GPU
// backend: every id is carried as a signed 32-bit value (two's complement).
struct DescriptorBatch {
    std::vector<std::int32_t> kinds;
    std::vector<std::int32_t> features;
    std::vector<std::int32_t> ops;
    std::vector<std::int32_t> interactions;
    std::vector<std::int32_t> ts_params;
    std::uint64_t arity = 0;
    std::uint64_t count = 0;
};

struct TemplateBatch {
    std::uint32_t template_id = 0;
    std::vector<std::uint64_t> positions;
};

class BatchScheduler {
public:
    static constexpr std::uint64_t kMaxBatchSize = 1024;
    static constexpr std::uint64_t kDefaultMaxBlocks = 96;
    static constexpr const char* kDefaultCudaLibrary = "tarven_cuda.dll";

    explicit BatchScheduler(std::uint64_t max_blocks = kDefaultMaxBlocks,
                            std::string cuda_dll_path = kDefaultCudaLibrary);

    std::uint64_t max_blocks() const { return max_blocks_; }
    std::uint64_t optimal_batch_size() const { return batch_size_; }
    const std::string& cuda_dll_path() const { return cuda_dll_path_; }

    // max_blocks, min(2 max_blocks, 1024), min(4 max_blocks, 1024), 1024;
    // ascending and distinct. The multiples saturate instead of wrapping.
    std::vector<std::uint64_t> get_optimal_batch_sizes() const;

    std::vector<std::uint64_t> order_equations(const std::vector<FeatureList>& feature_sets,
                                               const std::vector<std::uint32_t>* template_ids) const;

    std::vector<std::vector<std::uint64_t>> create_equation_batches(
        const std::vector<FeatureList>& feature_sets, const std::vector<std::uint32_t>* template_ids) const;

    std::vector<TemplateBatch> create_template_batches(const std::vector<FeatureList>& feature_sets,
                                                       const std::vector<std::uint32_t>& template_ids) const;

    // `ts_params` may be null (all ts parameters 0).
    std::vector<DescriptorBatch> create_batches(const std::vector<std::uint32_t>& candidate_kinds,
                                                const std::vector<FeatureList>& feature_sets,
                                                const std::vector<std::vector<std::uint32_t>>& op_sets,
                                                const std::vector<std::vector<std::uint32_t>>& interaction_sets,
                                                const std::vector<std::vector<std::int32_t>>* ts_params) const;

private:
    std::string cuda_dll_path_;
    std::uint64_t max_blocks_;
    std::uint64_t batch_size_;
};

}  // namespace tarven::cpu
