#include "cpu/batch_launcher.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>

#include <boost/unordered/unordered_flat_map.hpp>

#include "shared/saturating.hpp"

namespace tarven::cpu {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Ids travel to the device as signed 32-bit values: same bits, so ids of
// 2^31 and above read as their two's-complement negatives.
std::int32_t as_device_int(std::uint32_t id) { return static_cast<std::int32_t>(id); }

// Cuts `order` into consecutive pieces of `chunk` elements (the last one may
// be shorter). Chunk size 0 would never make progress: that is a planner bug.
std::vector<std::vector<std::uint64_t>> cut_into_pieces(const std::vector<std::uint64_t>& order, std::uint64_t chunk) {
    if (chunk == 0) throw PlanningInternalError("chunk size must be non-zero");
    std::vector<std::vector<std::uint64_t>> pieces;
    pieces.reserve(order.size() / chunk + 1);
    for (std::size_t begin = 0; begin < order.size();) {
        const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, order.size() - begin));
        pieces.emplace_back(order.begin() + begin, order.begin() + begin + len);
        begin += len;
    }
    return pieces;
}

// Sort key of one equation in the launch order. The feature lists live in
// shared pools (one allocation per call instead of two per equation).
struct EquationOrderKey {
    std::uint64_t index = 0;             // position in the input
    std::uint64_t hub_count = 0;         // usage count of the hub feature
    std::size_t secondary_begin = 0;     // offset of secondary_features in the pool
    std::size_t n_features = 0;          // size of normalized_features
    std::uint32_t template_id = 0;
    FeatureIndex hub_feature = 0;        // most used feature, smallest on ties
    // secondary_features: n_features - 1 entries (none for an empty
    // equation), ordered by usage descending, then feature index ascending.
    std::size_t n_secondary() const { return n_features == 0 ? 0 : n_features - 1; }
};

// Strict total order: hub usage desc, hub feature asc, feature count asc,
// secondary features lexicographically (unsigned, prefix first), template id
// asc, input position asc.
struct LaunchOrderLess {
    const FeatureIndex* secondary_pool;

    bool operator()(const EquationOrderKey& a, const EquationOrderKey& b) const {
        if (a.hub_count != b.hub_count) return a.hub_count > b.hub_count;
        if (a.hub_feature != b.hub_feature) return a.hub_feature < b.hub_feature;
        if (a.n_features != b.n_features) return a.n_features < b.n_features;
        const FeatureIndex* sa = secondary_pool + a.secondary_begin;
        const FeatureIndex* sb = secondary_pool + b.secondary_begin;
        const std::size_t na = a.n_secondary(), nb = b.n_secondary();
        const auto [ma, mb] = std::mismatch(sa, sa + na, sb, sb + nb);
        if (ma != sa + na || mb != sb + nb) {
            if (ma == sa + na) return true;   // a is a proper prefix of b
            if (mb == sb + nb) return false;  // b is a proper prefix of a
            return *ma < *mb;
        }
        if (a.template_id != b.template_id) return a.template_id < b.template_id;
        return a.index < b.index;
    }
};

// The ordering over any indexable collection of feature lists, so that
// groups of a larger input can be ordered without copying their lists.
template <class FeaturesOf, class TemplateOf>
std::vector<std::uint64_t> order_cache_aware(std::size_t n, FeaturesOf features_of, TemplateOf template_of) {
    // Normalize: each equation's features sorted and distinct, in one pool.
    std::vector<std::size_t> begin(n + 1);
    FeatureList normalized;
    {
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) total += features_of(i).size();
        normalized.reserve(total);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const FeatureList& given = features_of(i);
        begin[i] = normalized.size();
        normalized.insert(normalized.end(), given.begin(), given.end());
        const auto first = normalized.begin() + static_cast<std::ptrdiff_t>(begin[i]);
        std::sort(first, normalized.end());
        normalized.erase(std::unique(first, normalized.end()), normalized.end());
    }
    begin[n] = normalized.size();

    // Usage counts serve lookups only; their iteration order is never read.
    boost::unordered_flat_map<FeatureIndex, std::uint64_t> usage;
    for (FeatureIndex f : normalized) ++usage[f];
    auto usage_of = [&usage](FeatureIndex f) -> std::uint64_t {
        const auto it = usage.find(f);
        return it == usage.end() ? 0 : it->second;
    };

    std::vector<EquationOrderKey> keys(n);
    FeatureList secondary_pool;
    secondary_pool.reserve(normalized.size());
    std::vector<std::pair<std::uint64_t, FeatureIndex>> ranked;  // (usage, feature)
    for (std::size_t i = 0; i < n; ++i) {
        EquationOrderKey& key = keys[i];
        key.index = i;
        key.template_id = template_of(i);
        key.n_features = begin[i + 1] - begin[i];
        key.secondary_begin = secondary_pool.size();
        if (key.n_features == 0) continue;  // hub 0, count 0, no secondaries

        // Ranked by usage descending, then index ascending: the first is the
        // hub (the most used feature, ties going to the smallest index) and
        // the rest are the secondary features in their order.
        ranked.clear();
        for (std::size_t j = begin[i]; j < begin[i + 1]; ++j)
            ranked.emplace_back(usage_of(normalized[j]), normalized[j]);
        std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        key.hub_count = ranked.front().first;
        key.hub_feature = ranked.front().second;
        for (std::size_t j = 1; j < ranked.size(); ++j) secondary_pool.push_back(ranked[j].second);
    }

    // The keys are totally ordered (the input position breaks every tie), so
    // any correct sort gives the same order as a stable one.
    std::sort(keys.begin(), keys.end(), LaunchOrderLess{secondary_pool.data()});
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

// One candidate of create_batches. Its lists are views of the caller's
// validated input, which outlives the call.
struct CandidateDescriptor {
    const FeatureList* features = nullptr;
    const std::vector<std::uint32_t>* ops = nullptr;
    const std::vector<std::uint32_t>* interactions = nullptr;
    std::int32_t ts_params[4] = {0, 0, 0, 0};
    std::uint32_t kind = 0;
};

}  // namespace

std::vector<std::uint64_t> order_equations_cache_aware(const std::vector<FeatureList>& feature_sets,
                                                       const std::vector<std::uint32_t>* template_ids) {
    return order_cache_aware(
        feature_sets.size(), [&](std::size_t i) -> const FeatureList& { return feature_sets[i]; },
        [&](std::size_t i) -> std::uint32_t {
            return template_ids && i < template_ids->size() ? (*template_ids)[i] : 0;
        });
}

std::uint32_t descriptor_template_key(std::uint32_t kind, std::uint64_t arity) {
    const std::uint64_t scaled = saturating_mul<std::uint64_t>(kind, 1000000, kU32Max);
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
        saturating_mul<std::uint64_t>(max_blocks_, 2, kMaxBatchSize),
        saturating_mul<std::uint64_t>(max_blocks_, 4, kMaxBatchSize),
        kMaxBatchSize,
    };
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    return sizes;
}

std::vector<std::uint64_t> BatchScheduler::order_equations(const std::vector<FeatureList>& feature_sets,
                                                           const std::vector<std::uint32_t>* template_ids) const {
    check_template_length(feature_sets, template_ids);
    return order_equations_cache_aware(feature_sets, template_ids);
}

std::vector<std::vector<std::uint64_t>> BatchScheduler::create_equation_batches(
    const std::vector<FeatureList>& feature_sets, const std::vector<std::uint32_t>* template_ids) const {
    check_template_length(feature_sets, template_ids);
    return cut_into_pieces(order_equations_cache_aware(feature_sets, template_ids), batch_size_);
}

std::vector<TemplateBatch> BatchScheduler::create_template_batches(
    const std::vector<FeatureList>& feature_sets, const std::vector<std::uint32_t>& template_ids) const {
    check_template_length(feature_sets, &template_ids);

    // Ordered map: templates come out ascending; positions stay ascending.
    std::map<std::uint32_t, std::vector<std::uint64_t>> groups;
    for (std::size_t i = 0; i < template_ids.size(); ++i) groups[template_ids[i]].push_back(i);

    std::vector<TemplateBatch> batches;
    for (const auto& [template_id, members] : groups) {
        // Usage counts are taken within the template's own equations.
        std::vector<std::uint64_t> order = order_cache_aware(
            members.size(), [&](std::size_t local) -> const FeatureList& { return feature_sets[members[local]]; },
            [](std::size_t) -> std::uint32_t { return 0; });
        for (std::uint64_t& position : order) position = members[position];
        for (std::vector<std::uint64_t>& piece : cut_into_pieces(order, batch_size_))
            batches.push_back(TemplateBatch{template_id, std::move(piece)});
    }
    return batches;
}

std::vector<DescriptorBatch> BatchScheduler::create_batches(
    const std::vector<std::uint32_t>& candidate_kinds, const std::vector<FeatureList>& feature_sets,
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
        c.features = &feature_sets[i];
        c.ops = &op_sets[i];
        c.interactions = &interaction_sets[i];
        if (ts_params) {
            const std::vector<std::int32_t>& given = (*ts_params)[i];
            std::copy_n(given.begin(), std::min<std::size_t>(given.size(), 4), c.ts_params);
        }
        c.kind = candidate_kinds[i];
    }

    // Ordered map: arity groups come out ascending; members keep input order.
    std::map<std::size_t, std::vector<std::uint64_t>> by_arity;
    for (std::size_t i = 0; i < n; ++i) by_arity[candidates[i].features->size()].push_back(i);

    std::vector<DescriptorBatch> batches;
    for (const auto& [arity, members] : by_arity) {
        std::vector<std::uint64_t> order = order_cache_aware(
            members.size(),
            [&](std::size_t local) -> const FeatureList& { return *candidates[members[local]].features; },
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
                for (std::uint32_t f : *c.features) batch.features.push_back(as_device_int(f));
                for (std::uint32_t op : *c.ops) batch.ops.push_back(as_device_int(op));
                for (std::uint32_t t : *c.interactions) batch.interactions.push_back(as_device_int(t));
                batch.ts_params.insert(batch.ts_params.end(), c.ts_params, c.ts_params + 4);
            }
            batches.push_back(std::move(batch));
        }
    }
    return batches;
}

}  // namespace tarven::cpu
