#include "cpu/batch_launcher.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>

#include <boost/unordered/unordered_flat_map.hpp>

namespace tarven::cpu {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? kU64Max : product;
}

// Ids travel to the device as signed 32-bit values: same bits, so ids of
// 2^31 and above read as their two's-complement negatives.
std::int32_t as_device_int(std::uint32_t id) {
    return static_cast<std::int32_t>(id);
}

// Cuts `order` into consecutive pieces of `chunk` elements (the last one may
// be shorter). Chunk size 0 would never make progress: that is a planner bug.
std::vector<std::vector<std::uint64_t>> cut_into_pieces(
    const std::vector<std::uint64_t>& order, std::uint64_t chunk) {
    if (chunk == 0) throw PlanningInternalError("chunk size must be non-zero");
    std::vector<std::vector<std::uint64_t>> pieces;
    pieces.reserve(order.size() / chunk + 1);
    for (std::size_t begin = 0; begin < order.size();) {
        const std::size_t len = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk, order.size() - begin));
        pieces.emplace_back(order.begin() + begin, order.begin() + begin + len);
        begin += len;
    }
    return pieces;
}

// The ordering over any indexable collection of feature lists, so that
// template groups can be ordered without copying their lists first.
template <class FeaturesOf, class TemplateOf>
std::vector<std::uint64_t> order_cache_aware(std::size_t n, FeaturesOf features_of,
                                             TemplateOf template_of) {
    std::vector<EquationOrderKey> keys(n);
    // Usage counts serve lookups only; their iteration order is never read.
    boost::unordered_flat_map<FeatureIndex, std::uint64_t> usage;
    for (std::size_t i = 0; i < n; ++i) {
        const FeatureList& given = features_of(i);
        FeatureList& normalized = keys[i].normalized_features;
        normalized.assign(given.begin(), given.end());
        std::sort(normalized.begin(), normalized.end());
        normalized.erase(std::unique(normalized.begin(), normalized.end()), normalized.end());
        for (FeatureIndex f : normalized) ++usage[f];
    }
    auto usage_of = [&usage](FeatureIndex f) -> std::uint64_t {
        const auto it = usage.find(f);
        return it == usage.end() ? 0 : it->second;
    };

    for (std::size_t i = 0; i < n; ++i) {
        EquationOrderKey& key = keys[i];
        key.index = i;
        key.template_id = template_of(i);
        const FeatureList& normalized = key.normalized_features;
        if (normalized.empty()) continue;  // hub 0, count 0, no secondaries

        // Ascending scan, replacing only on a strictly higher count: ties keep
        // the smaller feature index.
        key.hub_feature = normalized.front();
        key.hub_count = usage_of(normalized.front());
        for (FeatureIndex f : normalized) {
            const std::uint64_t count = usage_of(f);
            if (count > key.hub_count) {
                key.hub_feature = f;
                key.hub_count = count;
            }
        }

        key.secondary_features.reserve(normalized.size() - 1);
        for (FeatureIndex f : normalized)
            if (f != key.hub_feature) key.secondary_features.push_back(f);
        std::sort(key.secondary_features.begin(), key.secondary_features.end(),
                  [&usage_of](FeatureIndex a, FeatureIndex b) {
                      const std::uint64_t ca = usage_of(a), cb = usage_of(b);
                      return ca != cb ? ca > cb : a < b;
                  });
    }

    std::stable_sort(keys.begin(), keys.end(), launch_order_less);
    std::vector<std::uint64_t> order;
    order.reserve(n);
    for (const EquationOrderKey& key : keys) order.push_back(key.index);
    return order;
}

void check_template_length(const std::vector<FeatureList>& feature_sets,
                           const std::vector<std::uint32_t>* template_ids) {
    if (template_ids && template_ids->size() != feature_sets.size())
        throw PlanningInputError("template_ids must have the same length as feature_sets");
}

std::size_t interaction_count_for(std::size_t arity) { return arity > 1 ? arity - 1 : 1; }

}  // namespace

bool launch_order_less(const EquationOrderKey& a, const EquationOrderKey& b) {
    if (a.hub_count != b.hub_count) return a.hub_count > b.hub_count;
    if (a.hub_feature != b.hub_feature) return a.hub_feature < b.hub_feature;
    if (a.normalized_features.size() != b.normalized_features.size())
        return a.normalized_features.size() < b.normalized_features.size();
    if (a.secondary_features != b.secondary_features)
        return std::lexicographical_compare(a.secondary_features.begin(), a.secondary_features.end(),
                                            b.secondary_features.begin(), b.secondary_features.end());
    if (a.template_id != b.template_id) return a.template_id < b.template_id;
    return a.index < b.index;
}

std::vector<std::uint64_t> order_equations_cache_aware(
    const std::vector<FeatureList>& feature_sets,
    const std::vector<std::uint32_t>* template_ids) {
    return order_cache_aware(
        feature_sets.size(), [&](std::size_t i) -> const FeatureList& { return feature_sets[i]; },
        [&](std::size_t i) -> std::uint32_t {
            return template_ids && i < template_ids->size() ? (*template_ids)[i] : 0;
        });
}

std::uint32_t descriptor_template_key(std::uint32_t kind, std::uint64_t arity) {
    const std::uint64_t scaled = std::min<std::uint64_t>(std::uint64_t{kind} * 1000000u, kU32Max);
    const std::uint64_t arity32 = std::min<std::uint64_t>(arity, kU32Max);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(scaled + arity32, kU32Max));
}

BatchScheduler::BatchScheduler(std::uint64_t max_blocks, std::string cuda_dll_path)
    : cuda_dll_path_(std::move(cuda_dll_path)),
      max_blocks_(max_blocks),
      batch_size_(std::min(max_blocks, kMaxBatchSize)) {}

std::vector<std::uint64_t> BatchScheduler::get_optimal_batch_sizes() const {
    std::vector<std::uint64_t> sizes = {
        max_blocks_,
        std::min(saturating_mul(max_blocks_, 2), kMaxBatchSize),
        std::min(saturating_mul(max_blocks_, 4), kMaxBatchSize),
        kMaxBatchSize,
    };
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

std::vector<std::uint64_t> BatchScheduler::order_equations(
    const std::vector<FeatureList>& feature_sets,
    const std::vector<std::uint32_t>* template_ids) const {
    check_template_length(feature_sets, template_ids);
    return order_equations_cache_aware(feature_sets, template_ids);
}

std::vector<std::vector<std::uint64_t>> BatchScheduler::create_equation_batches(
    const std::vector<FeatureList>& feature_sets,
    const std::vector<std::uint32_t>* template_ids) const {
    check_template_length(feature_sets, template_ids);
    return cut_into_pieces(order_equations_cache_aware(feature_sets, template_ids), batch_size_);
}

std::vector<TemplateBatch> BatchScheduler::create_template_batches(
    const std::vector<FeatureList>& feature_sets,
    const std::vector<std::uint32_t>& template_ids) const {
    check_template_length(feature_sets, &template_ids);

    // Ordered map: templates come out ascending; positions stay ascending.
    std::map<std::uint32_t, std::vector<std::uint64_t>> groups;
    for (std::size_t i = 0; i < template_ids.size(); ++i) groups[template_ids[i]].push_back(i);

    std::vector<TemplateBatch> batches;
    for (const auto& [template_id, members] : groups) {
        // Usage counts are taken within the template's own equations.
        std::vector<std::uint64_t> order = order_cache_aware(
            members.size(),
            [&](std::size_t local) -> const FeatureList& { return feature_sets[members[local]]; },
            [](std::size_t) -> std::uint32_t { return 0; });
        for (std::uint64_t& position : order) position = members[position];
        for (std::vector<std::uint64_t>& piece : cut_into_pieces(order, batch_size_))
            batches.push_back(TemplateBatch{template_id, std::move(piece)});
    }
    return batches;
}

std::vector<DescriptorBatch> BatchScheduler::create_batches(
    const std::vector<std::uint32_t>& candidate_kinds,
    const std::vector<FeatureList>& feature_sets,
    const std::vector<std::vector<std::uint32_t>>& op_sets,
    const std::vector<std::vector<std::uint32_t>>& interaction_sets,
    const std::vector<std::vector<std::int32_t>>* ts_params) const {
    const std::size_t n = feature_sets.size();
    if (candidate_kinds.size() != n || op_sets.size() != n || interaction_sets.size() != n)
        throw PlanningInputError("All inputs must have same length");
    if (ts_params && ts_params->size() != n)
        throw PlanningInputError("ts_params must have same length as feature_sets");
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t arity = feature_sets[i].size();
        if (arity < 1 || arity > 5) throw PlanningInputError("feature arity must be in [1, 5]");
        if (op_sets[i].size() != arity || interaction_sets[i].size() != interaction_count_for(arity))
            throw PlanningInputError("op/interactions lengths must match arity");
    }

    std::vector<CandidateDescriptor> candidates(n);
    for (std::size_t i = 0; i < n; ++i) {
        CandidateDescriptor& c = candidates[i];
        c.features = feature_sets[i];
        c.ops = op_sets[i];
        c.interactions = interaction_sets[i];
        if (ts_params) {
            const std::vector<std::int32_t>& given = (*ts_params)[i];
            std::copy_n(given.begin(), std::min<std::size_t>(given.size(), 4), c.ts_params);
        }
        c.kind = candidate_kinds[i];
    }

    // Ordered map: arity groups come out ascending; members keep input order.
    std::map<std::size_t, std::vector<std::uint64_t>> by_arity;
    for (std::size_t i = 0; i < n; ++i) by_arity[candidates[i].features.size()].push_back(i);

    std::vector<DescriptorBatch> batches;
    for (const auto& [arity, members] : by_arity) {
        std::vector<std::uint64_t> order = order_cache_aware(
            members.size(),
            [&](std::size_t local) -> const FeatureList& {
                return candidates[members[local]].features;
            },
            [&](std::size_t local) -> std::uint32_t {
                return descriptor_template_key(candidates[members[local]].kind, arity);
            });
        const std::size_t interactions_each = interaction_count_for(arity);
        for (const std::vector<std::uint64_t>& piece : cut_into_pieces(order, batch_size_)) {
            DescriptorBatch batch;
            batch.arity = arity;
            batch.count = piece.size();
            batch.kinds.reserve(piece.size());
            batch.features.reserve(piece.size() * arity);
            batch.ops.reserve(piece.size() * arity);
            batch.interactions.reserve(piece.size() * interactions_each);
            batch.ts_params.reserve(piece.size() * 4);
            for (std::uint64_t local : piece) {
                const CandidateDescriptor& c = candidates[members[local]];
                batch.kinds.push_back(as_device_int(c.kind));
                for (std::uint32_t f : c.features) batch.features.push_back(as_device_int(f));
                for (std::uint32_t op : c.ops) batch.ops.push_back(as_device_int(op));
                for (std::uint32_t t : c.interactions) batch.interactions.push_back(as_device_int(t));
                batch.ts_params.insert(batch.ts_params.end(), c.ts_params, c.ts_params + 4);
            }
            batches.push_back(std::move(batch));
        }
    }
    return batches;
}

}  // namespace tarven::cpu
