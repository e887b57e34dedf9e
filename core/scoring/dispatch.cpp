// Processor features and the choice of the moment-sums form.
#include "core/scoring/dispatch.hpp"

#include <cstdlib>

namespace tarven::scoring {
namespace {

struct CpuFeatures {
    bool sse42 = false;
    bool avx2 = false;
    bool avx512f = false;
};

// Detected once while the library loads and only read afterwards. The
// compiler runtime's checks include the operating system's register-state
// enablement (XCR0) for the AVX and AVX-512 families. The two wide forms
// execute fused multiply-add instructions, so they also need FMA; every
// processor with AVX2 or AVX-512F known to date has it.
CpuFeatures detect_cpu_features() {
    __builtin_cpu_init();
    CpuFeatures f;
    f.sse42 = __builtin_cpu_supports("sse4.2");
    const bool fma = __builtin_cpu_supports("fma");
    f.avx2 = __builtin_cpu_supports("avx2") && fma;
    f.avx512f = __builtin_cpu_supports("avx512f") && fma;
    return f;
}

const CpuFeatures cpu_features = detect_cpu_features();

DispatchTarget best_available() {
    if (cpu_features.avx512f) return DispatchTarget::AVX512;
    if (cpu_features.avx2) return DispatchTarget::AVX2;
    if (cpu_features.sse42) return DispatchTarget::SSE42;
    return DispatchTarget::Default;
}

}  // namespace

const char* dispatch_target_name(DispatchTarget target) {
    switch (target) {
        case DispatchTarget::SSE42: return "SSE4.2";
        case DispatchTarget::AVX2: return "AVX2";
        case DispatchTarget::AVX512: return "AVX512";
        case DispatchTarget::Default: break;
    }
    return "Default";
}

std::string normalize_dispatch_name(const char* value) {
    std::string name = value ? value : "";
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c == '-' || c == '_') c = '.';
    }
    if (name == "SSE42") return "SSE4.2";
    if (name == "SCALAR") return "Default";
    return name;
}

DispatchTarget resolve_dispatch_target() {
    const std::string name = normalize_dispatch_name(std::getenv("TARVEN_CPU_DISPATCH"));
    if (name == "Default") return DispatchTarget::Default;
    if (name == "AVX512" && cpu_features.avx512f) return DispatchTarget::AVX512;
    if (name == "AVX2" && cpu_features.avx2) return DispatchTarget::AVX2;
    if (name == "SSE4.2" && cpu_features.sse42) return DispatchTarget::SSE42;
    return best_available();
}

std::vector<std::string> available_dispatch_targets() {
    std::vector<std::string> names{"Default"};
    if (cpu_features.sse42) names.emplace_back("SSE4.2");
    if (cpu_features.avx2) names.emplace_back("AVX2");
    if (cpu_features.avx512f) names.emplace_back("AVX512");
    return names;
}

MomentSums moment_sums(DispatchTarget target, const float* v, const float* w, std::size_t n) {
    switch (target) {
        case DispatchTarget::AVX512: return moment_sums_avx512(v, w, n);
        case DispatchTarget::AVX2: return moment_sums_avx2(v, w, n);
        case DispatchTarget::SSE42: return moment_sums_sse42(v, w, n);
        case DispatchTarget::Default: break;
    }
    return moment_sums_scalar(v, w, n);
}

}  // namespace tarven::scoring
