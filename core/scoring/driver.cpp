// The combination loop of scoring: shared read-only context, per-worker
// scratch, a static contiguous split over one OpenMP parallel region.
#include "core/scoring/driver.hpp"

#include <cstdint>
#include <new>

#include <omp.h>
#include <unistd.h>

#include "core/scoring/kernels.hpp"

namespace tarven::scoring {
namespace {

// The OpenMP runtime's worker threads do not survive fork(): a child process
// that starts a team from the pool it inherited waits for them forever. A
// forked child therefore scores on its calling thread alone, with the same
// results, since they do not depend on the number of workers.
const pid_t loading_process = getpid();

bool worker_team_usable() { return getpid() == loading_process; }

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
};

// Reused from one combination to the next within a worker.
struct WorkerScratch {
    std::vector<std::uint64_t> rank_order;
    std::vector<real_t> ranks;
    MutualInfoScratch mutual_info;
};

void score_one(const ScoringContext& ctx, std::size_t c, WorkerScratch& scratch, real_t* row) {
    const std::size_t n = ctx.X.n_samples;
    std::vector<real_t> v;
    build_interaction(ctx.X, ctx.means, ctx.combos[c], v);
    MomentSums sums;
    if (ctx.pearson_or_r2) sums = moment_sums(ctx.dispatch, v.data(), ctx.target.centered_target.data(), n);
    for (std::size_t m = 0; m < ctx.ids.size(); ++m) {
        real_t score = 0.0f;
        switch (ctx.ids[m]) {
            case MetricId::Pearson:
                score = pearson_score(sums, n, ctx.target.target_spread);
                break;
            case MetricId::Spearman:
                score = spearman_score(v.data(), n, ctx.target, scratch.rank_order, scratch.ranks);
                break;
            case MetricId::MutualInfo:
                score = mutual_info_score(v.data(), n, ctx.mi_bins, ctx.target, scratch.mutual_info);
                break;
            case MetricId::R2:
                score = r2_score(sums, n, ctx.target.target_spread);
                break;
        }
        row[m] = score;
    }
}

}  // namespace

void build_interaction(const Matrix& X, const std::vector<real_t>& means, const Combo& combo,
                       std::vector<real_t>& v) {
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

std::vector<real_t> score_combos(const Matrix& X, const real_t* y, const std::vector<Combo>& combos,
                                 const std::vector<MetricId>& ids, int mi_bins, DispatchTarget dispatch) {
    const std::size_t n_combos = combos.size(), n_ids = ids.size();
    std::vector<real_t> rows(n_combos * n_ids, 0.0f);

    ScoringContext ctx{X, combos, ids, {}, {}, dispatch, mi_bins};
    for (const MetricId id : ids) {
        ctx.pearson_or_r2 |= id == MetricId::Pearson || id == MetricId::R2;
        ctx.spearman |= id == MetricId::Spearman;
        ctx.mutual_info |= id == MetricId::MutualInfo;
    }
    ctx.means = column_means(X);
    fill_target_stats(y, X.n_samples, ctx.pearson_or_r2, ctx.spearman, ctx.mutual_info, mi_bins,
                      ctx.target);
    if (n_combos == 0 || n_ids == 0) return rows;

    // No exception may leave the region: a worker that runs out of memory
    // records it and stops, and the failure is raised once the team is done.
    int out_of_memory = 0;
#pragma omp parallel if (worker_team_usable()) reduction(| : out_of_memory)
    {
        const std::size_t workers = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
        const std::size_t q = n_combos / workers, r = n_combos % workers;
        const std::size_t begin = t < r ? t * (q + 1) : t * q + r;
        const std::size_t end = begin + (t < r ? q + 1 : q);
        try {
            WorkerScratch scratch;
            for (std::size_t c = begin; c < end; ++c) score_one(ctx, c, scratch, rows.data() + c * n_ids);
        } catch (...) {
            out_of_memory = 1;
        }
    }
    if (out_of_memory) throw std::bad_alloc();
    return rows;
}

std::vector<std::vector<real_t>> interaction_vectors(const Matrix& X, const std::vector<Combo>& combos) {
    const std::vector<real_t> means = column_means(X);
    std::vector<std::vector<real_t>> vectors(combos.size());
    for (std::size_t c = 0; c < combos.size(); ++c) build_interaction(X, means, combos[c], vectors[c]);
    return vectors;
}

}  // namespace tarven::scoring
