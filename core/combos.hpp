// A feature combination: the positions of its features, in the caller's order.
#pragma once

#include <cstddef>
#include <vector>

namespace tarven {

using Combo = std::vector<std::size_t>;

}  // namespace tarven
