// Python class OTSEncoder over the native encoder.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "cpu/binding/classes.hpp"
#include "cpu/binding/result_lists.hpp"
#include "cpu/interrupt.hpp"
#include "cpu/ots_encoder.hpp"
#include "cpu/register_py.hpp"

namespace {

namespace binding = tarven::cpu::binding;
using tarven::cpu::OTSEncoder;

struct PyOTSEncoder {
    OTSEncoder encoder;
};

PyOTSEncoder create(float prior, float prior_weight, std::uint64_t seed, std::uint64_t n_permutations) {
    return PyOTSEncoder{OTSEncoder(prior, prior_weight, seed, n_permutations)};
}

// A fit replaces everything learned, so it runs on an encoder with nothing
// learned and is committed only once its encodings are a Python list: a
// failure while the list is built (memory, an interrupt) leaves the encoder
// as it was.
binding::Ref fit_transform(PyOTSEncoder& self, const std::vector<std::uint32_t>& categories,
                           const std::vector<float>& targets) {
    OTSEncoder fitted = self.encoder.unfitted();
    tarven::cpu::FitEncodings encodings = fitted.fit(categories, targets);
    const float* values = encodings.average();
    binding::ListFiller list(encodings.size());
    for (std::size_t i = 0; i < encodings.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) tarven::cpu::interruption_point();
        list.put(PyFloat_FromDouble(static_cast<double>(values[i])));
    }
    self.encoder = std::move(fitted);
    return list.finish();
}

// Ids map to few learned categories: each category's encoding becomes one
// float, made on first use and shared by all its samples (and one for the
// prior, shared by every id not learned).
binding::Ref transform(const PyOTSEncoder& self, const std::vector<std::uint32_t>& categories) {
    const OTSEncoder& encoder = self.encoder;
    const std::vector<std::uint32_t> codes = encoder.transform_codes(categories);
    const std::size_t unseen = encoder.n_categories();
    std::vector<binding::Ref> floats(unseen + 1);
    binding::ListFiller list(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if ((i & 0xFFFF) == 0xFFFF) tarven::cpu::interruption_point();
        const std::uint32_t code = codes[i];
        binding::Ref& shared = floats[code == OTSEncoder::kUnseen ? unseen : code];
        if (!shared) shared = binding::Ref::check(PyFloat_FromDouble(static_cast<double>(encoder.encoding(code))));
        list.put(Py_NewRef(shared.get()));
    }
    return list.finish();
}

std::uint64_t n_categories(const PyOTSEncoder& self) { return self.encoder.n_categories(); }

float get_prior(const PyOTSEncoder& self) { return self.encoder.prior(); }

}  // namespace

PyObject* create_ots_encoder_type(PyObject* module) {
    return binding::make_class<&create>(
        module, "OTSEncoder", "(prior=0.5, prior_weight=1.0, seed=42, n_permutations=4)",
        {
            binding::method<&fit_transform>("fit_transform($self, categories, targets)",
                                            "Fit and transform categories using OTS encoding\n"
                                            "\n"
                                            "Args:\n"
                                            "    categories: Category IDs (u32 array)\n"
                                            "    targets: Target values (f32 array)\n"
                                            "\n"
                                            "Returns:\n"
                                            "    Encoded values (f32 array)"),
            binding::method<&transform>("transform($self, categories)",
                                        "Transform new categories using learned statistics\n"
                                        "\n"
                                        "Args:\n"
                                        "    categories: Category IDs (u32 array)\n"
                                        "\n"
                                        "Returns:\n"
                                        "    Encoded values (f32 array)"),
            binding::method<&n_categories>("n_categories($self)", "Get the number of unique categories learned"),
            binding::method<&get_prior>("get_prior($self)", "Get prior value"),
        });
}
