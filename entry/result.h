#pragma once

#include <cstddef>

namespace kolmu_impl {

struct BlendRequest;

// One value per result text, in the order of the steps of a job.
enum class Outcome {
  ok,
  bad_parameters,
  open_first,
  not_bitmap_first,
  open_second,
  not_bitmap_second,
  mismatch,
  bad_depth,
  write_failed,
  count
};

// The longest text with its terminator: a 99-byte name quoted in
// "ERR: file '...' is not a Bitmap...".
inline constexpr std::size_t longest_result = 131;

// Writes the text of `outcome` and its terminator to `buffer`, which must
// hold `longest_result` bytes; a text that quotes a name takes it from
// `request`. Writes nothing past the terminator.
void write_result(char* buffer, Outcome outcome,
                  const BlendRequest& request) noexcept;

}  // namespace kolmu_impl
