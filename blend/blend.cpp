#include "blend.h"

#include <atomic>
#include <cstdint>

#include "blend_x86.h"
#include "kernels.h"

namespace kolmu_impl {
namespace {

constexpr std::int32_t weigh(std::int32_t d, std::int32_t s,
                             std::int32_t percent) noexcept {
  return (d * (100 - percent) + s * percent) / 100;
}

void mix_bytes_scalar(unsigned char* destination, const unsigned char* source,
                      std::size_t count, std::int32_t percent) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    destination[i] =
        static_cast<unsigned char>(weigh(destination[i], source[i], percent));
  }
}

void mix_words16_scalar(unsigned char* destination, const unsigned char* source,
                        std::size_t count, std::int32_t percent) noexcept {
  for (std::size_t i = 0; i + 1 < count; i += 2) {
    const std::int32_t d = destination[i] | destination[i + 1] << 8;
    const std::int32_t s = source[i] | source[i + 1] << 8;
    const std::int32_t high = weigh(d >> 10, s >> 10, percent);
    const std::int32_t middle = weigh(d >> 5 & 0x1F, s >> 5 & 0x1F, percent);
    const std::int32_t low = weigh(d & 0x1F, s & 0x1F, percent);
    const std::int32_t w =
        (high & 0x3F) << 10 | (middle & 0x1F) << 5 | (low & 0x1F);
    destination[i] = static_cast<unsigned char>(w);
    destination[i + 1] = static_cast<unsigned char>(w >> 8);
  }
}

// The bytes before `destination` reaches a boundary of `vector` bytes, at
// most `count`. The vector loops use unaligned loads and stores, which need
// no alignment; mixed one at a time first, these bytes put every store of
// theirs on a boundary and, when both buffers share their alignment as a
// job's do, keep every load within one cache line (README.md,
// "Performance", gives the gain).
std::size_t bytes_to_boundary(const unsigned char* destination, std::size_t count,
                              std::size_t vector) noexcept {
  const std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(destination)) & (vector - 1);
  return head < count ? head : count;
}

// What pretend_widest set: no lock and no guard variable, which would need
// the C++ runtime the plug-in leaves out.
std::atomic<Kernel> widest_pretended{Kernel::avx512};

}  // namespace

Mix mix_for(std::uint16_t bits_per_pixel) noexcept {
  switch (bits_per_pixel) {
    case 24:
    case 32: return mix_bytes;
    case 16: return mix_words16;
    default: return nullptr;
  }
}

Kernel pretend_widest(Kernel widest) noexcept {
  return widest_pretended.exchange(widest, std::memory_order_relaxed);
}

bool has_kernel(Kernel kernel) noexcept {
  if (static_cast<int>(kernel) > static_cast<int>(widest_pretended.load(std::memory_order_relaxed)))
    return false;
#if KOLMU_BLEND_X86
  switch (kernel) {
    case Kernel::sse2: return x86::has_sse2();
    case Kernel::avx2: return x86::has_avx2();
    case Kernel::avx512: return x86::has_avx512();
    case Kernel::scalar: break;
  }
#endif
  // Scalar runs everywhere, and nothing else without x86; a value that
  // names no kernel is none.
  return kernel == Kernel::scalar;
}

// Asked on every call: the answers were found once per process, and each
// costs a load and a test.
Kernel best_kernel() noexcept {
  if (has_kernel(Kernel::avx512)) return Kernel::avx512;
  if (has_kernel(Kernel::avx2)) return Kernel::avx2;
  if (has_kernel(Kernel::sse2)) return Kernel::sse2;
  return Kernel::scalar;
}

namespace {

using ScalarLoop = void (*)(unsigned char*, const unsigned char*, std::size_t,
                            std::int32_t) noexcept;
#if KOLMU_BLEND_X86
using VectorLoop = x86::Mixed (*)(unsigned char*, const unsigned char*, std::size_t,
                                  std::int32_t) noexcept;
#endif

// One form of the mix: its scalar loop, its vector loops, and the size of
// its fields, which the aligned head must be a whole number of.
struct Form {
  ScalarLoop scalar;
#if KOLMU_BLEND_X86
  VectorLoop sse2;
  VectorLoop avx2;
  VectorLoop avx512;
#endif
  std::size_t field;
};

constexpr Form byte_form{mix_bytes_scalar,
#if KOLMU_BLEND_X86
                         x86::mix_bytes_sse2, x86::mix_bytes_avx2, x86::mix_bytes_avx512,
#endif
                         1};
constexpr Form word_form{mix_words16_scalar,
#if KOLMU_BLEND_X86
                         x86::mix_words16_sse2, x86::mix_words16_avx2, x86::mix_words16_avx512,
#endif
                         2};

// The widest store each kernel makes, the boundary its head aligns to.
constexpr std::size_t vector_bytes(Kernel kernel) noexcept {
  return kernel == Kernel::avx512 ? 64 : kernel == Kernel::scalar ? 1 : kernel == Kernel::sse2 ? 16 : 32;
}

Kernel mix_with(const Form& form, Kernel kernel, unsigned char* destination,
                const unsigned char* source, std::size_t count, std::int32_t percent) noexcept {
  // Whole fields only: a destination whose boundary lies mid-word stays
  // unaligned rather than splitting a word.
  std::size_t head = bytes_to_boundary(destination, count, vector_bytes(kernel));
  if (head % form.field != 0) head = 0;
  form.scalar(destination, source, head, percent);
  destination += head;
  source += head;
  count -= head;
  std::size_t done = 0;
  Kernel ran = Kernel::scalar;
#if KOLMU_BLEND_X86
  x86::Mixed mixed{0, Kernel::scalar};
  switch (kernel) {
    case Kernel::scalar: break;
    case Kernel::sse2: mixed = form.sse2(destination, source, count, percent); break;
    case Kernel::avx2: mixed = form.avx2(destination, source, count, percent); break;
    case Kernel::avx512: mixed = form.avx512(destination, source, count, percent); break;
  }
  done = mixed.done;
  ran = mixed.ran;
#else
  static_cast<void>(kernel);
#endif
  // `done` is a whole number of fields, so the scalar loop's fields line up.
  form.scalar(destination + done, source + done, count - done, percent);
  return ran;
}

}  // namespace

Kernel mix_bytes_with(Kernel kernel, unsigned char* destination, const unsigned char* source,
                      std::size_t count, std::int32_t percent) noexcept {
  return mix_with(byte_form, kernel, destination, source, count, percent);
}

Kernel mix_words16_with(Kernel kernel, unsigned char* destination, const unsigned char* source,
                        std::size_t count, std::int32_t percent) noexcept {
  return mix_with(word_form, kernel, destination, source, count, percent);
}

void mix_bytes(unsigned char* destination, const unsigned char* source,
               std::size_t count, std::int32_t percent) noexcept {
  static_cast<void>(mix_bytes_with(best_kernel(), destination, source, count, percent));
}

void mix_words16(unsigned char* destination, const unsigned char* source,
                 std::size_t count, std::int32_t percent) noexcept {
  static_cast<void>(mix_words16_with(best_kernel(), destination, source, count, percent));
}

}  // namespace kolmu_impl
