#pragma once

// The job fuzzer's input, and how it grows into a job: a small control
// block expands into two files of any length up to a few windows, then the
// job text, then patches at chosen offsets. A few bytes reach any window
// edge, so the fuzzer mutates where a job's windows meet rather than
// megabytes of pixels.
//
//   at  bytes
//   0   1   flags: bit 0 an old kolmu.bmp (a copy of the second file) exists;
//           bit 1 both files begin with a bitmap's headers; bit 2 one call
//           of the job fails (bytes 10, 11); bit 3 every call after it too;
//           bit 4 the job text is the text below alone; else it is "a b ",
//           the percentage at 13, then the text, so that most mutations of
//           the text keep a job that runs
//   1   1   the first file is (this & 3) windows long ...
//   2   2   ... and this many bytes more (int16, little-endian), at least 0
//   4   1   the second file's length less the first's (int8)
//   5   1   the depth its headers give: 24, 16, 32 or 8, by (this & 3)
//   6   2   the first file's bytes: how (0 and 3 pseudo-random from two
//           sets of seeds, 1 one byte, 2 a ramp), then the seed, byte or step
//   8   2   the second file's, likewise
//   10  1   the kind of call that fails, from fault_calls below
//   11  1   which of its calls (low 4 bits) fails, and how (high 4 bits,
//           from fault_kinds below)
//   12  1   the job text's length
//   13  1   the percentage, without bit 4 (int8)
//   14  ..  the job text, then patches of 4 bytes: the file (bits 0-1: the
//           first, the second, both, both), the window (bits 2-3); the offset in
//           it (int16, negative reaches back into the window before); the byte

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "tests/bmp_writer.h"
#include "tests/fault_calls.h"

namespace kolmu_impl::fuzz {

using test::Bytes;
namespace faults = test::faults;

// The calls a fault may be aimed at. Not the clean-up's unlink: a job whose
// own clean-up fails may leave its temporary file (tests/fault_test.cpp
// covers that one case).
inline constexpr faults::Call fault_calls[] = {
    faults::Call::folder, faults::Call::open,    faults::Call::create,   faults::Call::fstat,
    faults::Call::lstat,  faults::Call::access,  faults::Call::allocate, faults::Call::read,
    faults::Call::write,  faults::Call::reserve, faults::Call::truncate, faults::Call::chmod,
    faults::Call::chown,  faults::Call::close,   faults::Call::rename,   faults::Call::random};

// Every fault on every call: one that means nothing to a call lets it through.
inline constexpr faults::Fault fault_kinds[] = {
    faults::Fault::error,   faults::Fault::partial, faults::Fault::zero,        faults::Fault::interrupt,
    faults::Fault::collide, faults::Fault::denied,  faults::Fault::unsupported, faults::Fault::shrink,
    faults::Fault::huge,    faults::Fault::not_regular};

struct Fill {
  std::uint8_t how = 0, value = 0;
};

struct Patch {
  std::uint8_t files = 0;   // 0 the first, 1 the second, 2 or 3 both
  std::uint8_t window = 0;  // 0..3
  std::int16_t offset = 0;  // from that window's start
  std::uint8_t value = 0;
};

struct JobInput {
  // The whole job text.
  std::string job_text() const { return whole_text ? text : "a b " + std::to_string(percent) + text; }

  bool old_output = false, headers = true, fault = false, later = false, whole_text = false;
  std::uint8_t windows = 0;
  std::int16_t extra = 0;
  std::int8_t second_extra = 0;
  std::uint8_t depth = 0;
  Fill first, second;
  std::uint8_t fault_call = 0, fault_which = 0;
  std::int8_t percent = 0;
  std::string text;
  std::vector<Patch> patches;
};

inline constexpr std::size_t control_length = 14;

// Aims the input's fault at the `which`th call of kind `call` (counted round
// the calls of that kind the job makes), failing in the way `fault` does.
inline void aim_fault(JobInput& in, faults::Call call, unsigned which, faults::Fault fault, bool later) {
  in.fault = true;
  in.later = later;
  for (std::size_t i = 0; i < std::size(fault_calls); ++i)
    if (fault_calls[i] == call) in.fault_call = static_cast<std::uint8_t>(i);
  std::size_t how = 0;
  for (std::size_t i = 0; i < std::size(fault_kinds); ++i)
    if (fault_kinds[i] == fault) how = i;
  in.fault_which = static_cast<std::uint8_t>((which & 15u) | how << 4);
}

inline Bytes encode(const JobInput& in) {
  Bytes out;
  out.push_back(static_cast<unsigned char>(in.old_output | in.headers << 1 | in.fault << 2 | in.later << 3 |
                                           in.whole_text << 4));
  out.push_back(in.windows);
  test::put_le(out, static_cast<std::uint16_t>(in.extra), 2);
  out.push_back(static_cast<unsigned char>(in.second_extra));
  out.push_back(in.depth);
  for (const Fill& fill : {in.first, in.second}) {
    out.push_back(fill.how);
    out.push_back(fill.value);
  }
  out.push_back(in.fault_call);
  out.push_back(in.fault_which);
  out.push_back(static_cast<unsigned char>(in.text.size()));
  out.push_back(static_cast<unsigned char>(in.percent));
  out.insert(out.end(), in.text.begin(), in.text.begin() + static_cast<std::ptrdiff_t>(in.text.size() & 0xFF));
  for (const Patch& patch : in.patches) {
    out.push_back(static_cast<unsigned char>(patch.files | patch.window << 2));
    test::put_le(out, static_cast<std::uint16_t>(patch.offset), 2);
    out.push_back(patch.value);
  }
  return out;
}

// False for an input too short for the control block. A text longer than
// what follows is cut to it; a last patch of fewer than 4 bytes is dropped.
inline bool decode(const std::uint8_t* data, std::size_t size, JobInput& in) {
  if (size < control_length) return false;
  in.old_output = (data[0] & 1) != 0;
  in.headers = (data[0] & 2) != 0;
  in.fault = (data[0] & 4) != 0;
  in.later = (data[0] & 8) != 0;
  in.whole_text = (data[0] & 16) != 0;
  in.windows = data[1] & 3;
  in.extra = static_cast<std::int16_t>(data[2] | data[3] << 8);
  in.second_extra = static_cast<std::int8_t>(data[4]);
  in.depth = data[5] & 3;
  in.first = {static_cast<std::uint8_t>(data[6] & 3), data[7]};
  in.second = {static_cast<std::uint8_t>(data[8] & 3), data[9]};
  in.fault_call = data[10];
  in.fault_which = data[11];
  in.percent = static_cast<std::int8_t>(data[13]);
  std::size_t at = control_length;
  const std::size_t text_length = std::min<std::size_t>(data[12], size - at);
  in.text.assign(reinterpret_cast<const char*>(data + at), text_length);
  at += text_length;
  in.patches.clear();
  for (; at + 4 <= size; at += 4) {
    in.patches.push_back({static_cast<std::uint8_t>(data[at] & 3), static_cast<std::uint8_t>(data[at] >> 2 & 3),
                          static_cast<std::int16_t>(data[at + 1] | data[at + 2] << 8), data[at + 3]});
  }
  return true;
}

inline std::size_t at_window(std::size_t window, std::int32_t offset) {
  const auto at = static_cast<std::int64_t>(window * window_length) + offset;
  return at < 0 ? 0 : static_cast<std::size_t>(at);
}

// make_file, which grows the files, is in fuzz/harness.h.

}  // namespace kolmu_impl::fuzz
