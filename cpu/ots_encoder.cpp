#include "cpu/ots_encoder.hpp"

#include "cpu/worker_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <numeric>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tarven::cpu {

namespace {

constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// Elements per task of the cheap per-element loops.
constexpr std::size_t kElementGrain = 1 << 14;

// Steps between requesting a random element's cache line and using it; the
// shuffle's partners and the encoding's output slots are known that early.
constexpr std::size_t kLookahead = 32;

// Ids are mapped through a direct table rather than a hash map when the
// largest id is small compared with the number of samples.
constexpr std::uint64_t kDirectTableSlack = 4096;
constexpr std::uint64_t kDirectTableMax = std::uint64_t{1} << 26;
// Ids below this bound serve directly as dense codes (the per-order running
// statistics are then indexed by id).
constexpr std::uint64_t kIdsAsCodesMax = std::uint64_t{1} << 16;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::uint32_t kNoCode = std::numeric_limits<std::uint32_t>::max();

// Swap partners of the Fisher-Yates steps whose bounds are r, r-1, ...,
// r-count+1, all with the same number of leading zero bits: the 32-bit
// branch of bounded_index, drawing the same values from the same generator
// outputs. About one draw in four is rejected, at random; a loop that
// branched on the test would mispredict often, so each draw is written
// unconditionally and kept (slot and bound advanced) only when accepted.
inline void draw_partners32(Xoshiro256pp& rng, std::uint32_t r, std::size_t count, std::uint32_t* partner) noexcept {
    const int shift = __builtin_clz(r);
    std::size_t done = 0;
    while (done < count) {
        const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * r;
        const bool accepted = static_cast<std::uint32_t>(m) <= (r << shift) - 1u;
        partner[done] = static_cast<std::uint32_t>(m >> 32);
        done += accepted;
        r -= accepted;
    }
}

template <class T>
inline void prefetch_read(const T* p) noexcept {
    __builtin_prefetch(p, 0, 3);
    __builtin_prefetch(reinterpret_cast<const char*>(p + 1) - 1, 0, 3);  // an element may straddle two lines
}

// Category ids mapped to dense indices 0..n_distinct-1 in order of first
// appearance, with the full-data statistics; the running statistics of the
// orders then live in plain arrays.
struct DenseCategories {
    boost::unordered_flat_map<std::uint32_t, std::uint32_t> index;
    std::vector<std::uint32_t> codes;
    std::vector<CategoryStats> stats;
};

// Adds one sample of a category to its statistics (in input order).
inline void count_sample(std::vector<CategoryStats>& stats, std::uint32_t code, float target) {
    CategoryStats& s = stats[code];
    s.sum += target;
    s.count += 1;
}

DenseCategories dense_categories(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets) {
    const std::size_t n = categories.size();
    DenseCategories d;
    d.codes.resize(n);
    std::uint32_t max_id = 0;
    for (std::uint32_t c : categories) max_id = std::max(max_id, c);
    const std::uint64_t table_size = std::uint64_t{max_id} + 1;

    if (n > 0 && table_size <= kDirectTableMax && table_size <= 2 * std::uint64_t{n} + kDirectTableSlack) {
        // Small ids: one array slot per possible id.
        std::vector<std::uint32_t> table(static_cast<std::size_t>(table_size), kNoCode);
        std::vector<std::uint32_t> ids;  // distinct ids in order of first appearance
        for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t& code = table[categories[k]];
            if (code == kNoCode) {
                code = static_cast<std::uint32_t>(ids.size());
                ids.push_back(categories[k]);
                d.stats.emplace_back();
            }
            d.codes[k] = code;
            count_sample(d.stats, code, targets[k]);
        }
        d.index.reserve(ids.size());
        for (std::size_t c = 0; c < ids.size(); ++c) d.index.emplace(ids[c], static_cast<std::uint32_t>(c));
        return d;
    }

    for (std::size_t k = 0; k < n; ++k) {
        auto [it, inserted] = d.index.try_emplace(categories[k], static_cast<std::uint32_t>(d.index.size()));
        if (inserted) d.stats.emplace_back();
        d.codes[k] = it->second;
        count_sample(d.stats, it->second, targets[k]);
    }
    return d;
}

// Uninitialised scratch array of trivial elements. Large ones are placed on
// transparent huge pages where the system offers them on request: the
// shuffle and the encoding touch them at random, and with 4 KiB pages
// nearly every access would also miss the address translation cache.
template <class T>
class ScratchArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    explicit ScratchArray(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHugePage) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kHugePage) {
            const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
            data_ = static_cast<T*>(std::aligned_alloc(kHugePage, rounded));
            if (data_) madvise(data_, rounded, MADV_HUGEPAGE);  // only advice: failure changes nothing
        } else {
            data_ = static_cast<T*>(std::malloc(bytes > 0 ? bytes : 1));
        }
        if (!data_) throw std::bad_alloc();
    }
    ~ScratchArray() { std::free(data_); }
    ScratchArray(const ScratchArray&) = delete;
    ScratchArray& operator=(const ScratchArray&) = delete;

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }

private:
    static constexpr std::size_t kHugePage = kHugePageBytes;
    T* data_ = nullptr;
};

// How a sample travels through the shuffle: its position, its dense
// category and its target in one element, so the encoding pass reads the
// shuffled elements in order and touches memory at random only for the
// output. The packed form puts position and category into one 32-bit key
// when their bits fit, which keeps the shuffled array small.
struct PackedLayout {
    struct Item {
        std::uint32_t key;  // position << shift | code
        float target;
    };
    using Position = std::uint32_t;
    unsigned shift;
    Item make(std::size_t k, std::uint32_t code, float target) const noexcept {
        return Item{static_cast<std::uint32_t>(k) << shift | code, target};
    }
    std::size_t position(const Item& s) const noexcept { return s.key >> shift; }
    std::uint32_t code(const Item& s) const noexcept { return s.key & ((std::uint32_t{1} << shift) - 1u); }
};

template <class P>
struct WideLayout {
    struct Item {
        P position;
        std::uint32_t code;
        float target;
    };
    using Position = P;
    Item make(std::size_t k, std::uint32_t code, float target) const noexcept {
        return Item{static_cast<P>(k), code, target};
    }
    std::size_t position(const Item& s) const noexcept { return static_cast<std::size_t>(s.position); }
    std::uint32_t code(const Item& s) const noexcept { return s.code; }
};

// Fisher-Yates over items[0..n) from the identity order, exactly the swaps
// of random_order. The draws do not depend on the data, so the partners of
// a block of steps are drawn first and each partner's cache line is
// requested kLookahead steps before its swap.
template <class Position, class T>
void shuffle_ahead(T* items, std::size_t n, std::uint64_t seed) {
    if (n < 2) return;
    Xoshiro256pp rng(seed);
    if constexpr (sizeof(Position) > 4) {
        // More samples than 32-bit bounds: the plain loop.
        for (std::size_t i = n - 1; i >= 1; --i) std::swap(items[i], items[bounded_index(rng, i + 1)]);
    } else {
        constexpr std::size_t block = 1024;
        std::uint32_t partner[block];
        std::size_t i = n - 1;
        while (i >= 1) {
            const auto r = static_cast<std::uint32_t>(i + 1);
            const std::uint32_t lowest_same_width = std::uint32_t{1} << (31 - __builtin_clz(r));
            const std::size_t count = std::min<std::size_t>({block, r - lowest_same_width + 1, i});
            draw_partners32(rng, r, count, partner);
            for (std::size_t t = 0; t < count && t < kLookahead; ++t) prefetch_read(items + partner[t]);
            for (std::size_t t = 0; t < count; ++t, --i) {
                if (t + kLookahead < count) prefetch_read(items + partner[t + kLookahead]);
                std::swap(items[i], items[partner[t]]);
            }
        }
    }
}

// One random order to encode: its seed and where its n encodings go.
struct OrderJob {
    std::uint64_t seed;
    float* out;
};

// Encodes every order that next_job hands out (until it returns false),
// reusing one scratch array: each order's encodings by sample position.
template <class Layout, class NextJob>
void encode_orders(const Layout& layout, const std::uint32_t* codes, const float* targets, std::size_t n,
                   std::size_t n_distinct, float prior, float prior_weight, NextJob& next_job) {
    using Item = typename Layout::Item;
    struct Running {
        float sum;
        std::uint32_t count;
    };
    OrderJob job{};
    if (!next_job(job)) return;  // scratch only for a lane that has work
    ScratchArray<Item> storage(n);
    Item* items = storage.data();
    std::vector<Running> running(n_distinct);
    const float pw = prior * prior_weight;
    do {
        for (std::size_t k = 0; k < n; ++k) items[k] = layout.make(k, codes[k], targets[k]);
        shuffle_ahead<typename Layout::Position>(items, n, job.seed);
        std::fill(running.begin(), running.end(), Running{0.0f, 0});
        float* out = job.out;
        for (std::size_t q = 0; q < n; ++q) {
            if (q + kLookahead < n) __builtin_prefetch(out + layout.position(items[q + kLookahead]), 1, 3);
            const Item& s = items[q];
            Running& r = running[layout.code(s)];
            // Statistics of the samples visited before this one only.
            out[layout.position(s)] = (r.sum + pw) / (static_cast<float>(r.count) + prior_weight);
            r.sum += s.target;
            r.count += 1;
        }
    } while (next_job(job));
}

inline unsigned bits_for(std::uint64_t max_value) noexcept {
    return max_value == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(max_value));
}

// Codes are dense indices below n_distinct.
template <class NextJob>
void encode_dense(const std::uint32_t* codes, const float* targets, std::size_t n, std::size_t n_distinct, float prior,
                  float prior_weight, NextJob&& next_job) {
    if (n == 0) return;
    const unsigned code_bits = bits_for(n_distinct > 0 ? n_distinct - 1 : 0);
    if (code_bits < 32 && bits_for(n - 1) + code_bits <= 32) {
        encode_orders(PackedLayout{code_bits}, codes, targets, n, n_distinct, prior, prior_weight, next_job);
    } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
        // Every bound of the shuffle fits the 32-bit branch of bounded_index.
        encode_orders(WideLayout<std::uint32_t>{}, codes, targets, n, n_distinct, prior, prior_weight, next_job);
    } else {
        encode_orders(WideLayout<std::uint64_t>{}, codes, targets, n, n_distinct, prior, prior_weight, next_job);
    }
}

// A job source that hands out one order.
struct SingleJob {
    OrderJob job;
    bool given = false;
    bool operator()(OrderJob& next) {
        if (given) return false;
        next = job;
        given = true;
        return true;
    }
};

}  // namespace

Xoshiro256pp::Xoshiro256pp(std::uint64_t seed) noexcept {
    for (int k = 1; k <= 4; ++k) {
        std::uint64_t z = seed + static_cast<std::uint64_t>(k) * kGoldenGamma;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        s_[k - 1] = z ^ (z >> 31);
    }
}

std::uint64_t bounded_index(Xoshiro256pp& rng, std::uint64_t r) noexcept {
    if (r <= std::numeric_limits<std::uint32_t>::max()) {
        const auto r32 = static_cast<std::uint32_t>(r);
        const std::uint32_t zone = (r32 << __builtin_clz(r32)) - 1u;
        for (;;) {
            const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * r32;
            if (static_cast<std::uint32_t>(m) <= zone) return m >> 32;
        }
    }
    const std::uint64_t zone = (r << __builtin_clzll(r)) - 1u;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * r;
        if (static_cast<std::uint64_t>(m) <= zone) return static_cast<std::uint64_t>(m >> 64);
    }
}

std::vector<std::size_t> random_order(std::size_t n, std::uint64_t seed) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (n >= 2) {
        Xoshiro256pp rng(seed);
        for (std::size_t i = n - 1; i >= 1; --i) std::swap(order[i], order[bounded_index(rng, i + 1)]);
    }
    return order;
}

std::vector<float> encode_single_permutation(const std::vector<std::uint32_t>& categories,
                                             const std::vector<float>& targets, std::uint64_t seed, float prior,
                                             float prior_weight) {
    if (categories.size() != targets.size())
        throw std::invalid_argument("categories and targets must have same length");
    const DenseCategories dense = dense_categories(categories, targets);
    std::vector<float> out(categories.size());
    encode_dense(dense.codes.data(), targets.data(), categories.size(), dense.stats.size(), prior, prior_weight,
                 SingleJob{OrderJob{seed, out.data()}});
    return out;
}

OTSEncoder::OTSEncoder(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) noexcept
    : prior_(prior),
      prior_weight_(prior_weight),
      seed_(seed),
      n_permutations_(n_permutations == 0 ? 1 : n_permutations) {}

FitEncodings OTSEncoder::fit(const std::vector<std::uint32_t>& categories, const std::vector<float>& targets) {
    if (categories.size() != targets.size())
        throw std::invalid_argument("categories and targets must have same length");
    const std::size_t n = categories.size();
    if (n == 0) {
        index_.clear();
        direct_.clear();
        stats_.clear();
        return {};
    }
    const std::uint64_t n_perm = n_permutations_;
    if (n_perm > std::numeric_limits<std::size_t>::max() / sizeof(float) / n) throw std::bad_alloc();

    // Everything is computed first and committed at the end, so a failure
    // (memory) leaves the learned statistics as they were.
    FitEncodings all(n, static_cast<std::size_t>(n_perm));
    // The permutations are shared out over a few lanes, each with its own
    // scratch array, taking the next unclaimed permutation when it is done;
    // every permutation is computed on its own, whichever lane takes it.
    const std::size_t n_lanes = static_cast<std::size_t>(std::min<std::uint64_t>(n_perm, worker_count()));
    std::atomic<std::uint64_t> next_permutation{0};
    auto run_lane = [&](const std::uint32_t* codes, std::size_t n_codes) {
        encode_dense(codes, targets.data(), n, n_codes, prior_, prior_weight_, [&](OrderJob& job) {
            // A lane stops taking permutations once the call is interrupted.
            if (stop_requested()) return false;
            const std::uint64_t p = next_permutation.fetch_add(1, std::memory_order_relaxed);
            if (p >= n_perm) return false;
            job = OrderJob{seed_ + p * kGoldenGamma, all.row(static_cast<std::size_t>(p))};
            return true;
        });
    };

    boost::unordered_flat_map<std::uint32_t, std::uint32_t> index;
    std::vector<CategoryStats> stats;
    std::uint32_t max_id = 0;
    for (std::uint32_t c : categories) max_id = std::max(max_id, c);
    const std::uint64_t id_range = std::uint64_t{max_id} + 1;
    if (id_range <= kIdsAsCodesMax && id_range <= 2 * std::uint64_t{n} + kDirectTableSlack &&
        n <= std::numeric_limits<std::uint32_t>::max()) {
        // Small ids serve as the dense codes themselves: no mapping pass, and
        // the full-data statistics are gathered by one more task beside the
        // permutations.
        std::vector<CategoryStats> by_id(static_cast<std::size_t>(id_range));
        parallel_for(n_lanes + 1, [&](std::size_t task) {
            if (task == 0) {
                for (std::size_t k = 0; k < n; ++k) count_sample(by_id, categories[k], targets[k]);
            } else {
                run_lane(categories.data(), static_cast<std::size_t>(id_range));
            }
        });
        std::size_t n_distinct = 0;
        for (const CategoryStats& s : by_id) n_distinct += s.count > 0;
        index.reserve(n_distinct);
        stats.reserve(n_distinct);
        for (std::size_t id = 0; id < by_id.size(); ++id) {
            if (by_id[id].count == 0) continue;
            index.emplace(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(stats.size()));
            stats.push_back(by_id[id]);
        }
    } else {
        DenseCategories dense = dense_categories(categories, targets);
        parallel_for(n_lanes, [&](std::size_t) { run_lane(dense.codes.data(), dense.stats.size()); });
        index = std::move(dense.index);
        stats = std::move(dense.stats);
    }

    // Ids small enough for a table are looked up there by transform.
    std::vector<std::uint32_t> direct;
    if (id_range <= kDirectTableMax && id_range <= 2 * std::uint64_t{n} + kDirectTableSlack) {
        direct.assign(static_cast<std::size_t>(id_range), kUnseen);
        for (const auto& [id, code] : index) direct[id] = code;
    }

    index_ = std::move(index);
    direct_ = std::move(direct);
    stats_ = std::move(stats);
    return all;
}

std::vector<float> OTSEncoder::fit_transform(const std::vector<std::uint32_t>& categories,
                                             const std::vector<float>& targets) {
    FitEncodings encodings = fit(categories, targets);
    const float* values = encodings.average();
    return std::vector<float>(values, values + encodings.size());
}

FitEncodings::FitEncodings(std::size_t n, std::size_t n_permutations) : n_(n), n_perm_(n_permutations) {
    if (n_permutations == 0 || n > std::numeric_limits<std::size_t>::max() / 2 / sizeof(float) / n_permutations)
        throw std::bad_alloc();
    // On huge pages where offered, as the scratch arrays: the encodings are
    // written at random positions.
    const std::size_t bytes = n * n_permutations * sizeof(float);
    if (bytes >= kHugePageBytes) {
        const std::size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
        rows_.reset(static_cast<float*>(std::aligned_alloc(kHugePageBytes, rounded)));
        if (rows_) madvise(rows_.get(), rounded, MADV_HUGEPAGE);  // only advice: failure changes nothing
    } else {
        rows_.reset(static_cast<float*>(std::malloc(bytes > 0 ? bytes : 1)));
    }
    if (!rows_) throw std::bad_alloc();
}

const float* FitEncodings::average() {
    if (n_perm_ > 1 && !averaged_) {
        const float reciprocal = 1.0f / static_cast<float>(n_perm_);
        float* rows = rows_.get();
        parallel_for_blocks(n_, kElementGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                float sum = 0.0f;
                for (std::size_t p = 0; p < n_perm_; ++p) sum += rows[p * n_ + i];
                rows[i] = sum * reciprocal;
            }
        });
    }
    averaged_ = true;
    return rows_.get();
}

std::vector<std::uint32_t> OTSEncoder::transform_codes(const std::vector<std::uint32_t>& categories) const {
    std::vector<std::uint32_t> codes(categories.size());
    parallel_for_blocks(categories.size(), kElementGrain, [&](std::size_t begin, std::size_t end) {
        if (!direct_.empty() || index_.empty()) {
            // Every learned id lies inside the table.
            const std::size_t size = direct_.size();
            for (std::size_t i = begin; i < end; ++i) {
                const std::uint32_t id = categories[i];
                codes[i] = id < size ? direct_[id] : kUnseen;
            }
            return;
        }
        for (std::size_t i = begin; i < end; ++i) {
            auto it = index_.find(categories[i]);
            codes[i] = it == index_.end() ? kUnseen : it->second;
        }
    });
    return codes;
}

std::vector<float> OTSEncoder::transform(const std::vector<std::uint32_t>& categories) const {
    const std::vector<std::uint32_t> codes = transform_codes(categories);
    std::vector<float> out(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) out[i] = encoding(codes[i]);
    return out;
}

}  // namespace tarven::cpu
