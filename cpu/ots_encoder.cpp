#include "cpu/ots_encoder.hpp"

#include "cpu/worker_pool.hpp"

#include <emmintrin.h>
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

// Steps between requesting a swap partner's cache line and using it; the
// shuffle's partners are known that early.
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
// outputs. The test `low <= (r << shift) - 1` is written as
// `low >> shift < r` (the same for integers, one operation fewer). About one
// draw in four is rejected, at random; a loop that branched on the test would
// mispredict often, so each draw is written unconditionally and kept (slot
// and bound advanced) only when accepted.
inline void draw_partners32(Xoshiro256pp& rng, std::uint32_t r, std::size_t count, std::uint32_t* partner) noexcept {
    const unsigned shift = static_cast<unsigned>(__builtin_clz(r));
    std::uint64_t bound = r;
    std::uint32_t* slot = partner;
    std::uint32_t* const end = partner + count;
    while (slot < end) {
        const std::uint64_t m = static_cast<std::uint64_t>(rng.next_u32()) * bound;
        const bool accepted = (static_cast<std::uint32_t>(m) >> shift) < bound;
        *slot = static_cast<std::uint32_t>(m >> 32);
        slot += accepted;
        bound -= accepted;
    }
}

// The generators of two orders, one per 64-bit lane of an SSE2 register (part
// of every x86-64 processor). One draw is a chain of dependent steps
// (multiply, test, next bound) that leaves most of the core idle; drawing for
// two orders in one loop runs the two chains side by side, and the
// generators' shifts and exclusive-ors run on the vector units.
class GeneratorPair {
public:
    GeneratorPair(std::uint64_t seed_a, std::uint64_t seed_b) noexcept {
        const Xoshiro256pp a(seed_a), b(seed_b);
        for (int k = 0; k < 4; ++k) {
            words_[k][0] = a.state()[k];
            words_[k][1] = b.state()[k];
        }
    }

    // The partners of `count` steps from bound r down, for both orders (the
    // same steps: the orders have the same length).
    void draw_partners(std::uint32_t r, std::size_t count, std::uint32_t* partner_a,
                       std::uint32_t* partner_b) noexcept {
        const unsigned shift = static_cast<unsigned>(__builtin_clz(r));
        __m128i s0 = load(0), s1 = load(1), s2 = load(2), s3 = load(3);
        std::uint64_t bound_a = r, bound_b = r;
        std::uint32_t* slot_a = partner_a;
        std::uint32_t* slot_b = partner_b;
        std::uint32_t* const end_a = partner_a + count;
        std::uint32_t* const end_b = partner_b + count;
        while (slot_a < end_a && slot_b < end_b) {
            // Xoshiro256++ in both lanes, as Xoshiro256pp::next_u64.
            const __m128i result = _mm_add_epi64(rotl(_mm_add_epi64(s0, s3), 23), s0);
            const __m128i t = _mm_slli_epi64(s1, 17);
            s2 = _mm_xor_si128(s2, s0);
            s3 = _mm_xor_si128(s3, s1);
            s1 = _mm_xor_si128(s1, s2);
            s0 = _mm_xor_si128(s0, s3);
            s2 = _mm_xor_si128(s2, t);
            s3 = rotl(s3, 45);
            // The upper 32 bits of both outputs in one word: lane a's low, lane b's high.
            const auto upper = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_shuffle_epi32(result, 0x0D)));
            const std::uint64_t m_a = (upper & 0xFFFFFFFFu) * bound_a;
            const std::uint64_t m_b = (upper >> 32) * bound_b;
            const bool accepted_a = (static_cast<std::uint32_t>(m_a) >> shift) < bound_a;
            const bool accepted_b = (static_cast<std::uint32_t>(m_b) >> shift) < bound_b;
            *slot_a = static_cast<std::uint32_t>(m_a >> 32);
            *slot_b = static_cast<std::uint32_t>(m_b >> 32);
            slot_a += accepted_a;
            slot_b += accepted_b;
            bound_a -= accepted_a;
            bound_b -= accepted_b;
        }
        store(0, s0);
        store(1, s1);
        store(2, s2);
        store(3, s3);
        // One order has its partners; the other finishes alone.
        const int lane = slot_a < end_a ? 0 : 1;
        std::uint32_t* const partner = lane == 0 ? partner_a : partner_b;
        const std::size_t done = static_cast<std::size_t>((lane == 0 ? slot_a : slot_b) - partner);
        if (done == count) return;
        std::uint64_t state[4];
        for (int k = 0; k < 4; ++k) state[k] = words_[k][lane];
        Xoshiro256pp rng(state);
        tarven::cpu::draw_partners32(rng, r - static_cast<std::uint32_t>(done), count - done, partner + done);
        for (int k = 0; k < 4; ++k) words_[k][lane] = rng.state()[k];
    }

private:
    static __m128i rotl(__m128i x, int k) noexcept {
        return _mm_or_si128(_mm_slli_epi64(x, k), _mm_srli_epi64(x, 64 - k));
    }
    __m128i load(int k) const noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(words_[k])); }
    void store(int k, __m128i v) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(words_[k]), v); }

    std::uint64_t words_[4][2];  // state word k of lane 0 (order a) and lane 1 (order b)
};

template <class T>
inline void prefetch_read(const T* p) noexcept {
    __builtin_prefetch(p, 0, 3);
    // An element whose size does not divide the line may straddle two.
    if constexpr (64 % sizeof(T) != 0) __builtin_prefetch(reinterpret_cast<const char*>(p + 1) - 1, 0, 3);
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

// How a sample travels through the shuffle: a key holding its position and
// its dense category. Its target waits in the order's output row, at its
// position, until its encoding replaces it: the encoding pass reads the
// shuffled keys in order, and the one cache line it touches at random per
// sample holds both the target it reads and the encoding it writes. The
// packed form puts position and category into one 32-bit word when their
// bits fit, which keeps the shuffled array small.
struct PackedLayout {
    using Key = std::uint32_t;  // position << shift | code
    using Position = std::uint32_t;
    unsigned shift;
    Key make(std::size_t k, std::uint32_t code) const noexcept { return static_cast<std::uint32_t>(k) << shift | code; }
    Position position(Key key) const noexcept { return key >> shift; }
    std::uint32_t code(Key key) const noexcept { return key & ((std::uint32_t{1} << shift) - 1u); }
};

template <class P>
struct WideLayout {
    struct Key {
        P position;
        std::uint32_t code;
    };
    using Position = P;
    Key make(std::size_t k, std::uint32_t code) const noexcept { return Key{static_cast<P>(k), code}; }
    Position position(const Key& key) const noexcept { return key.position; }
    std::uint32_t code(const Key& key) const noexcept { return key.code; }
};

// The swaps of the Fisher-Yates steps from position i down, with the
// partners drawn: each partner's cache line is requested kLookahead steps
// before its swap.
template <class T>
inline void swap_partners(T* items, std::size_t i, const std::uint32_t* partner, std::size_t count) noexcept {
    for (std::size_t t = 0; t < count && t < kLookahead; ++t) prefetch_read(items + partner[t]);
    for (std::size_t t = 0; t < count; ++t, --i) {
        if (t + kLookahead < count) prefetch_read(items + partner[t + kLookahead]);
        std::swap(items[i], items[partner[t]]);
    }
}

// The length of the block of Fisher-Yates steps from position i down: at
// most `block`, and all of its bounds i+1, i, ... of the same bit width.
inline std::size_t steps_of_same_width(std::size_t i, std::size_t block) noexcept {
    const auto r = static_cast<std::uint32_t>(i + 1);
    const std::uint32_t lowest_same_width = std::uint32_t{1} << (31 - __builtin_clz(r));
    return std::min<std::size_t>({block, r - lowest_same_width + 1, i});
}

constexpr std::size_t kDrawBlock = 1024;

// Fisher-Yates over items[0..n) from the identity order, exactly the swaps
// of random_order. The draws do not depend on the data, so the partners of
// a block of steps are drawn first and then swapped with their lines
// requested ahead.
template <class Position, class T>
void shuffle_ahead(T* items, std::size_t n, std::uint64_t seed) {
    if (n < 2) return;
    Xoshiro256pp rng(seed);
    if constexpr (sizeof(Position) > 4) {
        // More samples than 32-bit bounds: the plain loop.
        for (std::size_t i = n - 1; i >= 1; --i) std::swap(items[i], items[bounded_index(rng, i + 1)]);
    } else {
        std::uint32_t partner[kDrawBlock];
        for (std::size_t i = n - 1; i >= 1;) {
            const std::size_t count = steps_of_same_width(i, kDrawBlock);
            draw_partners32(rng, static_cast<std::uint32_t>(i + 1), count, partner);
            swap_partners(items, i, partner, count);
            i -= count;
        }
    }
}

// Two orders of the same n samples shuffled together: each is exactly
// shuffle_ahead's, with the draws of both made in one loop.
template <class Position, class T>
void shuffle_ahead_pair(T* items_a, std::uint64_t seed_a, T* items_b, std::uint64_t seed_b, std::size_t n) {
    if constexpr (sizeof(Position) > 4) {
        shuffle_ahead<Position>(items_a, n, seed_a);
        shuffle_ahead<Position>(items_b, n, seed_b);
    } else {
        if (n < 2) return;
        GeneratorPair rng(seed_a, seed_b);
        std::uint32_t partner_a[kDrawBlock];
        std::uint32_t partner_b[kDrawBlock];
        for (std::size_t i = n - 1; i >= 1;) {
            const std::size_t count = steps_of_same_width(i, kDrawBlock);
            rng.draw_partners(static_cast<std::uint32_t>(i + 1), count, partner_a, partner_b);
            swap_partners(items_a, i, partner_a, count);
            swap_partners(items_b, i, partner_b, count);
            i -= count;
        }
    }
}

// One random order to encode: its seed and where its n encodings go.
struct OrderJob {
    std::uint64_t seed;
    float* out;
};

// The orders a lane takes at once: one, or two shuffled together.
struct OrderJobs {
    OrderJob order[2];
    std::size_t count = 0;
};

struct Running {
    float sum;
    std::uint32_t count;
};

// Visits between requesting an output slot's cache line and using it. The
// encoding pass reads the slot (the sample's target) before it writes it,
// and a visit costs little besides: it looks further ahead than the swaps.
constexpr std::size_t kEncodeLookahead = 64;

// The encoding pass over one shuffled order. `row` holds every sample's
// target at its position and receives its encoding there. Each visit takes
// the statistics of the samples visited before it: the sum plus pw over the
// count plus the weight, each operation rounded on its own.
template <class Layout>
void encode_order(const Layout& layout, const typename Layout::Key* keys, float* row, std::size_t n, Running* running,
                  float pw, float prior_weight) {
    for (std::size_t q = 0; q < n; ++q) {
        if (q + kEncodeLookahead < n) __builtin_prefetch(row + layout.position(keys[q + kEncodeLookahead]), 1, 3);
        float* const slot = row + layout.position(keys[q]);
        Running& r = running[layout.code(keys[q])];
        const float target = *slot;
        *slot = (r.sum + pw) / (static_cast<float>(r.count) + prior_weight);
        r.sum += target;
        r.count += 1;
    }
}

// The starting point of the orders of a job: the identity order of keys, and
// every sample's target at its position in the order's output row (one pass
// over the inputs for all orders of the job).
template <std::size_t kOrders, class Layout>
void fill_orders(const Layout& layout, const std::uint32_t* codes, const float* targets, std::size_t n,
                 typename Layout::Key* const* keys, const OrderJobs& jobs) {
    for (std::size_t k = 0; k < n; ++k) {
        const typename Layout::Key key = layout.make(k, codes[k]);
        const float target = targets[k];
        for (std::size_t o = 0; o < kOrders; ++o) {
            keys[o][k] = key;
            jobs.order[o].out[k] = target;
        }
    }
}

// Encodes every order that next_job hands out (until it returns false),
// reusing the scratch arrays of the lane: each order's encodings by sample
// position. `pairs`: whether next_job may hand out two orders at once.
template <class Layout, class NextJob>
void encode_orders(const Layout& layout, const std::uint32_t* codes, const float* targets, std::size_t n,
                   std::size_t n_distinct, float prior, float prior_weight, bool pairs, NextJob& next_job) {
    using Key = typename Layout::Key;
    using Position = typename Layout::Position;
    OrderJobs jobs;
    if (!next_job(jobs)) return;  // scratch only for a lane that has work
    ScratchArray<Key> storage(pairs ? 2 * n : n);
    Key* const keys[2] = {storage.data(), pairs ? storage.data() + n : nullptr};
    std::vector<Running> running(n_distinct);
    const float pw = prior * prior_weight;
    do {
        if (jobs.count == 2) {
            fill_orders<2>(layout, codes, targets, n, keys, jobs);
            shuffle_ahead_pair<Position>(keys[0], jobs.order[0].seed, keys[1], jobs.order[1].seed, n);
        } else {
            fill_orders<1>(layout, codes, targets, n, keys, jobs);
            shuffle_ahead<Position>(keys[0], n, jobs.order[0].seed);
        }
        for (std::size_t o = 0; o < jobs.count; ++o) {
            std::fill(running.begin(), running.end(), Running{0.0f, 0});
            encode_order(layout, keys[o], jobs.order[o].out, n, running.data(), pw, prior_weight);
        }
    } while (next_job(jobs));
}

inline unsigned bits_for(std::uint64_t max_value) noexcept {
    return max_value == 0 ? 0u : 64u - static_cast<unsigned>(__builtin_clzll(max_value));
}

// Codes are dense indices below n_distinct.
template <class NextJob>
void encode_dense(const std::uint32_t* codes, const float* targets, std::size_t n, std::size_t n_distinct, float prior,
                  float prior_weight, bool pairs, NextJob&& next_job) {
    if (n == 0) return;
    const unsigned code_bits = bits_for(n_distinct > 0 ? n_distinct - 1 : 0);
    if (code_bits < 32 && bits_for(n - 1) + code_bits <= 32) {
        encode_orders(PackedLayout{code_bits}, codes, targets, n, n_distinct, prior, prior_weight, pairs, next_job);
    } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
        // Every bound of the shuffle fits the 32-bit branch of bounded_index.
        encode_orders(WideLayout<std::uint32_t>{}, codes, targets, n, n_distinct, prior, prior_weight, pairs, next_job);
    } else {
        encode_orders(WideLayout<std::uint64_t>{}, codes, targets, n, n_distinct, prior, prior_weight, pairs, next_job);
    }
}

// A job source that hands out one order.
struct SingleJob {
    OrderJob job;
    bool given = false;
    bool operator()(OrderJobs& next) {
        if (given) return false;
        next.order[0] = job;
        next.count = 1;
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
    encode_dense(dense.codes.data(), targets.data(), categories.size(), dense.stats.size(), prior, prior_weight, false,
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
    // scratch arrays, taking the next unclaimed job when it is done; every
    // permutation is computed on its own, whichever lane takes it. While
    // there are more permutations than lanes, jobs of two permutations
    // (shuffled together) come first, then jobs of one.
    const std::uint64_t workers = worker_count();
    const std::uint64_t n_pairs = n_perm > workers ? std::min(n_perm / 2, n_perm - workers) : 0;
    const std::uint64_t n_jobs = n_perm - n_pairs;
    const std::size_t n_lanes = static_cast<std::size_t>(std::min(n_jobs, workers));
    std::atomic<std::uint64_t> next_job{0};
    auto run_lane = [&](const std::uint32_t* codes, std::size_t n_codes) {
        encode_dense(codes, targets.data(), n, n_codes, prior_, prior_weight_, n_pairs > 0, [&](OrderJobs& jobs) {
            // A lane stops taking permutations once the call is interrupted.
            if (stop_requested()) return false;
            const std::uint64_t j = next_job.fetch_add(1, std::memory_order_relaxed);
            if (j >= n_jobs) return false;
            auto order = [&](std::uint64_t p) {
                return OrderJob{seed_ + p * kGoldenGamma, all.row(static_cast<std::size_t>(p))};
            };
            if (j < n_pairs) {
                jobs.order[0] = order(2 * j);
                jobs.order[1] = order(2 * j + 1);
                jobs.count = 2;
            } else {
                jobs.order[0] = order(n_pairs + j);  // after the 2 * n_pairs paired ones
                jobs.count = 1;
            }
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
        // permutations (a single one) or beside their averaging.
        std::vector<CategoryStats> by_id(static_cast<std::size_t>(id_range));
        auto gather_stats = [&] {
            for (std::size_t k = 0; k < n; ++k) count_sample(by_id, categories[k], targets[k]);
        };
        if (n_perm == 1) {
            parallel_for(n_lanes + 1, [&](std::size_t task) {
                if (task == 0) {
                    gather_stats();
                } else {
                    run_lane(categories.data(), static_cast<std::size_t>(id_range));
                }
            });
        } else {
            // Beside the averaging instead, whose short tasks even out the
            // lanes' loads; the permutations' jobs are of equal length.
            parallel_for(n_lanes,
                         [&](std::size_t) { run_lane(categories.data(), static_cast<std::size_t>(id_range)); });
            all.average(gather_stats);
        }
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

const float* FitEncodings::average(const std::function<void()>& beside) {
    const std::size_t extra = beside ? 1 : 0;
    if (n_perm_ > 1 && !averaged_) {
        const float reciprocal = 1.0f / static_cast<float>(n_perm_);
        float* rows = rows_.get();
        const std::size_t n_blocks = n_ / kElementGrain + (n_ % kElementGrain != 0);
        parallel_for(n_blocks + extra, [&](std::size_t task) {
            if (task < extra) {
                beside();
                return;
            }
            // One block of samples, summed row by row into the first (each
            // sample's sum still in permutation order from 0.0): loops over
            // the samples that run as vector operations.
            const std::size_t begin = (task - extra) * kElementGrain;
            const std::size_t len = std::min(n_ - begin, kElementGrain);
            float* sum = rows + begin;
            for (std::size_t i = 0; i < len; ++i) sum[i] = 0.0f + sum[i];
            for (std::size_t p = 1; p < n_perm_; ++p) {
                const float* row = rows + p * n_ + begin;
                for (std::size_t i = 0; i < len; ++i) sum[i] += row[i];
            }
            for (std::size_t i = 0; i < len; ++i) sum[i] *= reciprocal;
        });
    } else if (extra) {
        beside();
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
