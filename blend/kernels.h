#pragma once

// Kernel choice: the one way for tests, fuzzers and the benchmark to pick
// the loop behind mix_bytes and mix_words16. The library itself only calls
// the two functions in blend.h, which take best_kernel(); nothing here
// changes that choice but pretend_widest, which no host can reach (the
// plug-in exports `kolmu` alone).
//
//   for (Kernel k : all_kernels) {
//     if (!has_kernel(k)) continue;            // a test GTEST_SKIPs instead
//     const Kernel ran = mix_bytes_with(k, d, s, count, percent);
//     // ran == k, or the dispatch is broken
//   }
//
// Every kernel gives the same bytes, so the bytes cannot show which loop
// ran: each _with call answers the kernel whose loop it entered, as that
// loop itself reports it (blend_x86.cpp), not as the dispatch meant it.

#include <cstddef>
#include <cstdint>

namespace kolmu_impl {

// scalar runs everywhere. The others exist only in x86 builds and only when
// the CPU has the instructions (sse2 always does on x86-64; a 32-bit build
// also runs on older CPUs, so it asks there too); avx512 needs AVX-512F and
// BW and a system that saves the opmask and ZMM registers.
enum class Kernel { scalar, sse2, avx2, avx512 };

inline constexpr Kernel all_kernels[] = {Kernel::scalar, Kernel::sse2, Kernel::avx2, Kernel::avx512};

constexpr const char* kernel_name(Kernel kernel) noexcept {
  switch (kernel) {
    case Kernel::scalar: return "scalar";
    case Kernel::sse2: return "sse2";
    case Kernel::avx2: return "avx2";
    case Kernel::avx512: return "avx512";
  }
  return "unknown";
}

// True when this build and this CPU can run `kernel`. Any thread may ask at
// any time; the CPU is asked once per process.
bool has_kernel(Kernel kernel) noexcept;

// The path mix_bytes and mix_words16 take: the widest this CPU has.
Kernel best_kernel() noexcept;

// For tests and fuzzers: has_kernel, and so best_kernel and every job,
// answer as on a CPU that has nothing wider than `widest` (Kernel::avx512,
// the default, pretends nothing), so that the choices for older CPUs run
// on this one. Returns the pretence it replaced. Process-wide, like the
// CPU itself: set it while no job runs.
Kernel pretend_widest(Kernel widest) noexcept;

// As mix_bytes and mix_words16, through `kernel`, which must pass
// has_kernel. A head of up to one vector is mixed by the scalar loop first,
// so that the vector stores are aligned, and the last bytes that fill no
// whole vector after it. Returns the kernel whose vector loop ran (entered,
// even if no whole vector fitted); scalar when none did.
Kernel mix_bytes_with(Kernel kernel, unsigned char* destination, const unsigned char* source,
                      std::size_t count, std::int32_t percent) noexcept;
Kernel mix_words16_with(Kernel kernel, unsigned char* destination, const unsigned char* source,
                        std::size_t count, std::int32_t percent) noexcept;

}  // namespace kolmu_impl
