// Python class DataQualityAnalyzer over the native analysis.
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "cpu/binding/classes.hpp"
#include "cpu/data_quality.hpp"
#include "cpu/register_py.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using tarven::cpu::DataOrienter;
using tarven::cpu::DataQualityAnalyzer;
using tarven::cpu::DataQualitySettings;
using tarven::cpu::EntropyAnalyzer;
using tarven::cpu::FeatureTable;
using tarven::cpu::NanInfHandler;

// The state behind one Python object: just the thresholds inside the analyzer. The NaN,
// missing-value and alignment functions below take it unnamed because their work is done by static
// methods; the entropy functions and the full report go through it.
struct PyDataQualityAnalyzer {
    DataQualityAnalyzer analyzer;
};

using U64 = std::uint64_t;
using EntropyRow = std::tuple<U64, float, U64, float, std::string, std::string>;

// The aggregate initialisation is positional, so the parameters must stay in the field order of
// DataQualitySettings: swapping the two floats would still compile and exchange the thresholds.
PyDataQualityAnalyzer create(float low_entropy_threshold, float high_cardinality_ratio, U64 categorical_max) {
    return PyDataQualityAnalyzer{
        DataQualityAnalyzer(DataQualitySettings{low_entropy_threshold, high_cardinality_ratio, categorical_max})};
}

std::tuple<U64, U64, U64, U64> analyze_nan_inf(const PyDataQualityAnalyzer&, const FeatureTable& data) {
    const auto r = NanInfHandler::analyze(data);
    // Python gets plain positions without field names, so this order must agree with the docstring
    // in the method table below.
    return {r.total, r.nan_count, r.inf_count, r.neg_inf_count};
}

// The table is taken by value because clean rewrites it in place: the replacements go into this
// function's own copy, and returning the parameter moves it out rather than copying it again.
FeatureTable clean_nan_inf(const PyDataQualityAnalyzer&, FeatureTable data, float nan_replace, float inf_replace) {
    NanInfHandler::clean(data, nan_replace, inf_replace);
    return data;
}

FeatureTable clean_nan_inf_mean(const PyDataQualityAnalyzer&, FeatureTable data) {
    NanInfHandler::clean_with_mean(data);
    return data;
}

// The tuple mirrors the order given in the method's docstring; the two index lists come last.
std::tuple<bool, U64, U64, U64, std::vector<U64>, std::vector<U64>> analyze_missing(const PyDataQualityAnalyzer&,
                                                                                    const FeatureTable& data) {
    // Not const, so that the std::move calls below really move the two vectors; from a const
    // report they would silently copy.
    auto r = DataOrienter::analyze_missing(data);
    return {r.has_missing,
            r.total_missing,
            r.complete_rows,
            r.complete_features,
            std::move(r.features_with_missing),
            std::move(r.rows_with_missing)};
}

U64 check_alignment(const PyDataQualityAnalyzer&, const FeatureTable& data) {
    const auto misaligned = DataOrienter::check_alignment(data);
    // Misaligned features leave as an exception, with the list only in its message: lengths 4, 3,
    // 4 throw and name feature 1 with length 3.
    if (!misaligned.empty()) throw std::invalid_argument(tarven::cpu::misalignment_message(misaligned));
    // Reached only when no feature differs in length from feature 0, so feature 0's count holds
    // for the whole table.
    return tarven::cpu::table_sample_count(data);
}

std::vector<EntropyRow> analyze_entropy(const PyDataQualityAnalyzer& self, const FeatureTable& data) {
    auto reports = self.analyzer.analyze_entropy(data);
    std::vector<EntropyRow> rows;
    rows.reserve(reports.size());
    // A mutable reference lets each recommendation be moved out of a report that is discarded
    // afterwards. The kind's name is copied into the row's own string. Rows keep the order of the
    // reports.
    for (auto& r : reports)
        rows.emplace_back(r.feature_idx, r.entropy, r.unique_count, r.unique_ratio,
                          tarven::cpu::feature_kind_name(r.kind), std::move(r.recommendation));
    return rows;
}

// Nothing is cached: this and the two selections below each run the whole entropy analysis again,
// so asking for all three costs three passes over the data.
std::vector<U64> get_features_to_drop(const PyDataQualityAnalyzer& self, const FeatureTable& data) {
    return EntropyAnalyzer::features_to_drop(self.analyzer.analyze_entropy(data));
}

std::vector<U64> get_id_features(const PyDataQualityAnalyzer& self, const FeatureTable& data) {
    return EntropyAnalyzer::id_features(self.analyzer.analyze_entropy(data));
}

std::vector<U64> get_categorical_features(const PyDataQualityAnalyzer& self, const FeatureTable& data) {
    return EntropyAnalyzer::categorical_features(self.analyzer.analyze_entropy(data));
}

// Uses the thresholds given at construction, unlike the static analyses above.
std::string full_report(const PyDataQualityAnalyzer& self, const FeatureTable& data) {
    return self.analyzer.full_report(data);
}

}  // namespace

// Builds the Python class; module.cpp calls this through its class table and publishes the result
// under the name listed there, which has to be kept equal to the one here by hand. A new method
// needs both a wrapper function above and an entry in this table. The parameter names in each
// signature text must follow the order of the wrapper's C++ parameters, with $self standing for
// the analyzer, and the constructor's defaults repeat those of DataQualitySettings, so change both
// together.
PyObject* create_data_quality_analyzer_type(PyObject* module) {
    return binding::make_class<&create>(
        module, "DataQualityAnalyzer", "(low_entropy_threshold=0.1, high_cardinality_ratio=0.95, categorical_max=50)",
        {
            binding::method<&analyze_nan_inf>("analyze_nan_inf($self, data)",
                                              "Analyze NaN/Inf in data\n"
                                              "Returns: (total, nan_count, inf_count, neg_inf_count)"),
            binding::method<&clean_nan_inf>("clean_nan_inf($self, data, nan_replace, inf_replace)",
                                            "Clean NaN/Inf by replacing with value"),
            binding::method<&clean_nan_inf_mean>("clean_nan_inf_mean($self, data)",
                                                 "Clean NaN/Inf by replacing with mean"),
            binding::method<&analyze_missing>("analyze_missing($self, data)",
                                              "Analyze missing values\n"
                                              "Returns: (has_missing, total_missing, complete_rows, "
                                              "complete_features, features_with_missing, rows_with_missing)"),
            binding::method<&check_alignment>("check_alignment($self, data)",
                                              "Check data alignment\n"
                                              "Returns: Ok(n_samples) or list of misaligned (feature_idx, "
                                              "actual_length)"),
            binding::method<&analyze_entropy>("analyze_entropy($self, data)",
                                              "Analyze feature entropy\n"
                                              "Returns list of (feature_idx, entropy, unique_count, unique_ratio, "
                                              "type_str, recommendation)"),
            binding::method<&get_features_to_drop>("get_features_to_drop($self, data)",
                                                   "Get indices of features to drop (constant/low variance)"),
            binding::method<&get_id_features>("get_id_features($self, data)", "Get indices of ID columns"),
            binding::method<&get_categorical_features>("get_categorical_features($self, data)",
                                                       "Get indices of categorical features"),
            binding::method<&full_report>("full_report($self, data)", "Full data quality report"),
        });
}
