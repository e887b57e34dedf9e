#include "cpu/data_quality.hpp"

#include "cpu/worker_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "shared/bucket_starts.hpp"

namespace tarven::cpu {

namespace {

// log2 as the nearest single-precision value: taken in double precision and
// rounded once, so the result is the same with every math library.
float log2_single(float v) { return static_cast<float>(std::log2(static_cast<double>(v))); }

std::string fixed_three_decimals(float value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(value));
    return buf;
}

void append_index_list(std::string& out, const std::vector<std::uint64_t>& indices) {
    out += '[';
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(indices[i]);
    }
    out += ']';
}

std::vector<std::uint64_t> select_kinds(const std::vector<FeatureEntropyReport>& reports, FeatureKind a,
                                        FeatureKind b) {
    std::vector<std::uint64_t> out;
    for (const auto& r : reports)
        if (r.kind == a || r.kind == b) out.push_back(r.feature_idx);
    return out;
}

}  // namespace

std::uint64_t table_sample_count(const FeatureTable& data) {
    return data.empty() ? 0 : static_cast<std::uint64_t>(data[0].size());
}

// ------------------------------------------------------------- DataOrienter

std::vector<Misalignment> DataOrienter::check_alignment(const FeatureTable& data) {
    const std::uint64_t n_samples = table_sample_count(data);
    std::vector<Misalignment> out;
    for (std::size_t f = 0; f < data.size(); ++f)
        if (data[f].size() != n_samples) out.push_back({f, data[f].size()});
    return out;
}

MissingValueReport DataOrienter::analyze_missing(const FeatureTable& data) {
    MissingValueReport report;
    if (data.empty()) return report;
    const std::size_t n_samples = data[0].size();
    // A flag per row is all the tally needs: rows with a non-zero count.
    std::vector<unsigned char> row_missing(n_samples, 0);
    for (std::size_t f = 0; f < data.size(); ++f) {
        const auto& feature = data[f];
        std::uint64_t nan_count = 0;
        for (std::size_t i = 0; i < feature.size(); ++i) {
            if (!std::isnan(feature[i])) continue;
            ++nan_count;
            if (i < n_samples) row_missing[i] = 1;  // positions past n_samples have no row
        }
        if (nan_count) report.features_with_missing.push_back(f);
        report.total_missing += nan_count;
    }
    for (std::size_t i = 0; i < n_samples; ++i)
        if (row_missing[i]) report.rows_with_missing.push_back(i);
    report.complete_rows = n_samples - report.rows_with_missing.size();
    report.complete_features = data.size() - report.features_with_missing.size();
    report.has_missing = report.total_missing != 0;
    return report;
}

std::string misalignment_message(const std::vector<Misalignment>& misaligned) {
    std::string msg = "Misaligned features: ";
    for (std::size_t i = 0; i < misaligned.size(); ++i) {
        if (i) msg += ", ";
        msg += "feature " + std::to_string(misaligned[i].feature_idx) + ": len " + std::to_string(misaligned[i].length);
    }
    return msg;
}

// ------------------------------------------------------------ NanInfHandler

NanInfReport NanInfHandler::analyze(const FeatureTable& data) {
    NanInfReport report{};
    report.total = static_cast<std::uint64_t>(data.size()) * table_sample_count(data);
    for (const auto& feature : data) {
        for (float x : feature) {
            if (std::isnan(x))
                ++report.nan_count;
            else if (std::isinf(x))
                ++(x > 0.0f ? report.inf_count : report.neg_inf_count);
        }
    }
    return report;
}

float NanInfHandler::finite_mean(const std::vector<float>& feature) {
    float sum = -0.0f;
    std::uint64_t count = 0;
    for (float x : feature) {
        if (!std::isfinite(x)) continue;
        sum += x;
        ++count;
    }
    if (count == 0) return 0.0f;
    float mean = sum / static_cast<float>(count);
    if (!std::isfinite(mean)) {
        // The single-precision sum overflowed. The mean of finite values is
        // itself finite, and a cleaned table must not hold infinities, so it
        // is taken in double precision (which cannot overflow here) instead.
        double wide = 0.0;
        for (float x : feature)
            if (std::isfinite(x)) wide += x;
        mean = static_cast<float>(wide / static_cast<double>(count));
    }
    return mean;
}

void NanInfHandler::clean(FeatureTable& data, float nan_replace, float inf_replace) {
    for (auto& feature : data)
        for (float& x : feature) {
            if (std::isnan(x))
                x = nan_replace;
            else if (std::isinf(x))
                x = inf_replace;
        }
}

void NanInfHandler::clean_with_mean(FeatureTable& data) {
    for (auto& feature : data) {
        const float mean = finite_mean(feature);
        for (float& x : feature)
            if (!std::isfinite(x)) x = mean;
    }
}

// ---------------------------------------------------------- EntropyAnalyzer

const char* feature_kind_name(FeatureKind kind) {
    switch (kind) {
        case FeatureKind::Constant: return "constant";
        case FeatureKind::LowVariance: return "low_variance";
        case FeatureKind::Normal: return "normal";
        case FeatureKind::HighCardinality: return "high_cardinality";
        case FeatureKind::UniqueId: return "unique_id";
        case FeatureKind::Categorical: return "categorical";
    }
    return "normal";
}

std::int64_t quantise_value(float x) {
    const float scaled = x * 1000000.0f;  // rounded to single precision
    constexpr float two_63 = 9223372036854775808.0f;
    if (!(scaled < two_63)) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -two_63) return std::numeric_limits<std::int64_t>::min();
    // Round halves away from zero without a library call: truncate, then
    // look at the fraction, which a float subtraction gives exactly. From
    // 2^23 on every float is an integer and the fraction is zero. The step
    // is added without a branch: on continuous values its direction is a
    // coin toss, and a mispredicted branch per value cost more than the
    // sort that precedes it.
    const std::int64_t key = static_cast<std::int64_t>(scaled);
    const float fraction = scaled - static_cast<float>(key);
    return key + static_cast<std::int64_t>(fraction >= 0.5f) - static_cast<std::int64_t>(fraction <= -0.5f);
}

namespace {

using CountMap = boost::unordered_flat_map<std::int64_t, std::uint64_t>;

// Above this many distinct keys the counting table outgrows the fast caches
// and every value costs a cache miss; the values are then sorted instead.
constexpr std::size_t kDirectCountLimit = std::size_t{1} << 15;
// Digit width of the radix sort of 32-bit values: three passes.
constexpr unsigned kRadixBits = 11;

// Maps a finite float's bits to an unsigned integer of the same order.
inline std::uint32_t ordered_bits(float x) noexcept {
    std::uint32_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u & 0x80000000u) != 0 ? ~u : (u | 0x80000000u);
}

inline float from_ordered_bits(std::uint32_t u) noexcept {
    u = (u & 0x80000000u) != 0 ? (u & 0x7fffffffu) : ~u;
    float x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// The last pass of the radix sort, on the top digit (from bit `shift`): the
// sign and exponent of a continuous column take few values, and one
// bucket's position, bumped by value after value, would make every store
// wait for the one before. Four quarters of the values are therefore
// counted and scattered side by side, each into its own part of every
// bucket. Only keys move, so the order within a bucket does not matter.
void top_digit_pass(std::vector<std::uint32_t>& sorted, std::vector<std::uint32_t>& scratch, unsigned shift) {
    constexpr std::size_t kStreams = 4;
    const std::size_t buckets = std::size_t{1} << (32 - shift);
    const std::size_t n = sorted.size(), quarter = n / kStreams;
    const auto digit = [shift](std::uint32_t u) { return static_cast<std::size_t>(u >> shift); };
    // Stream q holds positions [q·quarter, (q+1)·quarter); the last one the
    // rest too.
    std::vector<std::size_t> offsets(kStreams * buckets, 0);
    std::size_t* o0 = offsets.data();
    std::size_t* o1 = o0 + buckets;
    std::size_t* o2 = o1 + buckets;
    std::size_t* o3 = o2 + buckets;
    const std::uint32_t* in = sorted.data();
    for (std::size_t i = 0; i < quarter; ++i) {
        ++o0[digit(in[i])];
        ++o1[digit(in[quarter + i])];
        ++o2[digit(in[2 * quarter + i])];
        ++o3[digit(in[3 * quarter + i])];
    }
    for (std::size_t i = kStreams * quarter; i < n; ++i) ++o3[digit(in[i])];
    const std::size_t first = digit(in[0]);
    if (o0[first] + o1[first] + o2[first] + o3[first] == n) return;  // one digit: nothing moves
    // Bucket by bucket, the streams' parts one after the other.
    std::size_t total = 0;
    for (std::size_t b = 0; b < buckets; ++b)
        for (std::size_t q = 0; q < kStreams; ++q) total += std::exchange(offsets[q * buckets + b], total);
    std::uint32_t* out = scratch.data();
    for (std::size_t i = 0; i < quarter; ++i) {
        const std::uint32_t u0 = in[i], u1 = in[quarter + i], u2 = in[2 * quarter + i], u3 = in[3 * quarter + i];
        out[o0[digit(u0)]++] = u0;
        out[o1[digit(u1)]++] = u1;
        out[o2[digit(u2)]++] = u2;
        out[o3[digit(u3)]++] = u3;
    }
    for (std::size_t i = kStreams * quarter; i < n; ++i) out[o3[digit(in[i])]++] = in[i];
    sorted.swap(scratch);
}

// Many distinct keys: sort the finite values (a radix sort of their ordered
// bits) and count runs of equal keys. quantise_value never decreases as the
// value grows, so the values of one key are neighbours in sorted order.
std::vector<std::uint64_t> sorted_key_counts(const std::vector<float>& feature) {
    constexpr std::size_t kBuckets = std::size_t{1} << kRadixBits;
    constexpr unsigned kPasses = (32 + kRadixBits - 1) / kRadixBits;
    // The finite values' ordered bits, and the lower passes' digit counts in
    // the same sweep.
    std::vector<std::uint32_t> sorted;
    sorted.reserve(feature.size());
    std::vector<std::size_t> offsets((kPasses - 1) * kBuckets, 0);
    for (float x : feature) {
        if (!std::isfinite(x)) continue;
        const std::uint32_t u = ordered_bits(x);
        sorted.push_back(u);
        for (unsigned pass = 0; pass + 1 < kPasses; ++pass)
            ++offsets[pass * kBuckets + ((u >> (pass * kRadixBits)) & (kBuckets - 1))];
    }
    if (sorted.empty()) return {};
    std::vector<std::uint32_t> scratch(sorted.size());
    for (unsigned pass = 0; pass + 1 < kPasses; ++pass) {
        const unsigned shift = pass * kRadixBits;
        std::size_t* offset = offsets.data() + pass * kBuckets;
        if (offset[(sorted.front() >> shift) & (kBuckets - 1)] == sorted.size()) continue;  // one digit: nothing moves
        bucket_starts(offset, kBuckets);
        for (std::uint32_t u : sorted) scratch[offset[(u >> shift) & (kBuckets - 1)]++] = u;
        sorted.swap(scratch);
    }
    top_digit_pass(sorted, scratch, (kPasses - 1) * kRadixBits);
    // Runs of one key: equal bits share it without quantising again.
    std::vector<std::uint64_t> counts;
    std::int64_t key = quantise_value(from_ordered_bits(sorted[0]));
    std::uint64_t run = 1;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] != sorted[i - 1]) {
            const std::int64_t next = quantise_value(from_ordered_bits(sorted[i]));
            if (next != key) {
                counts.push_back(run);
                key = next;
                run = 0;
            }
        }
        ++run;
    }
    counts.push_back(run);
    return counts;
}

// Whether the first values of a feature already hold so many distinct keys
// that counting them in a table would outgrow it: such a feature is sorted
// straight away. Only a shortcut; either way the counts are the same.
bool mostly_distinct(const std::vector<float>& feature) {
    constexpr std::size_t kProbe = 4096;
    CountMap seen;
    std::size_t finite = 0;
    for (std::size_t i = 0; i < feature.size() && finite < kProbe; ++i) {
        if (!std::isfinite(feature[i])) continue;
        ++finite;
        seen.emplace(quantise_value(feature[i]), 0);
    }
    return finite == kProbe && seen.size() * 2 > kProbe;
}

}  // namespace

std::vector<std::uint64_t> key_counts(const std::vector<float>& feature) {
    if (feature.size() > kDirectCountLimit && mostly_distinct(feature)) return sorted_key_counts(feature);
    // Grows with the number of distinct keys, never sized from the length:
    // a long feature with few values must not allocate a slot per value.
    CountMap table;
    for (float x : feature) {
        if (!std::isfinite(x)) continue;
        ++table[quantise_value(x)];
        if (table.size() > kDirectCountLimit) {
            table = {};  // start over, without holding this table meanwhile
            return sorted_key_counts(feature);
        }
    }
    std::vector<std::uint64_t> counts;
    counts.reserve(table.size());
    for (const auto& kv : table) counts.push_back(kv.second);
    return counts;
}

float normalised_entropy(const std::vector<std::uint64_t>& counts, std::uint64_t length) {
    // The terms depend on the count alone: how many keys share each count,
    // visited in ascending order of count, gives a fixed summation order
    // and one logarithm per distinct count.
    // Small counts, which most keys of a long column have, are tallied in an
    // array; the others in a map.
    constexpr std::uint64_t kSmallCounts = 256;
    std::vector<std::uint64_t> keys_per_small_count(kSmallCounts, 0);
    boost::unordered_flat_map<std::uint64_t, std::uint64_t> keys_per_count;
    for (std::uint64_t c : counts) {
        if (c < kSmallCounts)
            ++keys_per_small_count[c];
        else
            ++keys_per_count[c];
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> by_count;
    for (std::uint64_t c = 0; c < kSmallCounts; ++c)
        if (keys_per_small_count[c] != 0) by_count.emplace_back(c, keys_per_small_count[c]);
    const std::size_t small = by_count.size();
    by_count.insert(by_count.end(), keys_per_count.begin(), keys_per_count.end());
    std::sort(by_count.begin() + static_cast<std::ptrdiff_t>(small), by_count.end());

    const float n = static_cast<float>(length);
    float h = -0.0f;
    for (const auto& [count, n_keys] : by_count) {
        const float p = static_cast<float>(count) / n;
        if (!(p > 0.0f)) continue;
        const float term = log2_single(p) * -p;
        for (std::uint64_t k = 0; k < n_keys; ++k) h += term;
    }
    const float l = log2_single(n);
    return l > 0.0f ? h / l : 0.0f;
}

FeatureEntropyReport EntropyAnalyzer::analyze_feature(std::uint64_t feature_idx,
                                                      const std::vector<float>& feature) const {
    FeatureEntropyReport r;
    r.feature_idx = feature_idx;
    const std::uint64_t len = feature.size();
    if (len == 0) {
        r.kind = FeatureKind::Constant;
        r.recommendation = "Empty feature - remove";
        return r;
    }

    const std::vector<std::uint64_t> counts = key_counts(feature);
    r.unique_count = counts.size();
    r.entropy = normalised_entropy(counts, len);
    r.unique_ratio = static_cast<float>(r.unique_count) / static_cast<float>(len);

    if (r.unique_count <= 1) {
        r.kind = FeatureKind::Constant;
        r.recommendation = "DROP: Constant feature provides no information";
    } else if (r.unique_count == len) {
        r.kind = FeatureKind::UniqueId;
        r.recommendation = "ID COLUMN: Each value unique - use for indexing, not modeling";
    } else if (r.entropy < low_entropy_threshold_) {
        r.kind = FeatureKind::LowVariance;
        r.recommendation = "CONSIDER DROP: Very low variance (entropy=" + fixed_three_decimals(r.entropy) + ")";
    } else if (r.unique_ratio > high_cardinality_ratio_) {
        r.kind = FeatureKind::HighCardinality;
        r.recommendation = "HIGH CARDINALITY: Possible ID/datetime - investigate before using";
    } else if (r.unique_count > categorical_max_) {
        r.kind = FeatureKind::Normal;
        r.recommendation = "KEEP: Good variance for modeling";
    } else {
        r.kind = FeatureKind::Categorical;
        r.recommendation = "CATEGORICAL: " + std::to_string(r.unique_count) + " unique values - consider encoding";
    }
    return r;
}

std::vector<FeatureEntropyReport> EntropyAnalyzer::analyze_all(const FeatureTable& data) const {
    // Each feature writes only its own slot; a failure (running out of
    // memory) is re-thrown on the calling thread by the pool.
    std::vector<FeatureEntropyReport> reports(data.size());
    parallel_for(data.size(), [&](std::size_t f) { reports[f] = analyze_feature(f, data[f]); });
    return reports;
}

std::vector<std::uint64_t> EntropyAnalyzer::features_to_drop(const std::vector<FeatureEntropyReport>& reports) {
    return select_kinds(reports, FeatureKind::Constant, FeatureKind::LowVariance);
}

std::vector<std::uint64_t> EntropyAnalyzer::id_features(const std::vector<FeatureEntropyReport>& reports) {
    return select_kinds(reports, FeatureKind::HighCardinality, FeatureKind::UniqueId);
}

std::vector<std::uint64_t> EntropyAnalyzer::categorical_features(const std::vector<FeatureEntropyReport>& reports) {
    return select_kinds(reports, FeatureKind::Categorical, FeatureKind::Categorical);
}

// ------------------------------------------------------ DataQualityAnalyzer

std::string DataQualityAnalyzer::full_report(const FeatureTable& data) const {
    const std::uint64_t n_features = data.size();
    const std::uint64_t n_samples = table_sample_count(data);
    const bool aligned = DataOrienter::check_alignment(data).empty();
    const NanInfReport nan_inf = NanInfHandler::analyze(data);
    const MissingValueReport missing = DataOrienter::analyze_missing(data);
    const std::vector<FeatureEntropyReport> entropy = analyze_entropy(data);

    using std::to_string;
    std::string out;
    out += "=== Data Quality Report ===\n";
    out += "Shape: " + to_string(n_features) + " features \xc3\x97 " + to_string(n_samples) + " samples\n\n";
    out += std::string("ALIGNMENT: ") + (aligned ? "OK" : "MISALIGNED!") + "\n";
    out += "\nNaN/Inf Analysis:\n";
    out += "  NaN count: " + to_string(nan_inf.nan_count) + "\n";
    out += "  Inf count: " + to_string(nan_inf.inf_count) + " (+) " + to_string(nan_inf.neg_inf_count) + " (-)\n";
    out += "\nMissing Values:\n";
    out += "  Total missing: " + to_string(missing.total_missing) + "\n";
    out += "  Complete rows: " + to_string(missing.complete_rows) + "/" + to_string(n_samples) + "\n";
    out += "  Complete features: " + to_string(missing.complete_features) + "/" + to_string(n_features) + "\n";
    out += "\nEntropy Analysis:\n";
    out += "  Features to DROP: ";
    append_index_list(out, EntropyAnalyzer::features_to_drop(entropy));
    out += "\n  ID columns: ";
    append_index_list(out, EntropyAnalyzer::id_features(entropy));
    out += "\n  Categorical: ";
    append_index_list(out, EntropyAnalyzer::categorical_features(entropy));
    out += "\n";
    return out;
}

}  // namespace tarven::cpu
