#pragma once

#include <cstdint>

// Not "namespace kolmu": the exported C function has that name in the
// global namespace, and C++ forbids a namespace beside it.
namespace kolmu_impl {

// A file name field holds this many bytes: 99 characters and the terminator.
inline constexpr int name_capacity = 100;

// The parsed job. The names are copies, so the job text's buffer can be
// overwritten by a result text that quotes one of them.
struct BlendRequest {
  char first[name_capacity];
  char second[name_capacity];
  std::int32_t percent;  // weight of the second image, already in 0..100
};

// Reads "FIRST SECOND PERCENT" from a NUL-terminated text. Returns false,
// leaving `request` unspecified, when a field is missing, a name is longer
// than 99 bytes or the third field does not begin with an integer.
bool parse_job(const char* text, BlendRequest& request) noexcept;

}  // namespace kolmu_impl
