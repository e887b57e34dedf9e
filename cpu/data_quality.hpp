// Data quality analysis of a feature-major table of single-precision values:
// alignment, NaN/infinity counting and cleaning, missing values, and a
// per-feature normalised entropy with a classification and advice text.
// Plain C++; the Python wrapper lives in data_quality_py.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarven::cpu {

// One inner vector per feature; feature i holds samples 0, 1, 2, ...
using FeatureTable = std::vector<std::vector<float>>;

// Every analysis takes the sample count from feature 0 only.
std::uint64_t table_sample_count(const FeatureTable& data);

struct Misalignment {
    std::uint64_t feature_idx;
    std::uint64_t length;
};

struct NanInfReport {
    std::uint64_t total;  // n_features x n_samples, nominal
    std::uint64_t nan_count;
    std::uint64_t inf_count;
    std::uint64_t neg_inf_count;
};

struct MissingValueReport {
    bool has_missing = false;
    std::uint64_t total_missing = 0;
    std::uint64_t complete_rows = 0;
    std::uint64_t complete_features = 0;
    std::vector<std::uint64_t> features_with_missing;
    std::vector<std::uint64_t> rows_with_missing;
};

enum class FeatureKind { Constant, LowVariance, Normal, HighCardinality, UniqueId, Categorical };

// The text by which Python sees a kind ("constant", "low_variance", ...).
const char* feature_kind_name(FeatureKind kind);

struct FeatureEntropyReport {
    std::uint64_t feature_idx = 0;
    float entropy = 0.0f;
    std::uint64_t unique_count = 0;
    float unique_ratio = 0.0f;
    FeatureKind kind = FeatureKind::Constant;
    std::string recommendation;
};

// Alignment and missing values.
class DataOrienter {
public:
    // Features whose length differs from feature 0's, in feature order.
    static std::vector<Misalignment> check_alignment(const FeatureTable& data);
    // NaN positions past n_samples (only possible in a later, longer feature)
    // count towards total_missing and features_with_missing but have no row.
    static MissingValueReport analyze_missing(const FeatureTable& data);
};

// "Misaligned features: feature 1: len 3, feature 2: len 1"
std::string misalignment_message(const std::vector<Misalignment>& misaligned);

// NaN/infinity counting and cleaning.
class NanInfHandler {
public:
    static NanInfReport analyze(const FeatureTable& data);
    // Mean of a feature's finite values (0.0 when there is none): the sum is
    // accumulated in single precision in index order, divided by the count.
    static float finite_mean(const std::vector<float>& feature);
    // Constant mode: NaN -> nan_replace, +-inf -> inf_replace.
    static void clean(FeatureTable& data, float nan_replace, float inf_replace);
    // Mean mode: NaN and +-inf -> the feature's finite mean.
    static void clean_with_mean(FeatureTable& data);
};

// Per-feature normalised entropy, classification and the three selections.
class EntropyAnalyzer {
public:
    EntropyAnalyzer(float low_entropy_threshold, float high_cardinality_ratio, std::uint64_t categorical_max)
        : low_entropy_threshold_(low_entropy_threshold),
          high_cardinality_ratio_(high_cardinality_ratio),
          categorical_max_(categorical_max) {}

    FeatureEntropyReport analyze_feature(std::uint64_t feature_idx, const std::vector<float>& feature) const;
    // One report per feature, in feature order; the features are analysed
    // in parallel on the worker pool.
    std::vector<FeatureEntropyReport> analyze_all(const FeatureTable& data) const;

    static std::vector<std::uint64_t> features_to_drop(const std::vector<FeatureEntropyReport>& reports);
    static std::vector<std::uint64_t> id_features(const std::vector<FeatureEntropyReport>& reports);
    static std::vector<std::uint64_t> categorical_features(const std::vector<FeatureEntropyReport>& reports);

private:
    float low_entropy_threshold_;
    float high_cardinality_ratio_;
    std::uint64_t categorical_max_;
};

// Key of a finite value: round(x * 1e6) in single precision, halves away from
// zero, saturated to the signed 64-bit range. Equal keys are the same value.
std::int64_t quantise_value(float x);

// Occurrence count of every distinct key among the feature's finite values,
// in no particular order.
std::vector<std::uint64_t> key_counts(const std::vector<float>& feature);

// Normalised entropy of a feature of `length` values (non-finite ones
// included) given the occurrence count of every distinct key; the terms are
// summed in ascending order of count so the result never depends on how the
// counts were gathered.
float normalised_entropy(const std::vector<std::uint64_t>& counts, std::uint64_t length);

struct DataQualitySettings {
    float low_entropy_threshold = 0.1f;
    float high_cardinality_ratio = 0.95f;
    std::uint64_t categorical_max = 50;
};

// The analyzer: holds its three thresholds, keeps nothing between calls.
class DataQualityAnalyzer {
public:
    explicit DataQualityAnalyzer(const DataQualitySettings& settings)
        : entropy_(settings.low_entropy_threshold, settings.high_cardinality_ratio, settings.categorical_max) {}

    std::vector<FeatureEntropyReport> analyze_entropy(const FeatureTable& data) const {
        return entropy_.analyze_all(data);
    }
    std::string full_report(const FeatureTable& data) const;

private:
    EntropyAnalyzer entropy_;
};

}  // namespace tarven::cpu
