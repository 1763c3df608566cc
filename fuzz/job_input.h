#pragma once

// The job fuzzer's input, and how it grows into a job in a simulated world
// (tests/sim_fs.h): a small control block expands into two files of any
// length up to a few windows, the folder and file system they lie in, up
// to two events, then the job text, then patches at chosen offsets. A few
// bytes reach any window edge, so the fuzzer mutates where a job's windows
// meet rather than megabytes of pixels.
//
//   at  bytes
//   0   1   flags: bit 0 an old kolmu.bmp exists (its kind at 16); bit 1
//           both files begin with a bitmap's headers; bit 2 event 1 is on
//           (bytes 10, 11); bit 3 event 2 (18, 19); bit 4 the job text is
//           the text below alone; else it is "a b ", the percentage at 13,
//           then the text, so that most mutations of the text keep a job
//           that runs; bits 5-6 the widest kernel the CPU is taken to have
//           (0 all it has, 1 AVX2, 2 SSE2, 3 none but scalar); bit 7 the
//           first temporary names the job draws are taken (3 of them, or
//           all 16 with the quirk all_names_taken)
//   1   1   the first file is (this & 3) windows long; bits 2-3 and 4-5
//           count events 1 and 2 past their fourth call (4 each); bits 6
//           and 7 carry events 1 and 2 past the first 32 of `acts`
//   2   2   ... and this many bytes more (int16, little-endian), at least 0
//   4   1   the second file's length less the first's (int8)
//   5   1   the depth its headers give: 24, 16, 32 or 8, by (this & 3);
//           bits 2-7 the file system's quirks, from `quirks`
//   6   2   the first file's bytes: how (0 and 3 pseudo-random from two
//           sets of seeds, 1 one byte, 2 a ramp), then the seed, byte or step
//   8   2   the second file's, likewise
//   10  2   event 1: the kind of call it comes before (sim::Call, modulo
//           their count); then which of them (bits 0-1, and byte 1), on
//           kolmu.bmp or on the first file (bit 2), and what (bits 3-7, and
//           byte 1, from `acts`)
//   12  1   the job text's length (bits 0-6); bit 7 the kernel names a
//           file from its descriptor (linkat's AT_EMPTY_PATH, as from
//           6.10), else it answers ENOENT, as before
//   13  1   the percentage, without bit 4 (int8)
//   14  1   who: the caller (bits 0-1: root, the owner of the files, a
//           user of their group, anyone else); the old kolmu.bmp's owner
//           (bits 2-3: the caller, the files' owner, root, another user of
//           the group); a sticky folder (4), append-only (5), a read-only
//           mount (6), kolmu.bmp a mount point of its own (7)
//   15  1   modes: the folder's (bits 0-2, from folder_modes), the old
//           kolmu.bmp's (3-5, from file_modes); the old file has an ACL (6);
//           the folder has a default ACL (7)
//   16  1   the file system (bits 0-2, from file_systems); the old
//           kolmu.bmp's kind (3-5, from old_kinds); a lease on it (6), on
//           the first file (7)
//   17  1   the file-size limit (bits 0-2) and the room left on the disk
//           (3-5), each from `sizes`, measured by the output's length;
//           bit 6 a sandbox refuses the access check (faccessat2, EPERM);
//           bit 7 the caller is in more supplementary groups than a small
//           list holds (70), the files' group last
//   18  2   event 2, as event 1
//   20  2   after an OK job, the region every kernel mixes again: where it
//           begins, how long it is and how its copy is aligned
//   22  ..  the job text, then patches of 4 bytes: the file (bits 0-1: the
//           first, the second, both, both), the window (bits 2-3); the offset in
//           it (int16, negative reaches back into the window before); the byte
//
// Bits a control block left unused before they were given a meaning were
// 0 in every seed; the two regressions kept (fuzz/make_seeds.cpp) had bits
// 6 and 7 of byte 17 set, cleared when those came to mean something, so
// that every kept input replays as it did.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "tests/bmp_writer.h"
#include "tests/sim_fs.h"

namespace kolmu_impl::fuzz {

using test::Bytes;
namespace sim = test::sim;

// What an event does: a call failed with each errno the file layer tells
// apart, a read or write cut short, and another program's actions.
struct EventKind {
  sim::Act act;
  int error;
};
inline constexpr EventKind acts[] = {
    {sim::Act::fail, EIO},          {sim::Act::fail, EACCES},     {sim::Act::fail, EPERM},
    {sim::Act::fail, ENOSPC},       {sim::Act::fail, EINTR},      {sim::Act::fail, EROFS},
    {sim::Act::fail, EBUSY},        {sim::Act::fail, EEXIST},     {sim::Act::fail, EOPNOTSUPP},
    {sim::Act::fail, ENOENT},       {sim::Act::fail, EWOULDBLOCK}, {sim::Act::fail, EXDEV},
    {sim::Act::fail, EFBIG},        {sim::Act::short_io, 0},      {sim::Act::swap_fifo, 0},
    {sim::Act::swap_folder, 0},     {sim::Act::swap_link, 0},     {sim::Act::swap_foreign, 0},
    {sim::Act::swap_hard, 0},       {sim::Act::grow, 0},          {sim::Act::cut, 0},
    {sim::Act::remove, 0},          {sim::Act::create, 0},        {sim::Act::link_more, 0},
    {sim::Act::take_lock, 0},       {sim::Act::take_lease, 0},    {sim::Act::read_only, 0},
    // What a kernel without the call, a sandbox, or a file system without
    // the way answers, and more of other programs' doing; those past the
    // first 32 are reached with byte 1's bits.
    {sim::Act::fail, ENOSYS},       {sim::Act::fail, EINVAL},     {sim::Act::fail, ENOTTY},
    {sim::Act::fail, EMLINK},       {sim::Act::fail, ETXTBSY},    {sim::Act::fail, ENXIO},
    {sim::Act::fail, EISDIR},       {sim::Act::swap_terminal, 0}, {sim::Act::grow_huge, 0},
    {sim::Act::fail, ELOOP},        {sim::Act::fail, ENOTDIR},    {sim::Act::hide_proc, 0},
    // Another program makes kolmu.bmp on a file system that takes no mode
    // change (a FUSE one without the call: ENOSYS), a world the job's
    // fuzzer lays out when this event is on (fuzz/job_fuzzer.cpp): the
    // file made meanwhile, the mode refused and a third happening, such
    // as a failed look, then fit in the two events an input holds.
    {sim::Act::create, ENOSYS}};

// What a file system may lack besides what `file_systems` tells apart,
// one bit each (byte 5, bits 2-7).
enum Quirk : unsigned {
  statx_silent = 1,       // statx says nothing of the append-only attribute
  no_inode_flags = 2,     // FS_IOC_GETFLAGS answers ENOTTY: no folder is append-only
  no_figures = 4,         // statfs gives no blocks (some FUSE ones)
  no_rename_noreplace = 8,  // renameat2 without RENAME_NOREPLACE (NFS)
  all_names_taken = 16,   // with byte 0's bit 7: all 16 names a job draws are taken
  held_for_ever = 32,     // leases and the other program's lock are never let go
};

inline constexpr unsigned folder_modes[] = {0777, 0755, 0300, 0700, 0500, 01777, 0733, 0770};
inline constexpr unsigned file_modes[] = {0644, 0600, 0666, 0444, 0660, 0200, 0640, 0};

enum class FileSystem { ext4, no_tmpfile, no_reserve, fat, exfat, no_proc, no_xattrs, broken_acl };
inline constexpr const char* file_system_names[] = {"ext4", "no-tmpfile", "no-reserve", "fat",
                                                     "exfat", "no-proc", "no-xattrs", "broken-acl"};

// The old kolmu.bmp: a copy of the second file, or something else there.
enum class OldKind { regular, fifo, folder, symlink, first_file, terminal, two_names, locked };
inline constexpr const char* old_kind_names[] = {"regular", "fifo", "folder", "symlink",
                                                  "first-file", "terminal", "two-names", "locked"};

// A limit or room: none, the output's length exactly, one byte less, one
// more, one byte, half, none left, twice.
enum class Size { unlimited, exact, less, more, one, half, none, twice };

struct EventInput {
  std::uint8_t call = 0, how = 0;
  std::uint8_t more = 0;  // from byte 1: bits 0-1 which (times 4), bit 2 the act (plus 32)
  unsigned which() const { return (how & 3u) | (more & 3u) << 2; }
  std::size_t act() const { return ((how >> 3) | (more >> 2 & 1u) << 5) % std::size(acts); }
};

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

  bool old_output = false, headers = true, whole_text = false;
  bool event_on[2] = {false, false};
  EventInput events[2];
  std::uint8_t who = 0, modes = 0, system = 0, sizes = 0;
  std::uint8_t region[2] = {0, 0};
  std::uint8_t kernels = 0;  // 0 all the CPU has .. 3 scalar alone
  bool names_taken = false, many_groups = false, access_refused = false;
  bool empty_link = false;   // linkat names a file from its descriptor
  std::uint8_t quirks = 0;   // of Quirk
  std::uint8_t windows = 0;
  std::int16_t extra = 0;
  std::int8_t second_extra = 0;
  std::uint8_t depth = 0;
  Fill first, second;
  std::int8_t percent = 0;
  std::string text;
  std::vector<Patch> patches;
};

inline constexpr std::size_t control_length = 22;

// Schedules event `slot` (0 or 1): before the `which`th call of kind `call`,
// on kolmu.bmp or the first file, one of `acts`.
inline void aim(JobInput& in, int slot, sim::Call call, unsigned which, sim::Act act, int error = 0,
                bool on_first = false) {
  in.event_on[slot] = true;
  in.events[slot].call = static_cast<std::uint8_t>(call);
  std::size_t how = 0;
  for (std::size_t i = 0; i < std::size(acts); ++i)
    if (acts[i].act == act && acts[i].error == error) how = i;
  in.events[slot].how = static_cast<std::uint8_t>((which & 3u) | (on_first ? 4u : 0u) | (how & 31u) << 3);
  in.events[slot].more = static_cast<std::uint8_t>((which >> 2 & 3u) | (how >> 5 & 1u) << 2);
}

inline Bytes encode(const JobInput& in) {
  Bytes out;
  out.push_back(static_cast<unsigned char>(in.old_output | in.headers << 1 | in.event_on[0] << 2 |
                                           in.event_on[1] << 3 | in.whole_text << 4 | (in.kernels & 3) << 5 |
                                           in.names_taken << 7));
  out.push_back(static_cast<unsigned char>((in.windows & 3) | (in.events[0].more & 3) << 2 |
                                           (in.events[1].more & 3) << 4 | (in.events[0].more >> 2 & 1) << 6 |
                                           (in.events[1].more >> 2 & 1) << 7));
  test::put_le(out, static_cast<std::uint16_t>(in.extra), 2);
  out.push_back(static_cast<unsigned char>(in.second_extra));
  out.push_back(static_cast<unsigned char>((in.depth & 3) | (in.quirks & 63) << 2));
  for (const Fill& fill : {in.first, in.second}) {
    out.push_back(fill.how);
    out.push_back(fill.value);
  }
  out.push_back(in.events[0].call);
  out.push_back(in.events[0].how);
  out.push_back(static_cast<unsigned char>((in.text.size() & 0x7Fu) | std::size_t{in.empty_link} << 7));
  out.push_back(static_cast<unsigned char>(in.percent));
  const auto sizes = static_cast<std::uint8_t>((in.sizes & 0x3F) | in.access_refused << 6 | in.many_groups << 7);
  for (const std::uint8_t byte : {in.who, in.modes, in.system, sizes, in.events[1].call, in.events[1].how,
                                  in.region[0], in.region[1]})
    out.push_back(byte);
  out.insert(out.end(), in.text.begin(), in.text.begin() + static_cast<std::ptrdiff_t>(in.text.size() & 0x7F));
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
  in.event_on[0] = (data[0] & 4) != 0;
  in.event_on[1] = (data[0] & 8) != 0;
  in.whole_text = (data[0] & 16) != 0;
  in.kernels = data[0] >> 5 & 3;
  in.names_taken = (data[0] & 128) != 0;
  in.windows = data[1] & 3;
  in.extra = static_cast<std::int16_t>(data[2] | data[3] << 8);
  in.second_extra = static_cast<std::int8_t>(data[4]);
  in.depth = data[5] & 3;
  in.quirks = data[5] >> 2;
  in.first = {static_cast<std::uint8_t>(data[6] & 3), data[7]};
  in.second = {static_cast<std::uint8_t>(data[8] & 3), data[9]};
  in.events[0] = {data[10], data[11],
                  static_cast<std::uint8_t>((data[1] >> 2 & 3) | (data[1] >> 6 & 1) << 2)};
  in.percent = static_cast<std::int8_t>(data[13]);
  in.who = data[14];
  in.modes = data[15];
  in.system = data[16];
  in.sizes = data[17] & 0x3F;
  in.access_refused = (data[17] & 64) != 0;
  in.many_groups = (data[17] & 128) != 0;
  in.events[1] = {data[18], data[19],
                  static_cast<std::uint8_t>((data[1] >> 4 & 3) | (data[1] >> 7 & 1) << 2)};
  in.region[0] = data[20];
  in.region[1] = data[21];
  std::size_t at = control_length;
  in.empty_link = (data[12] & 0x80) != 0;
  const std::size_t text_length = std::min<std::size_t>(data[12] & 0x7F, size - at);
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
