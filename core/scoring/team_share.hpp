// The share of the processor that one scoring call's OpenMP team takes while
// other calls from other Python threads run at the same time.
#pragma once

namespace tarven::scoring {

// Places in the process-wide budget of OpenMP's thread count
// (omp_get_max_threads()), taken for the life of the object: a call takes
// what is free when it starts, at least its calling thread, so concurrent
// calls share the cores instead of each starting a full team. Results do
// not depend on the team size (contiguous blocks, rows in input order).
class TeamShare {
public:
    TeamShare();
    ~TeamShare();
    TeamShare(const TeamShare&) = delete;
    TeamShare& operator=(const TeamShare&) = delete;

    // The team size this call may start: 1 up to omp_get_max_threads().
    int threads() const { return threads_; }

private:
    int threads_;
};

}  // namespace tarven::scoring
