#include "run.h"

#include "bitmap/bitmap.h"
#include "blend/blend.h"
#include "job.h"
#include "result.h"

namespace kolmu_impl {

// Both buffers belong to this frame, so every return below releases them,
// the first before the second (members die in reverse order of declaration,
// hence `second` is declared first).
Outcome run_job(const BlendRequest& request) noexcept {
  LoadedBitmap second;
  LoadedBitmap first;
  if (!load_bitmap(request.first, first)) return Outcome::open_first;
  if (!has_signature(first)) return Outcome::not_bitmap_first;
  if (!load_bitmap(request.second, second)) return Outcome::open_second;
  if (!has_signature(second)) return Outcome::not_bitmap_second;
  if (!check_pair(first, second)) return Outcome::mismatch;

  // A file of 30 to 53 bytes has an empty region and is written as it is.
  std::size_t region = 0;
  unsigned char* destination = first.bytes.get();
  const unsigned char* source = second.bytes.get();
  if (first.length > std::int32_t{offset::pixels}) {
    region = static_cast<std::size_t>(first.length) - offset::pixels;
    destination += offset::pixels;
    source += offset::pixels;
  }
  switch (bits_per_pixel(first)) {
    case 24:
    case 32: mix_bytes(destination, source, region, request.percent); break;
    case 16: mix_words16(destination, source, region, request.percent); break;
    default: return Outcome::bad_depth;
  }
  if (!write_output(first)) return Outcome::write_failed;
  return Outcome::ok;
}

void answer_job(char* buffer) noexcept {
  BlendRequest request{};
  const Outcome outcome =
      parse_job(buffer, request) ? run_job(request) : Outcome::bad_parameters;
  write_result(buffer, outcome, request);
}

}  // namespace kolmu_impl
