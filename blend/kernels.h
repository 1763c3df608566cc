#pragma once

// The code paths behind mix_bytes and mix_words16, for the tests and the
// benchmark to force one at a time. The library itself only calls the two
// functions in blend.h, which take the fastest path this CPU has.

#include <cstddef>
#include <cstdint>

namespace kolmu_impl {

// scalar runs everywhere. sse2 and avx2 exist only in x86 builds and only
// when the CPU has the instructions (sse2 always does on x86-64; a 32-bit
// build also runs on older CPUs, so it asks there too).
enum class Kernel { scalar, sse2, avx2 };

inline constexpr Kernel all_kernels[] = {Kernel::scalar, Kernel::sse2, Kernel::avx2};

constexpr const char* kernel_name(Kernel kernel) noexcept {
  switch (kernel) {
    case Kernel::scalar: return "scalar";
    case Kernel::sse2: return "sse2";
    case Kernel::avx2: return "avx2";
  }
  return "unknown";
}

// True when this build and this CPU can run `kernel`. Reads only what the
// compiler's CPU detection filled in when the library was loaded, so any
// thread may ask at any time.
bool has_kernel(Kernel kernel) noexcept;

// The path mix_bytes and mix_words16 take.
Kernel best_kernel() noexcept;

// As mix_bytes and mix_words16, through `kernel`, which must pass
// has_kernel. The vector paths hand the last bytes that fill no whole vector
// to the scalar loop.
void mix_bytes_with(Kernel kernel, unsigned char* destination, const unsigned char* source,
                    std::size_t count, std::int32_t percent) noexcept;
void mix_words16_with(Kernel kernel, unsigned char* destination, const unsigned char* source,
                      std::size_t count, std::int32_t percent) noexcept;

}  // namespace kolmu_impl
