// The combination loop of scoring: shared read-only context, per-worker
// scratch, a static contiguous split over one OpenMP parallel region.
#include "core/scoring/driver.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include <emmintrin.h>
#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/exception_state.hpp"

#include "core/scoring/kernels.hpp"
#include "core/scoring/team_share.hpp"
#include "core/scoring/test_hooks.hpp"

namespace tarven::scoring {
namespace {

// The OpenMP runtime's worker threads do not survive fork(): a child process
// that starts a team from the pool it inherited waits for them forever. The
// pool may have been started by any user of the one runtime in the process
// (another extension module too), not only by this module, so every child
// forked after this module loaded scores on its calling thread alone, with
// the same results, since they do not depend on the number of workers.
std::atomic<bool> g_forked_child{false};

struct ForkGuard {
    ForkGuard() {
        pthread_atfork(nullptr, nullptr, [] { g_forked_child.store(true); });
    }
};
const ForkGuard kForkGuard;

bool worker_team_usable() { return !g_forked_child.load(); }

// Combinations scored between two looks at the stop flag: about 2^15 sample
// values each, so the look costs nothing next to the work.
std::size_t stop_block(std::size_t n_samples) {
    return std::max<std::size_t>(1, (std::size_t{1} << 15) / std::max<std::size_t>(1, n_samples));
}

// Contiguous copies of the columns a call reads, one array per column: the
// centred values (x − mean) of the features that combinations of two or more
// read, and the raw values of the features scored alone. They are exactly the
// factors of the interaction products and the single features' vectors, so
// copying them once per call changes no result, and the scoring then reads
// unit-stride memory instead of one value per sample-major row.
class ColumnCopies {
public:
    // Picks the columns and allocates their arrays; filled by fill_rows.
    // When the copies would take more than their budget or cannot be
    // allocated, the raw ones are given up first, then the centred ones (the
    // scoring then reads X directly).
    void allocate(const Matrix& X, const std::vector<Combo>& combos) {
        n_ = X.n_samples;
        for (const bool with_raw : {true, false}) {
            pick(X, combos, with_raw);
            const std::size_t count = copies_.size() * n_;
            // Left uninitialised: the workers fill it, touching its pages in
            // parallel rather than zeroing them all on this thread.
            if (count <= copy_budget() && (values_ = allocate_values(count))) return;
        }
        copies_.clear();
        centred_slot_.assign(X.n_features, kNone);
        raw_slot_.assign(X.n_features, kNone);
    }

    // Rows are cut into blocks of about 64 KiB of X, shared out over the
    // team; within a block each column is gathered into its own array.
    std::size_t row_blocks(const Matrix& X) const {
        if (copies_.empty() || n_ == 0) return 0;
        return (n_ + block_rows(X) - 1) / block_rows(X);
    }

    void fill_rows(const Matrix& X, const std::vector<real_t>& means, std::size_t block) {
        const std::size_t p = X.n_features, rows = block_rows(X);
        const std::size_t begin = block * rows, end = std::min(n_, begin + rows);
        const real_t* data = X.data.data();
        for (std::size_t s = 0; s < copies_.size();) {
            const Copy copy = copies_[s];
            real_t* out = values_.get() + s * n_;
            // Four neighbouring columns of X of one kind, as they come when a
            // call reads every feature: four rows of four at a time, centred
            // (or not) and turned into four runs of four.
            if (s + 4 <= copies_.size() && copies_[s + 1] == Copy{copy.feature + 1, copy.centred} &&
                copies_[s + 2] == Copy{copy.feature + 2, copy.centred} &&
                copies_[s + 3] == Copy{copy.feature + 3, copy.centred}) {
                if (copy.centred) {
                    transpose_four<true>(data, p, copy.feature, means.data() + copy.feature, begin, end, out);
                } else {
                    transpose_four<false>(data, p, copy.feature, nullptr, begin, end, out);
                }
                s += 4;
                continue;
            }
            const std::size_t j = copy.feature;
            if (copy.centred) {
                const real_t mean = means[j];
                for (std::size_t i = begin; i < end; ++i) out[i] = data[i * p + j] - mean;
            } else {
                for (std::size_t i = begin; i < end; ++i) out[i] = data[i * p + j];
            }
            ++s;
        }
    }

    // The centred column of feature j, or null when it is not stored.
    const real_t* centred(std::size_t j) const {
        return centred_slot_[j] == kNone ? nullptr : values_.get() + centred_slot_[j] * n_;
    }
    // The raw column of feature j, or null when it is not stored.
    const real_t* raw(std::size_t j) const {
        return raw_slot_[j] == kNone ? nullptr : values_.get() + raw_slot_[j] * n_;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    struct Copy {
        std::size_t feature;
        bool centred;
        bool operator==(const Copy& other) const { return feature == other.feature && centred == other.centred; }
    };

    // The copies of this call: centred ones for the members of combinations
    // of two or more, raw ones (when asked) for the single features, each in
    // the order first read.
    void pick(const Matrix& X, const std::vector<Combo>& combos, bool with_raw) {
        copies_.clear();
        centred_slot_.assign(X.n_features, kNone);
        raw_slot_.assign(X.n_features, kNone);
        for (const Combo& combo : combos) {
            if (combo.size() == 1 && !with_raw) continue;
            std::vector<std::size_t>& slot = combo.size() == 1 ? raw_slot_ : centred_slot_;
            for (const std::size_t j : combo) {
                if (slot[j] == kNone) {
                    slot[j] = copies_.size();
                    copies_.push_back({j, combo.size() >= 2});
                }
            }
        }
    }

    // Columns j..j+3 of rows [begin, end) into four arrays n_ apart, less
    // their means when Centre.
    template <bool Centre>
    void transpose_four(const real_t* data, std::size_t p, std::size_t j, const real_t* means, std::size_t begin,
                        std::size_t end, real_t* out) const {
        const auto row = [&](std::size_t i) {
            const __m128 r = _mm_loadu_ps(data + i * p + j);
            if constexpr (Centre) return _mm_sub_ps(r, _mm_loadu_ps(means));
            return r;
        };
        std::size_t i = begin;
        for (; i + 4 <= end; i += 4) {
            __m128 r0 = row(i), r1 = row(i + 1), r2 = row(i + 2), r3 = row(i + 3);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(out + i, r0);
            _mm_storeu_ps(out + n_ + i, r1);
            _mm_storeu_ps(out + 2 * n_ + i, r2);
            _mm_storeu_ps(out + 3 * n_ + i, r3);
        }
        for (; i < end; ++i) {
            for (std::size_t m = 0; m < 4; ++m) {
                if constexpr (Centre) {
                    out[m * n_ + i] = data[i * p + j + m] - means[m];
                } else {
                    out[m * n_ + i] = data[i * p + j + m];
                }
            }
        }
    }

    // At most a quarter of the physical memory, in values: the copy is only
    // a speed-up, and an allocation the system grants but cannot back would
    // end the process when the pages are touched.
    static std::size_t copy_budget() {
        const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || page_size <= 0) return std::size_t{1} << 28;  // 1 GiB
        return static_cast<std::size_t>(pages) / 4 * static_cast<std::size_t>(page_size) / sizeof(real_t);
    }

    static std::size_t block_rows(const Matrix& X) {
        return std::max<std::size_t>(16, (std::size_t{16} << 10) / X.n_features);
    }

    struct FreeValues {
        void operator()(real_t* p) const { std::free(p); }
    };
    using Values = std::unique_ptr<real_t[], FreeValues>;

    // Copies of several MiB are placed on huge pages where the system offers
    // them, so that their first touch takes a few page faults, not one per
    // 4 KiB. Null when the memory cannot be had.
    static Values allocate_values(std::size_t count) {
        constexpr std::size_t huge_page = std::size_t{2} << 20;
        std::size_t bytes = std::max<std::size_t>(1, count) * sizeof(real_t);
        if (bytes < 4 * huge_page) return Values(static_cast<real_t*>(std::malloc(bytes)));
        bytes = (bytes + huge_page - 1) / huge_page * huge_page;
        Values values(static_cast<real_t*>(std::aligned_alloc(huge_page, bytes)));
        if (values) madvise(values.get(), bytes, MADV_HUGEPAGE);  // only a hint; failure changes nothing
        return values;
    }

    std::size_t n_ = 0;
    std::vector<std::size_t> centred_slot_, raw_slot_;  // per feature: its array, or kNone
    std::vector<Copy> copies_;                          // per array: what it holds
    Values values_;
};

// Read-only during the loop; only the result rows are written, each by the
// worker that owns it.
struct ScoringContext {
    const Matrix& X;
    const std::vector<Combo>& combos;
    const std::vector<MetricId>& ids;
    std::vector<real_t> means;
    TargetStats target;
    DispatchTarget dispatch = DispatchTarget::Default;
    int mi_bins = 0;
    bool pearson_or_r2 = false;
    bool spearman = false;
    bool mutual_info = false;
    ColumnCopies columns;
};

// Pearson and R² alone, products read from the centred copies: the
// combinations of a window are summed together over blocks of rows that stay
// in the core's cache, each carrying its lane accumulators from one block to
// the next. A window holds combinations of one chunk up to these bounds: the
// block of every feature the window reads plus the target's fits in about
// 192 KiB, the accumulators in 96 KiB, and a window's work stays near 2^27
// products·rows, so that a stop is still seen promptly.
constexpr std::size_t kWindowBlockRows = 1024;
constexpr std::size_t kWindowMaxFeatures = 47;

std::size_t window_max_combos(std::size_t n_samples) {
    return std::clamp<std::size_t>((std::size_t{1} << 27) / std::max<std::size_t>(1, n_samples), 16, 512);
}

// Consecutive combinations of one arity within a window: the lane step takes
// them in one call.
struct WindowRun {
    std::size_t first = 0;  // position in the window
    std::size_t count = 0;
    std::size_t arity = 0;
};

// Reused from one combination to the next within a worker.
struct WorkerScratch {
    std::vector<real_t> v;
    std::vector<const real_t*> factors;
    SortedValues sorted;
    std::vector<real_t> ranks;
    // The Spearman sums of the last ranked combination, taken by the next
    // sort's pass over the samples (or on their own at the end), and the
    // row they score.
    PendingRankSums rank_sums;
    real_t* pending_row = nullptr;
    MutualInfoScratch mutual_info;
    // The window: each combination's factors back to back, its lanes, the
    // runs of one arity, and the features read so far (by a mark per feature).
    std::vector<MomentLanes> lanes;
    std::vector<WindowRun> runs;
    std::vector<std::size_t> window_features;
    std::vector<unsigned char> feature_seen;
    std::vector<std::size_t> pending, window;  // combinations to window; the one being formed
};

MomentSums product_moment_sums(DispatchTarget target, const real_t* const* factors, std::size_t k, const real_t* w,
                               std::size_t n) {
    switch (target) {
        case DispatchTarget::AVX512: return product_moment_sums_avx512(factors, k, w, n);
        case DispatchTarget::AVX2: return product_moment_sums_avx2(factors, k, w, n);
        case DispatchTarget::SSE42: return product_moment_sums_sse42(factors, k, w, n);
        case DispatchTarget::Default: break;
    }
    return product_moment_sums_scalar(factors, k, w, n);
}

// The array combination `combo` reads for its m-th factor: the raw copy of a
// single feature, the centred copy of a member of two or more; null when the
// call holds no such copy (or the combination is empty).
const real_t* factor_column(const ScoringContext& ctx, const Combo& combo, std::size_t m) {
    if (combo.empty()) return nullptr;
    return combo.size() == 1 ? ctx.columns.raw(combo[0]) : ctx.columns.centred(combo[m]);
}

// v = f[0] × f[1] × … × f[k−1], each product rounded, left to right.
void multiply_factors(const std::vector<const real_t*>& f, std::size_t n, real_t* v) {
    if (f.size() == 2) {
        const real_t *a = f[0], *b = f[1];
        for (std::size_t i = 0; i < n; ++i) v[i] = a[i] * b[i];
        return;
    }
    std::copy(f[0], f[0] + n, v);
    for (std::size_t m = 1; m < f.size(); ++m) {
        const real_t* b = f[m];
        for (std::size_t i = 0; i < n; ++i) v[i] = v[i] * b[i];
    }
}

// Scores the combination whose Spearman sums are pending, once they are taken.
void finish_spearman(const ScoringContext& ctx, WorkerScratch& scratch) {
    const real_t score = spearman_from_sums(scratch.rank_sums, ctx.X.n_samples, ctx.target);
    for (std::size_t m = 0; m < ctx.ids.size(); ++m) {
        if (ctx.ids[m] == MetricId::Spearman) scratch.pending_row[m] = score;
    }
    scratch.pending_row = nullptr;
}

// Takes the pending Spearman sums on their own, when no sort follows.
void flush_spearman(const ScoringContext& ctx, WorkerScratch& scratch) {
    if (scratch.pending_row == nullptr) return;
    rank_sums(scratch.rank_sums, ctx.X.n_samples);
    finish_spearman(ctx, scratch);
}

void score_one(const ScoringContext& ctx, std::size_t c, WorkerScratch& scratch, real_t* row) {
    const std::size_t n = ctx.X.n_samples;
    const Combo& combo = ctx.combos[c];
    std::vector<const real_t*>& factors = scratch.factors;
    factors.clear();
    if (const real_t* first = factor_column(ctx, combo, 0)) {
        factors.push_back(first);
        for (std::size_t m = 1; m < combo.size(); ++m) factors.push_back(factor_column(ctx, combo, m));
    }
    // A product of centred copies (or a single feature's raw copy) is read
    // from them by the moment sums and the sort alike; any other interaction
    // vector is stored first.
    if (factors.empty()) {
        build_interaction(ctx.X, ctx.means, combo, scratch.v);
        factors.assign(1, scratch.v.data());
    }
    MomentSums sums;
    if (ctx.pearson_or_r2) {
        sums = product_moment_sums(ctx.dispatch, factors.data(), factors.size(), ctx.target.centered_target.data(), n);
    }
    // One sort serves both the ranks and the bins. It also takes the Spearman
    // sums of the combination before, whose ranks are still in scratch.
    if (ctx.spearman || ctx.mutual_info) {
        if (n < SortedValues::kPackedLimit) {
            const bool pending = scratch.pending_row != nullptr;
            scratch.sorted.sort_product(factors.data(), factors.size(), n, pending ? &scratch.rank_sums : nullptr);
            if (pending) finish_spearman(ctx, scratch);
        } else {
            flush_spearman(ctx, scratch);
            if (factors.size() > 1) {
                scratch.v.resize(n);
                multiply_factors(factors, n, scratch.v.data());
                factors.assign(1, scratch.v.data());
            }
            scratch.sorted.sort(factors[0], n);
        }
    }
    bool ranked = false;
    for (std::size_t m = 0; m < ctx.ids.size(); ++m) {
        real_t score = 0.0f;
        switch (ctx.ids[m]) {
            case MetricId::Pearson: score = pearson_score(sums, n, ctx.target.target_spread); break;
            case MetricId::Spearman:
                // Scored when its sums are taken; the ranks wait in scratch.
                if (!ranked) {
                    average_ranks(scratch.sorted, scratch.ranks);
                    scratch.rank_sums.ranks = scratch.ranks.data();
                    scratch.rank_sums.target = ctx.target.centered_target_ranks.data();
                    scratch.pending_row = row;
                    ranked = true;
                }
                break;
            case MetricId::MutualInfo:
                score = mutual_info_score(scratch.sorted, ctx.mi_bins, ctx.target, scratch.mutual_info);
                break;
            case MetricId::R2: score = r2_score(sums, n, ctx.target.target_spread); break;
        }
        row[m] = score;
    }
}

// Whether combination c goes into a window: its columns' copies are stored,
// and no metric needs the product stored.
bool windowed(const ScoringContext& ctx, std::size_t c) {
    const Combo& combo = ctx.combos[c];
    return ctx.pearson_or_r2 && !ctx.spearman && !ctx.mutual_info && !combo.empty() &&
           factor_column(ctx, combo, 0) != nullptr;
}

// Scores the window (combination indices, all windowed) into their rows: the
// lane step over each block of rows for every run, then per combination the
// finish and the metrics.
void score_window(const ScoringContext& ctx, const std::vector<std::size_t>& window, WorkerScratch& scratch,
                  real_t* rows) {
    const std::size_t n = ctx.X.n_samples, n_ids = ctx.ids.size();
    std::vector<const real_t*>& factors = scratch.factors;
    factors.clear();
    scratch.runs.clear();
    for (std::size_t position = 0; position < window.size(); ++position) {
        const Combo& combo = ctx.combos[window[position]];
        if (scratch.runs.empty() || scratch.runs.back().arity != combo.size()) {
            scratch.runs.push_back({position, 0, combo.size()});
        }
        ++scratch.runs.back().count;
        for (std::size_t m = 0; m < combo.size(); ++m) factors.push_back(factor_column(ctx, combo, m));
    }
    scratch.lanes.assign(window.size(), MomentLanes{});
    const real_t* w = ctx.target.centered_target.data();
    const std::size_t held = rows_in_lanes(ctx.dispatch, n);
    for (std::size_t begin = 0; begin < held; begin += kWindowBlockRows) {
        const std::size_t end = std::min(held, begin + kWindowBlockRows);
        const real_t* const* f = factors.data();
        for (const WindowRun& run : scratch.runs) {
            product_lanes(ctx.dispatch, f, run.arity, run.count, w, begin, end, scratch.lanes.data() + run.first);
            f += run.count * run.arity;
        }
    }
    const real_t* const* f = factors.data();
    for (std::size_t position = 0; position < window.size(); ++position) {
        const std::size_t c = window[position], k = ctx.combos[c].size();
        const MomentSums sums = finish_lanes(ctx.dispatch, scratch.lanes[position], f, k, w, n);
        f += k;
        real_t* row = rows + c * n_ids;
        for (std::size_t m = 0; m < n_ids; ++m) {
            row[m] = ctx.ids[m] == MetricId::Pearson ? pearson_score(sums, n, ctx.target.target_spread)
                                                     : r2_score(sums, n, ctx.target.target_spread);
        }
    }
}

// Scores combination c alone when it is not windowed; otherwise the chunk of
// windowed combinations that starts with it (up to two windows' worth, ending
// at `end` or at the next one that is not windowed), gathered into windows
// greedily: each window takes, in order, every combination of the chunk not
// yet scored whose features still fit its bound, so pairs of a block of
// features share their columns' rows in cache whatever their order. Returns
// the combination after the last one scored.
std::size_t score_next(const ScoringContext& ctx, std::size_t c, std::size_t end, WorkerScratch& scratch,
                       real_t* rows) {
    if (!windowed(ctx, c)) {
        score_one(ctx, c, scratch, rows + c * ctx.ids.size());
        return c + 1;
    }
    const std::size_t max_combos = window_max_combos(ctx.X.n_samples);
    const std::size_t bound = std::min(end, c + 2 * max_combos);
    std::vector<std::size_t>& pending = scratch.pending;
    pending.clear();
    std::size_t last = c;
    for (; last < bound && windowed(ctx, last); ++last) pending.push_back(last);
    scratch.feature_seen.resize(ctx.X.n_features, 0);
    std::vector<std::size_t>& window = scratch.window;
    while (!pending.empty()) {
        window.clear();
        scratch.window_features.clear();
        std::size_t kept = 0;
        for (const std::size_t i : pending) {
            std::size_t added = 0;
            for (const std::size_t j : ctx.combos[i]) added += scratch.feature_seen[j] == 0;
            const bool fits = window.empty() || (window.size() < max_combos &&
                                                 scratch.window_features.size() + added <= kWindowMaxFeatures);
            if (!fits) {
                pending[kept++] = i;
                continue;
            }
            window.push_back(i);
            for (const std::size_t j : ctx.combos[i]) {
                if (scratch.feature_seen[j] == 0) {
                    scratch.feature_seen[j] = 1;
                    scratch.window_features.push_back(j);
                }
            }
        }
        pending.resize(kept);
        for (const std::size_t j : scratch.window_features) scratch.feature_seen[j] = 0;
        score_window(ctx, window, scratch, rows);
    }
    return last;
}

// The distinct features that combinations of two or more read, in
// increasing order: only their means are needed, since a single feature is
// scored as it is.
std::vector<std::size_t> centred_features(const Matrix& X, const std::vector<Combo>& combos) {
    std::vector<char> read(X.n_features, 0);
    for (const Combo& combo : combos) {
        if (combo.size() < 2) continue;
        for (const std::size_t j : combo) read[j] = 1;
    }
    std::vector<std::size_t> columns;
    for (std::size_t j = 0; j < X.n_features; ++j)
        if (read[j]) columns.push_back(j);
    return columns;
}

}  // namespace

void build_interaction(const Matrix& X, const std::vector<real_t>& means, const Combo& combo, std::vector<real_t>& v) {
    const std::size_t n = X.n_samples, p = X.n_features;
    const real_t* data = X.data.data();
    v.resize(n);
    if (combo.size() == 1) {
        const std::size_t j = combo[0];
        for (std::size_t i = 0; i < n; ++i) v[i] = data[i * p + j];
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        real_t acc = 1.0f;
        for (const std::size_t j : combo) acc = acc * (data[i * p + j] - means[j]);
        v[i] = acc;
    }
}

std::optional<std::vector<real_t>> score_combos(const Matrix& X, const real_t* y, const std::vector<Combo>& combos,
                                                const std::vector<MetricId>& ids, int mi_bins, DispatchTarget dispatch,
                                                StopCheck stop_check) {
    const std::size_t n_combos = combos.size(), n_ids = ids.size();
    std::vector<real_t> rows(n_combos * n_ids, 0.0f);

    ScoringContext ctx{X, combos, ids, {}, {}, dispatch, mi_bins};
    for (const MetricId id : ids) {
        ctx.pearson_or_r2 |= id == MetricId::Pearson || id == MetricId::R2;
        ctx.spearman |= id == MetricId::Spearman;
        ctx.mutual_info |= id == MetricId::MutualInfo;
    }
    ctx.means = selected_column_means(X, centred_features(X, combos));
    fill_target_stats(y, X.n_samples, ctx.pearson_or_r2, ctx.spearman, ctx.mutual_info, mi_bins, ctx.target);
    if (n_combos == 0 || n_ids == 0) return rows;

    ctx.columns.allocate(X, combos);
    const std::size_t row_blocks = ctx.columns.row_blocks(X);

    // No exception may leave the region: a worker that throws stops, the
    // first exception thrown is kept (later ones are dropped) and the others
    // stop at their next block boundary; it is rethrown once the team is done.
    std::exception_ptr worker_error;
    std::atomic_flag error_kept = ATOMIC_FLAG_INIT;
    // Set when the stop check says so (read by every worker at each block
    // boundary); `finished` counts the workers done with their share.
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> finished{0};
    const std::size_t block = stop_block(X.n_samples);
    const auto started = std::chrono::steady_clock::now();
    // Called by the calling thread (worker 0) only.
    const auto look_for_stop = [&] {
        if (stop_check.should_stop != nullptr && stop_check.should_stop(stop_check.context)) {
            stopped.store(true, std::memory_order_relaxed);
        }
        return stopped.load(std::memory_order_relaxed);
    };
    // Concurrent calls from other Python threads share the cores rather
    // than each starting a full team.
    const TeamShare share;
#pragma omp parallel if (worker_team_usable()) num_threads(share.threads())
    {
        prepare_exception_state();
#pragma omp for schedule(static)
        for (std::size_t b = 0; b < row_blocks; ++b) ctx.columns.fill_rows(X, ctx.means, b);
        // The implicit barrier above: every centred column is complete.
        const std::size_t workers = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t q = n_combos / workers, r = n_combos % workers;
        const std::size_t begin = t < r ? t * (q + 1) : t * q + r;
        const std::size_t end = begin + (t < r ? q + 1 : q);
        try {
            test_hooks::worker_started(t, workers);
            WorkerScratch scratch;
            for (std::size_t c = begin, look = begin; c < end;) {
                if (c >= look) {
                    if (t == 0 ? look_for_stop() : stopped.load(std::memory_order_relaxed)) break;
                    look = c + block;
                }
                c = score_next(ctx, c, end, scratch, rows.data());
            }
            flush_spearman(ctx, scratch);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread being ended is never swallowed
        } catch (...) {
            if (!error_kept.test_and_set()) worker_error = std::current_exception();
            stopped.store(true, std::memory_order_relaxed);
        }
        finished.fetch_add(1);
        // A long call whose calling thread is done first keeps looking while
        // the others work, so a stop is still seen promptly. Short calls go
        // straight to the closing barrier.
        if (t == 0 && stop_check.should_stop != nullptr) {
            using namespace std::chrono_literals;
            while (finished.load() < workers && std::chrono::steady_clock::now() - started > 20ms && !look_for_stop()) {
                std::this_thread::sleep_for(1ms);
            }
        }
    }
    if (worker_error) std::rethrow_exception(worker_error);
    if (stopped.load()) return std::nullopt;
    return rows;
}

std::vector<std::vector<real_t>> interaction_vectors(const Matrix& X, const std::vector<Combo>& combos) {
    const std::vector<real_t> means = column_means(X);
    std::vector<std::vector<real_t>> vectors(combos.size());
    for (std::size_t c = 0; c < combos.size(); ++c) build_interaction(X, means, combos[c], vectors[c]);
    return vectors;
}

}  // namespace tarven::scoring
