// A lock-free count of the OpenMP places held by running scoring calls.
#include "core/scoring/team_share.hpp"

#include <algorithm>
#include <atomic>

#include <omp.h>

namespace tarven::scoring {
namespace {

// Places held by scoring calls in progress, across all Python threads. It
// may exceed the budget only by calls that found nothing free and run on
// their calling thread alone.
std::atomic<int> g_places_taken{0};

}  // namespace

TeamShare::TeamShare() {
    const int budget = std::max(1, omp_get_max_threads());
    int taken = g_places_taken.load(std::memory_order_relaxed);
    do {
        threads_ = std::clamp(budget - taken, 1, budget);
    } while (!g_places_taken.compare_exchange_weak(taken, taken + threads_, std::memory_order_relaxed));
}

TeamShare::~TeamShare() { g_places_taken.fetch_sub(threads_, std::memory_order_relaxed); }

}  // namespace tarven::scoring
