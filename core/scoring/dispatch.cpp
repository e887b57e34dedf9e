// Processor features and the choice of the moment-sums form.
#include "core/scoring/dispatch.hpp"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>

namespace tarven::scoring {
namespace {

struct CpuFeatures {
    bool sse42 = false;
    bool avx2 = false;
    bool avx512f = false;
};

// CPUID bits: leaf 1 ECX, and leaf 7 (sub-leaf 0) EBX.
constexpr unsigned kLeaf1EcxFma = 1u << 12;
constexpr unsigned kLeaf1EcxSse42 = 1u << 20;
constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAvx = 1u << 28;
constexpr unsigned kLeaf7EbxAvx2 = 1u << 5;
constexpr unsigned kLeaf7EbxAvx512f = 1u << 16;

// XCR0 register-state components the operating system saves and restores:
// SSE and AVX (the 256-bit registers), then the AVX-512 mask registers and
// the upper halves and upper sixteen of the 512-bit registers.
constexpr std::uint64_t kXcr0AvxState = 0x6;
constexpr std::uint64_t kXcr0Avx512State = 0xE6;

// XGETBV with ECX = 0 reads XCR0. Written as the instruction itself, so this
// file needs no XSAVE code generation; callers check OSXSAVE first, without
// which the instruction faults.
std::uint64_t read_xcr0() {
    std::uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<std::uint64_t>(edx) << 32) | eax;
}

// Read once while the library loads and only read afterwards: straight from
// CPUID and XCR0, so the answer does not depend on the compiler runtime that
// the module was linked with. AVX2 and AVX-512F count only where the
// operating system has enabled their register state. The two wide forms
// execute fused multiply-add instructions, so they also need FMA; every
// processor with AVX2 or AVX-512F known to date has it.
CpuFeatures detect_cpu_features() {
    CpuFeatures f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    f.sse42 = (ecx & kLeaf1EcxSse42) != 0;
    const bool fma = (ecx & kLeaf1EcxFma) != 0;
    const bool avx = (ecx & kLeaf1EcxAvx) != 0;
    if (!(ecx & kLeaf1EcxOsxsave) || !avx || !fma) return f;
    const std::uint64_t xcr0 = read_xcr0();
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    f.avx2 = (ebx & kLeaf7EbxAvx2) != 0 && (xcr0 & kXcr0AvxState) == kXcr0AvxState;
    f.avx512f = (ebx & kLeaf7EbxAvx512f) != 0 && (xcr0 & kXcr0Avx512State) == kXcr0Avx512State;
    return f;
}

const CpuFeatures kCpuFeatures = detect_cpu_features();

DispatchTarget best_available() {
    if (kCpuFeatures.avx512f) return DispatchTarget::AVX512;
    if (kCpuFeatures.avx2) return DispatchTarget::AVX2;
    if (kCpuFeatures.sse42) return DispatchTarget::SSE42;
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
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (c == '-' || c == '_')
            c = '.';
    }
    if (name == "SSE42") return "SSE4.2";
    if (name == "SCALAR") return "Default";
    return name;
}

DispatchTarget resolve_dispatch_target() {
    const std::string name = normalize_dispatch_name(std::getenv("TARVEN_CPU_DISPATCH"));
    if (name == "Default") return DispatchTarget::Default;
    if (name == "AVX512" && kCpuFeatures.avx512f) return DispatchTarget::AVX512;
    if (name == "AVX2" && kCpuFeatures.avx2) return DispatchTarget::AVX2;
    if (name == "SSE4.2" && kCpuFeatures.sse42) return DispatchTarget::SSE42;
    return best_available();
}

std::vector<std::string> available_dispatch_targets() {
    std::vector<std::string> names{"Default"};
    if (kCpuFeatures.sse42) names.emplace_back("SSE4.2");
    if (kCpuFeatures.avx2) names.emplace_back("AVX2");
    if (kCpuFeatures.avx512f) names.emplace_back("AVX512");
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

std::size_t rows_in_lanes(DispatchTarget target, std::size_t n) {
    switch (target) {
        case DispatchTarget::AVX512: return n - n % 16;
        case DispatchTarget::AVX2: return n - n % 8;
        case DispatchTarget::SSE42: return n - n % 4;
        case DispatchTarget::Default: break;
    }
    return n;
}

void product_lanes(DispatchTarget target, const float* const* f, std::size_t k, std::size_t count, const float* w,
                   std::size_t begin, std::size_t end, MomentLanes* lanes) {
    switch (target) {
        case DispatchTarget::AVX512: return product_lanes_avx512(f, k, count, w, begin, end, lanes);
        case DispatchTarget::AVX2: return product_lanes_avx2(f, k, count, w, begin, end, lanes);
        case DispatchTarget::SSE42: return product_lanes_sse42(f, k, count, w, begin, end, lanes);
        case DispatchTarget::Default: break;
    }
    product_lanes_scalar(f, k, count, w, begin, end, lanes);
}

MomentSums finish_lanes(DispatchTarget target, const MomentLanes& lanes, const float* const* f, std::size_t k,
                        const float* w, std::size_t n) {
    switch (target) {
        case DispatchTarget::AVX512: return finish_lanes_avx512(lanes, f, k, w, n);
        case DispatchTarget::AVX2: return finish_lanes_avx2(lanes, f, k, w, n);
        case DispatchTarget::SSE42: return finish_lanes_sse42(lanes, f, k, w, n);
        case DispatchTarget::Default: break;
    }
    return finish_lanes_scalar(lanes, f, k, w, n);
}

}  // namespace tarven::scoring
