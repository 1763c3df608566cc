#include "blend.h"

namespace kolmu_impl {
namespace {

constexpr std::int32_t weigh(std::int32_t d, std::int32_t s,
                             std::int32_t percent) noexcept {
  return (d * (100 - percent) + s * percent) / 100;
}

}  // namespace

void mix_bytes(unsigned char* destination, const unsigned char* source,
               std::size_t count, std::int32_t percent) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    destination[i] =
        static_cast<unsigned char>(weigh(destination[i], source[i], percent));
  }
}

void mix_words16(unsigned char* destination, const unsigned char* source,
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

}  // namespace kolmu_impl
