// Run-time choice among the instruction-set forms of the moment sums.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/scoring/moment_sums.hpp"

namespace tarven::scoring {

enum class DispatchTarget { Default, SSE42, AVX2, AVX512 };

// The name under which Python sees a target: "Default", "SSE4.2", "AVX2", "AVX512".
const char* dispatch_target_name(DispatchTarget target);

// Upper-cases ASCII letters, turns '-' and '_' into '.', then maps the aliases
// "SSE42" to "SSE4.2" and "SCALAR" to "Default". A null value gives "".
std::string normalize_dispatch_name(const char* value);

// Reads TARVEN_CPU_DISPATCH afresh and picks the forced target if the host
// can run it, otherwise the best one the host offers.
DispatchTarget resolve_dispatch_target();

// "Default" first, then every target the host can run, in rising order.
std::vector<std::string> available_dispatch_targets();

// The sums in the form of the given target, which must be available.
MomentSums moment_sums(DispatchTarget target, const float* v, const float* w, std::size_t n);

// The row-block forms of the product sums (moment_sums.hpp) for the given
// target: the rows of n that its lanes hold, the lane step and the finish.
std::size_t rows_in_lanes(DispatchTarget target, std::size_t n);
void product_lanes(DispatchTarget target, const float* const* f, std::size_t k, std::size_t count, const float* w,
                   std::size_t begin, std::size_t end, MomentLanes* lanes);
MomentSums finish_lanes(DispatchTarget target, const MomentLanes& lanes, const float* const* f, std::size_t k,
                        const float* w, std::size_t n);

}  // namespace tarven::scoring
