#include "run.h"

#include "bitmap/bitmap.h"
#include "blend/blend.h"
#include "job.h"
#include "platform/file.h"
#include "result.h"

namespace kolmu_impl {

// Everything the job holds belongs to this frame and dies with it, in
// reverse order of declaration: an output not committed is discarded, then
// the windows are released and the inputs closed, the second before the
// first, and last the folder that every name was resolved in.
Outcome run_job(const BlendRequest& request) noexcept {
  const platform::Folder folder;
  OpenBitmap first;
  OpenBitmap second;
  if (!open_bitmap(folder, request.first, first)) return Outcome::open_first;

  // Two windows, whatever the files' length: memory does not grow with them.
  // A small pair needs no more than its own length. Both lie in one block,
  // which the C library keeps for the host's next call where two would go
  // back to the system (README.md, "Performance", gives the cost). Taken
  // before anything is read, so that each file's first window, headers and
  // all, comes in the one read that the headers need: a pair of one window
  // is read once. A pair refused on its headers frees it unused.
  const auto length = static_cast<std::size_t>(first.length);
  const std::size_t window = length < window_length ? length : window_length;
  const platform::HeapBlock windows = platform::allocate_block(2 * window);
  unsigned char* const mixed = windows ? windows.get() : nullptr;
  unsigned char* const other = windows ? windows.get() + window : nullptr;
  // Without the windows the headers alone are read, so that the pair is
  // judged as ever and the memory answered only for a pair that passes.
  if (!read_start(first, mixed, window)) return Outcome::open_first;
  if (!has_signature(first)) return Outcome::not_bitmap_first;
  // A first input that cannot be read is answered before the second is
  // opened, wherever in its first window the read failed.
  if (windows && !first.window_read) return Outcome::open_first;
  if (!open_bitmap(folder, request.second, second) || !read_start(second, other, window))
    return Outcome::open_second;
  if (!has_signature(second)) return Outcome::not_bitmap_second;
  if (!check_pair(first, second)) return Outcome::mismatch;
  const Mix mix = mix_for(bits_per_pixel(first));
  if (mix == nullptr) return Outcome::bad_depth;
  // Both inputs have passed every check, so what fails is making the
  // output; no other text says the old kolmu.bmp was kept.
  if (!windows) return Outcome::write_failed;
  if (!second.window_read) return Outcome::open_second;
  platform::Output output;
  const platform::FileId inputs[] = {first.file.id(), second.file.id()};
  if (!output.create(folder, output_name, length, inputs))
    return Outcome::write_failed;

  // The windows run from the first byte, so the first one carries the
  // headers (or all of a file shorter than both) from the first file as
  // they are; only the bytes past them are mixed. Both first windows are
  // in already. A window is a whole number of words, so only the last can
  // end in an odd byte, which mix_words16 leaves as the first file has it.
  for (std::size_t at = 0; at < length; at += window) {
    const std::size_t count = length - at < window ? length - at : window;
    const std::size_t headers = at < offset::pixels ? offset::pixels - at : 0;
    if (at != 0 && !first.file.read_at(at, mixed, count)) return Outcome::open_first;
    if (count > headers) {
      if (at != 0 && !second.file.read_at(at + headers, other + headers, count - headers))
        return Outcome::open_second;
      mix(mixed + headers, other + headers, count - headers, request.percent);
    }
    if (!output.write(mixed, count)) return Outcome::write_failed;
  }
  // Read to their end: closed before the output takes kolmu.bmp's place,
  // since either may be kolmu.bmp itself, which Windows would not replace
  // while it is open.
  first.file.close();
  second.file.close();
  // The windows are free now: a copy in place goes through them.
  if (!output.commit(platform::Scratch(windows, 2 * window))) return Outcome::write_failed;
  return Outcome::ok;
}

void answer_job(char* buffer) noexcept {
  BlendRequest request{};
  const Outcome outcome =
      parse_job(buffer, request) ? run_job(request) : Outcome::bad_parameters;
  write_result(buffer, outcome, request);
}

}  // namespace kolmu_impl
