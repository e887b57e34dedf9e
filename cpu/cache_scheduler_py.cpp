// Python class CacheAwareScheduler over the native window planner.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cpu/binding/classes.hpp"
#include "cpu/binding/result_lists.hpp"
#include "cpu/cache_scheduler.hpp"
#include "cpu/interrupt.hpp"
#include "cpu/register_py.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using binding::Ref;
using tarven::cpu::CacheAwareScheduler;
using tarven::cpu::CachePlan;
using tarven::cpu::PlanResultCost;

struct PyCacheAwareScheduler {
    CacheAwareScheduler scheduler;
};

PyCacheAwareScheduler create(std::uint64_t n_features, std::uint64_t window_size,
                             std::optional<std::vector<std::uint32_t>> ops,
                             std::optional<std::vector<std::uint32_t>> interaction_types, std::uint64_t arity) {
    return PyCacheAwareScheduler{
        CacheAwareScheduler(n_features, window_size, ops ? std::move(*ops) : std::vector<std::uint32_t>{0, 1, 2, 3},
                            interaction_types ? std::move(*interaction_types) : std::vector<std::uint32_t>{0}, arity)};
}

// ---------------------------------------------------------- result lists

// Nested plans hand ids out unsigned, flat plans as the signed 32-bit values
// the device arrays hold. Feature indices and ids repeat all over a plan, so
// each value's int is made once and shared (`ints`).
template <bool Signed>
Ref id_list(binding::IntObjects& ints, const std::uint32_t* first, std::size_t count) {
    return binding::int_list(ints, count, [first](std::size_t i) {
        if constexpr (Signed)
            return static_cast<std::int64_t>(static_cast<std::int32_t>(first[i]));
        else
            return static_cast<std::uint64_t>(first[i]);
    });
}

// One past the largest id of the plan's lists (features, ops, types).
std::uint64_t id_bound(const CacheAwareScheduler& s) {
    std::uint64_t bound = s.n_features();
    for (const std::vector<std::uint32_t>* ids : {&s.ops(), &s.interaction_types()}) {
        for (std::uint32_t v : *ids) bound = std::max<std::uint64_t>(bound, std::uint64_t{v} + 1);
    }
    return bound;
}

Ref pack(std::initializer_list<const Ref*> items) {
    Ref tuple = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Ref* item : items) {
        Py_INCREF(item->get());
        if (PyTuple_SetItem(tuple.get(), i++, item->get()) < 0) binding::throw_python_error();
    }
    return tuple;
}

void set_item(const Ref& list, std::size_t i, Ref item) {
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) binding::throw_python_error();
}

// Lower bounds of what the Python form of a plan takes (a list is at least
// 56 bytes plus 8 per item, a tuple 40 plus 8 per item), so that a plan
// whose Python form cannot fit in memory is refused before it is built.
PlanResultCost nested_cost(std::uint64_t k) { return {64 + 3 * 56 + 8 * (3 * k - 1) + 8, 56 + 2 * 56 + 8, 8}; }
PlanResultCost flat_cost(std::uint64_t k) { return {8 * (3 * k - 1), 64 + 3 * 56 + 8, 0}; }

// Looks for an interrupt after every few thousand interactions turned into
// Python objects; the plan is only read, so stopping changes nothing.
class InterruptBudget {
public:
    void spend(std::size_t interactions) {
        spent_ += interactions;
        if (spent_ < kBudget) return;
        spent_ = 0;
        tarven::cpu::interruption_point();
    }

private:
    static constexpr std::size_t kBudget = 8192;
    std::size_t spent_ = 0;
};

Ref generate_batches(const PyCacheAwareScheduler& self) {
    const CachePlan plan = self.scheduler.plan(nested_cost(self.scheduler.arity()));
    const binding::CollectorPause pause;
    const std::size_t k = plan.arity;
    binding::IntObjects ints(id_bound(self.scheduler));
    InterruptBudget budget;
    Ref windows = Ref::check(PyList_New(static_cast<Py_ssize_t>(plan.window_count())));
    for (std::size_t w = 0; w < plan.window_count(); ++w) {
        budget.spend(plan.interaction_end[w] - plan.interaction_begin(w) + 1);
        const std::size_t f0 = plan.window_feature_begin(w);
        Ref features = id_list<false>(ints, plan.window_features.data() + f0, plan.window_feature_end[w] - f0);
        const std::size_t m0 = plan.interaction_begin(w);
        Ref interactions = Ref::check(PyList_New(static_cast<Py_ssize_t>(plan.interaction_end[w] - m0)));
        for (std::size_t m = m0; m < plan.interaction_end[w]; ++m) {
            Ref feats = id_list<false>(ints, plan.features.data() + m * k, k);
            Ref ops = id_list<false>(ints, plan.ops.data() + m * k, k);
            Ref types = id_list<false>(ints, plan.interact_types.data() + m * (k - 1), k - 1);
            set_item(interactions, m - m0, pack({&feats, &ops, &types}));
        }
        set_item(windows, w, pack({&features, &interactions}));
    }
    return windows;
}

// The flat form of the pair plan, filled window by window as the plan is
// walked. The ops and types of a window do not depend on its features: they
// repeat one pattern per partner, so each window takes a copy of the start
// of the longest window's pattern (one call copies the whole slice).
Ref generate_flat_pair_batches(const CacheAwareScheduler& s) {
    const std::uint64_t n_windows = s.check_pair_walk(flat_cost(2));
    const binding::CollectorPause pause;
    binding::IntObjects ints(id_bound(s));
    // The ids as the signed 32-bit values of the device arrays.
    auto id = [&ints](std::uint64_t v) {
        return ints.of_signed(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    };
    const std::vector<std::uint32_t>& ops = s.ops();
    const std::vector<std::uint32_t>& types = s.interaction_types();
    const std::size_t per_pair = ops.size() * ops.size() * types.size();
    const std::uint64_t step = s.window_size() > 1 ? s.window_size() - 1 : 1;
    const std::size_t widest = n_windows == 0 ? 0 : static_cast<std::size_t>(std::min(step, s.n_features() - 1));
    binding::ListFiller ops_pattern(2 * widest * per_pair), types_pattern(widest * per_pair);
    for (std::size_t j = 0; j < widest; ++j) {
        for (std::uint32_t op_a : ops) {
            for (std::uint32_t op_b : ops) {
                for (std::uint32_t type : types) {
                    ops_pattern.put(id(op_a));
                    ops_pattern.put(id(op_b));
                    types_pattern.put(id(type));
                }
            }
        }
    }
    auto head = [](const binding::ListFiller& pattern, std::size_t length) {
        return Ref::check(PyList_GetSlice(pattern.list(), 0, static_cast<Py_ssize_t>(length)));
    };
    InterruptBudget budget;
    binding::ListFiller windows(static_cast<std::size_t>(n_windows));
    s.walk_pair_windows([&](std::uint64_t anchor, std::uint64_t begin, std::uint64_t end) {
        const std::size_t count = static_cast<std::size_t>(end - begin) * per_pair;
        budget.spend(count + 1);
        binding::ListFiller indices(2 * count);
        for (std::uint64_t j = begin; j < end; ++j) {
            for (std::size_t m = 0; m < per_pair; ++m) {
                indices.put(id(anchor));
                indices.put(id(j));
            }
        }
        const Ref a = indices.finish(), b = head(ops_pattern, 2 * count), c = head(types_pattern, count);
        windows.put(pack({&a, &b, &c}).release());
    });
    return windows.finish();
}

Ref generate_flat_batches(const PyCacheAwareScheduler& self) {
    // The pair plan goes to Python as it is walked, without a native copy.
    if (self.scheduler.arity() == 2) return generate_flat_pair_batches(self.scheduler);
    const CachePlan plan = self.scheduler.plan(flat_cost(self.scheduler.arity()));
    const binding::CollectorPause pause;
    const std::size_t k = plan.arity;
    binding::IntObjects ints(id_bound(self.scheduler));
    InterruptBudget budget;
    Ref windows = Ref::check(PyList_New(static_cast<Py_ssize_t>(plan.window_count())));
    for (std::size_t w = 0; w < plan.window_count(); ++w) {
        const std::size_t m0 = plan.interaction_begin(w);
        const std::size_t count = plan.interaction_end[w] - m0;
        budget.spend(count + 1);
        Ref indices = id_list<true>(ints, plan.features.data() + m0 * k, count * k);
        Ref ops = id_list<true>(ints, plan.ops.data() + m0 * k, count * k);
        Ref types = id_list<true>(ints, plan.interact_types.data() + m0 * (k - 1), count * (k - 1));
        set_item(windows, w, pack({&indices, &ops, &types}));
    }
    return windows;
}

// The exact count, in Python integers where 64 bits do not hold it.
Ref total_interactions(const PyCacheAwareScheduler& self) {
    const CacheAwareScheduler& s = self.scheduler;
    if (std::optional<std::uint64_t> total = s.total_interactions()) return binding::to_python(*total);
    Ref result = binding::to_python(s.n_features());
    const Ref less = binding::to_python(s.n_features() - 1);
    const Ref ops = binding::to_python(static_cast<std::uint64_t>(s.ops().size()));
    const Ref types = binding::to_python(static_cast<std::uint64_t>(s.interaction_types().size()));
    for (const Ref* factor : {&less, &ops, &ops, &types}) {
        result = Ref::check(PyNumber_Multiply(result.get(), factor->get()));
    }
    const Ref two = binding::to_python(std::uint64_t{2});
    return Ref::check(PyNumber_FloorDivide(result.get(), two.get()));
}

std::uint64_t window_size(const PyCacheAwareScheduler& self) { return self.scheduler.window_size(); }

}  // namespace

PyObject* create_cache_aware_scheduler_type(PyObject* module) {
    return binding::make_class<&create>(
        module, "CacheAwareScheduler", "(n_features, window_size=4, ops=..., interaction_types=..., arity=2)",
        {
            binding::method<&generate_batches>("generate_batches($self)",
                                               "Generate cache-local batches\n"
                                               "\n"
                                               "Returns list of (window_features, interactions) where:\n"
                                               "- window_features: feature working set for locality planning\n"
                                               "- interactions: list of (features, ops, interact_types) tuples"),
            binding::method<&generate_flat_batches>(
                "generate_flat_batches($self)",
                "Generate flat list of all interactions (for pipeline submit)\n"
                "\n"
                "Returns list of (indices_flat, ops_flat, interact_flat) ready for GPU"),
            binding::method<&total_interactions>("total_interactions($self)", "Get total number of interactions"),
            binding::method<&window_size>("window_size($self)", "Get window size"),
        });
}
