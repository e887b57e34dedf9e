// The benchmarks' radix-sort floor: one plain LSD radix sort of the keys and
// indices of each candidate's interaction vector, nothing else.
#include "core/scoring/sort_floor.hpp"

#ifdef TARVEN_TEST_HOOKS

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tarven::scoring::test_hooks {
namespace {

// Ascending float order as unsigned order: negatives flipped whole, others
// with the sign bit set.
inline std::uint32_t plain_key(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    // The shift gives 1 for a negative, so the subtraction yields all ones and every bit flips;
    // otherwise only the sign bit does. 1.0f (0x3F800000) becomes 0xBF800000 and -1.0f
    // (0xBF800000) becomes 0x407FFFFF, which is smaller. -0.0f lands directly below +0.0f, so the
    // two are not a tie.
    return bits ^ ((0u - (bits >> 31)) | 0x80000000u);
}

// Sorts keys and sample indices in two parallel arrays. form_keys must run before each sort,
// because sort uses up the counts, and checksum reads the sorted arrays.
template <int Bits>
struct Radix {
    // Rounded up: 8-bit digits need 4 passes, 11-bit digits need 3, the last covering only the top
    // 10 bits.
    static constexpr int kDigits = (32 + Bits - 1) / Bits;
    static constexpr std::size_t kBuckets = std::size_t{1} << Bits;

    static std::size_t digit(std::uint32_t key, int d) { return (key >> (d * Bits)) & (kBuckets - 1); }

    std::vector<std::uint32_t> keys, keys_spare, index, index_spare;
    // Holds each digit's histogram after form_keys; sort turns a row in place into the next write
    // position of each bucket.
    std::uint32_t count[kDigits][kBuckets];

    // Keys of the values in sample order, with every digit's counts taken in
    // the same pass.
    void form_keys(const std::vector<const float*>& factors, std::size_t n) {
        keys.resize(n);
        keys_spare.resize(n);
        index.resize(n);
        index_spare.resize(n);
        // The previous sort left write positions here, not zeros.
        std::memset(count, 0, sizeof count);
        const std::size_t k = factors.size();
        for (std::size_t i = 0; i < n; ++i) {
            // Needs at least one factor; the product is rounded from left to right.
            float v = factors[0][i];
            for (std::size_t m = 1; m < k; ++m) v = v * factors[m][i];
            const std::uint32_t key = plain_key(v);
            keys[i] = key;
            // The passes only permute the keys, so counts taken in sample order stay right for
            // every later pass.
            for (int d = 0; d < kDigits; ++d) ++count[d][digit(key, d)];
        }
    }

    // Stable passes, least significant digit first; the first reads the
    // sample index from the position. A digit all keys share moves nothing.
    void sort(std::size_t n) {
        bool indexed = false;
        for (int d = 0; d < kDigits; ++d) {
            std::uint32_t* start = count[d];
            // If the first key's bucket holds all n keys, the pass would copy them unchanged.
            // Reading keys[0] requires n to be at least 1.
            if (start[digit(keys[0], d)] == n) continue;
            std::uint32_t offset = 0;
            // Running sum of the counts before each bucket: counts 2, 0, 3 become starts 0, 2, 2.
            for (std::size_t b = 0; b < kBuckets; ++b) {
                const std::uint32_t c = start[b];
                start[b] = offset;
                offset += c;
            }
            const std::uint32_t* src = keys.data();
            const std::uint32_t* src_index = index.data();
            std::uint32_t* dst = keys_spare.data();
            std::uint32_t* dst_index = index_spare.data();
            if (!indexed) {
                // Reading forwards and advancing the bucket's start keeps equal digits in their
                // earlier order, on which the less significant passes depend.
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t key = src[i];
                    const std::uint32_t at = start[digit(key, d)]++;
                    dst[at] = key;
                    dst_index[at] = static_cast<std::uint32_t>(i);
                }
                indexed = true;
            } else {
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint32_t key = src[i];
                    const std::uint32_t at = start[digit(key, d)]++;
                    dst[at] = key;
                    dst_index[at] = src_index[i];
                }
            }
            // After the swap the newest order is in keys and index, however many passes were
            // skipped.
            keys.swap(keys_spare);
            index.swap(index_spare);
        }
        // No pass moved anything, so all keys are equal and the index array has not been filled
        // yet.
        if (!indexed) {
            for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<std::uint32_t>(i);
        }
    }

    std::uint64_t checksum(std::size_t n) const { return index[0] + 3 * std::uint64_t{index[n / 2]} + keys[n - 1]; }
};

// The same sort with each key and its index packed in one 64-bit word (key
// in the upper half): one write per element and pass instead of two.
template <int Bits>
struct PackedRadix {
    static constexpr int kDigits = (32 + Bits - 1) / Bits;
    static constexpr std::size_t kBuckets = std::size_t{1} << Bits;

    // Digits start at bit 32, so the index half is carried along but never compared.
    static std::size_t digit(std::uint64_t word, int d) { return (word >> (32 + d * Bits)) & (kBuckets - 1); }

    std::vector<std::uint64_t> words, spare;
    std::uint32_t count[kDigits][kBuckets];

    void form_keys(const std::vector<const float*>& factors, std::size_t n) {
        words.resize(n);
        spare.resize(n);
        std::memset(count, 0, sizeof count);
        const std::size_t k = factors.size();
        for (std::size_t i = 0; i < n; ++i) {
            float v = factors[0][i];
            for (std::size_t m = 1; m < k; ++m) v = v * factors[m][i];
            // i must stay below 2^32, or it would spill into the key half; radix_sort_floor checks
            // this.
            const std::uint64_t word = (std::uint64_t{plain_key(v)} << 32) | i;
            words[i] = word;
            for (int d = 0; d < kDigits; ++d) ++count[d][digit(word, d)];
        }
    }

    void sort(std::size_t n) {
        for (int d = 0; d < kDigits; ++d) {
            std::uint32_t* start = count[d];
            if (start[digit(words[0], d)] == n) continue;
            std::uint32_t offset = 0;
            for (std::size_t b = 0; b < kBuckets; ++b) {
                const std::uint32_t c = start[b];
                start[b] = offset;
                offset += c;
            }
            const std::uint64_t* src = words.data();
            std::uint64_t* dst = spare.data();
            for (std::size_t i = 0; i < n; ++i) dst[start[digit(src[i], d)]++] = src[i];
            words.swap(spare);
        }
    }

    // Gives the same value as Radix for the same input, since both sorts are stable: indices come
    // from the lower halves, the last key from the upper.
    std::uint64_t checksum(std::size_t n) const {
        return (words[0] & 0xFFFFFFFFu) + 3 * (words[n / 2] & 0xFFFFFFFFu) + (words[n - 1] >> 32);
    }
};

template <class Sorter>
std::uint64_t floor_of(const Matrix& X, const std::vector<Combo>& combos) {
    const std::size_t n = X.n_samples, p = X.n_features;
    // Both sorters read element 0, so an empty matrix must stop here.
    if (n == 0) return 0;
    // Centred columns copied out once, as every fast scorer of products would.
    const std::vector<real_t> means = column_means(X);
    // X.data is row by row; these copies are column by column, so each factor is a contiguous run
    // of n floats.
    std::vector<real_t> raw(n * p), centred(n * p);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < p; ++j) {
            raw[j * n + i] = X.data[i * p + j];
            centred[j * n + i] = X.data[i * p + j] - means[j];
        }
    }
    // One sorter serves all combinations, so its arrays are allocated for the first and reused
    // afterwards.
    auto radix = std::make_unique<Sorter>();
    std::vector<const float*> factors;
    std::uint64_t checksum = 0;
    for (const Combo& combo : combos) {
        factors.clear();
        if (combo.size() == 1) {
            factors.push_back(raw.data() + combo[0] * n);
        } else {
            for (const std::size_t j : combo) factors.push_back(centred.data() + j * n);
        }
        radix->form_keys(factors, n);
        radix->sort(n);
        // Multiplying by 31 makes the result depend on the order of the combinations; overflow
        // wraps modulo 2^64.
        checksum = checksum * 31 + radix->checksum(n);
    }
    return checksum;
}

}  // namespace

std::uint64_t radix_sort_floor(const Matrix& X, const std::vector<Combo>& combos, int digit_bits, bool packed) {
    // This bound also lets a bucket count of n itself fit in 32 bits.
    if (X.n_samples >= (std::size_t{1} << 32)) throw std::invalid_argument("too many samples for 32-bit indices");
    if (digit_bits == 8) return packed ? floor_of<PackedRadix<8>>(X, combos) : floor_of<Radix<8>>(X, combos);
    if (digit_bits == 11) return packed ? floor_of<PackedRadix<11>>(X, combos) : floor_of<Radix<11>>(X, combos);
    throw std::invalid_argument("digit_bits must be 8 or 11");
}

}  // namespace tarven::scoring::test_hooks

#endif
