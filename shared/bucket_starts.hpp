// The step between a radix sort's counting and its scatter, shared by both
// modules.
#pragma once

#include <cstddef>

namespace tarven {

// Turns the counts of a pass's buckets into the position where each bucket
// starts in the sorted order.
template <class Count>
inline void bucket_starts(Count* count, std::size_t buckets) {
    Count offset = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        const Count c = count[b];
        count[b] = offset;
        offset += c;
    }
}

}  // namespace tarven
