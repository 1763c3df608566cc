// Writes the fuzzers' seed corpora, made in code rather than kept as binary
// files: make_seeds DIR writes DIR/parse and DIR/job.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/job_input.h"

using kolmu_impl::fuzz::JobInput;
using kolmu_impl::fuzz::Patch;
using kolmu_impl::test::Bytes;
namespace sim = kolmu_impl::test::sim;
namespace fz = kolmu_impl::fuzz;

namespace {

// Turns hand-picked cases into one small file each, so that a fuzzer starts from inputs that
// already reach the interesting branches. The parse seeds are raw job texts. The job seeds start
// as a JobInput with common defaults, which wrappers then alter with byte patches or an aimed
// fault, and encode packs the result into the control-block layout that decode reads back. Folders
// have to exist before any file is written.
void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// depth: 0 24 bits, 1 16, 2 32, 3 8 (fuzz/job_input.h).
JobInput job(const std::string& text, std::uint8_t windows, std::int16_t extra, std::uint8_t depth = 0) {
  JobInput in;
  // "a b N" as the fuzzer spells it by default, so that mutations of the
  // seed keep naming the two files; any other text whole.
  char* end = nullptr;
  // Finding the prefix at position 0 is a starts-with test. For any other text strtol isn't
  // called, so end stays null and the text is kept whole.
  const long percent = text.rfind("a b ", 0) == 0 ? std::strtol(text.c_str() + 4, &end, 10) : 0;
  // The number must have digits and run to the end of the text, and it must fit the single signed
  // byte that holds it. "a b 25" becomes percent 25 with empty text, and job_text() spells it out
  // again; "a b" lacks the trailing space, so it stays whole.
  if (end != nullptr && *end == '\0' && end != text.c_str() + 4 && percent >= -128 && percent <= 127) {
    in.percent = static_cast<std::int8_t>(percent);
  } else {
    in.whole_text = true;
    in.text = text;
  }
  // Only 0 to 3 survive, as decode keeps the low two bits.
  in.windows = windows;
  // Added to the windows' length: 2 windows and -1 end the file one byte short of the second
  // window's edge.
  in.extra = extra;
  in.depth = depth;
  // Both files are pseudo-random, but from different seeds, so their pixels differ.
  in.first = {0, 1};
  in.second = {0, 2};
  in.old_output = true;
  return in;
}

// Takes and returns a copy, so calls nest. Patches are applied in the order added, after the
// headers, so a later one wins at the same offset and one in window 0 can spoil a header field.
JobInput with(JobInput in, Patch patch) {
  in.patches.push_back(patch);
  return in;
}

// An event before the `which`th call of kind `call`: a failure with
// `error`, or another program's act.
JobInput failing(JobInput in, sim::Call call, unsigned which, sim::Act act, int error = 0, int slot = 0) {
  fz::aim(in, slot, call, which, act, error);
  return in;
}

// A world: who (byte 14), modes (15), the file system and old file (16),
// limits (17), as fuzz/job_input.h lays them out.
JobInput in_world(JobInput in, std::uint8_t who, std::uint8_t modes, std::uint8_t system, std::uint8_t sizes = 0) {
  in.who = who;
  in.modes = modes;
  in.system = system;
  in.sizes = sizes;
  return in;
}

// The world's bits past the first 22 of its first use (fuzz/job_input.h).
JobInput quirks(JobInput in, std::uint8_t bits) {
  in.quirks = bits;
  return in;
}

JobInput without_old(JobInput in) {
  in.old_output = false;
  return in;
}

// An event aimed past the fourth call of its kind, or at an act past the
// first 32, needs byte 1's bits: aim() sets them.
JobInput then(JobInput in, sim::Call call, unsigned which, sim::Act act, int error = 0) {
  fz::aim(in, 1, call, which, act, error);
  return in;
}

// Seeds that each build the world one answer of one primitive needs (the
// table tools/fuzz-coverage.sh prints), most in both halves: with an old
// kolmu.bmp, and without one, where another program makes one (before the
// look, or at the name the first output takes) or none is needed.
std::vector<JobInput> reach_seeds() {
  using sim::Act;
  using sim::Call;
  namespace q = fz;
  const JobInput base = job("a b 30", 1, 10);
  // The look at kolmu.bmp: the O_PATH open of its name, after the folder's
  // own; on FAT, the look before a first name is taken by renaming comes
  // after the folder's open for its inode flags and the first look.
  constexpr sim::Call look = sim::Call::folder;
  constexpr unsigned first_look = 1, second_look_on_fat = 3;
  // The caller: root 0, the files' owner 1, a member of their group 2,
  // anyone else 3; the old file's owner in bits 2-3 (1: the files' owner).
  const std::uint8_t owner = 1 | 1 << 2, member = 2 | 1 << 2, other = 3 | 1 << 2;
  // Folder 0777 (index 0), the old file 0660 (index 4): the group may write.
  const std::uint8_t shared = 0 | 4 << 3;
  // A sticky folder (01777, index 5), another user's old file of 0666.
  const JobInput sticky = in_world(base, member | 16, 5 | 2 << 3, 0);
  // Before the look, another program makes kolmu.bmp: the caller's, 0644.
  auto made_before_look = [](JobInput in) {
    in.old_output = false;
    fz::aim(in, 0, look, first_look, sim::Act::create);
    return in;
  };
  // ... where the file system takes no mode change (fuzz/job_input.h).
  auto made_on_modeless = [](JobInput in) {
    in.old_output = false;
    fz::aim(in, 0, look, first_look, sim::Act::create, ENOSYS);
    return in;
  };
  // At the name a first output takes, another user's file appears; or
  // one appears before the look, empty.
  auto foreign_at_link = [](JobInput in, sim::Call at = sim::Call::link) {
    in.old_output = false;
    fz::aim(in, 0, at, 0, sim::Act::swap_foreign);
    return in;
  };
  auto foreign_before_look = [&](JobInput in) {
    in.old_output = false;
    fz::aim(in, 0, look, first_look, sim::Act::swap_foreign);
    return in;
  };
  // kolmu.bmp a symbolic link, which counts as none: a first output with
  // something at its name.
  auto symlink_old = [](JobInput in) {
    in.old_output = true;
    in.system = static_cast<std::uint8_t>((in.system & ~0x38u) | 3u << 3);
    return in;
  };
  // kolmu.bmp cut to half its length before the look: the output grows it.
  auto cut_before_look = [](JobInput in) {
    fz::aim(in, 0, look, first_look, sim::Act::cut);
    return in;
  };
  std::vector<JobInput> seeds;
  auto add_both = [&](const JobInput& in) {
    seeds.push_back(in);
    seeds.push_back(without_old(in));
  };
  // look_at lacking (a sandbox refusing faccessat), then writable_by_ids
  // for each class of caller; its list of groups asked again, or failing.
  for (const int error : {EPERM, ENOSYS}) {
    for (const std::uint8_t who : {std::uint8_t{0}, owner, member, other}) {
      seeds.push_back(failing(in_world(base, who, shared, 0), Call::access, 0, Act::fail, error));
      seeds.push_back(failing(made_before_look(in_world(base, who, shared, 0)), Call::access, 0, Act::fail, error, 1));
    }
  }
  JobInput many = failing(in_world(base, member, shared, 0), Call::access, 0, Act::fail, EPERM);
  many.many_groups = true;
  seeds.push_back(many);
  many.who = other;
  seeds.push_back(many);
  for (const unsigned which : {0u, 1u, 2u})
    seeds.push_back(failing(many, Call::groups, which, Act::fail, EIO, 1));
  seeds.push_back(failing(many, Call::allocate, 1, Act::fail, ENOMEM, 1));
  seeds.push_back(failing(in_world(base, other, shared, 0), Call::access, 0, Act::fail, EPERM));
  seeds.push_back(failing(seeds.back(), Call::groups, 0, Act::fail, EIO, 1));
  seeds.push_back(failing(in_world(base, other, shared, 0), Call::access, 0, Act::fail, ETXTBSY));
  // A file system whose statx says nothing of the flag, and whose inode
  // flags call says it keeps none; statx failing, the flags disowned.
  for (const int error : {ENOTTY, EINVAL, EOPNOTSUPP}) {
    add_both(failing(quirks(in_world(base, owner, shared, 0), q::statx_silent), Call::inode_flags, 0, Act::fail, error));
    add_both(failing(failing(in_world(base, owner, shared, 0), Call::flags, 0, Act::fail, EIO), Call::inode_flags, 0,
                     Act::fail, error, 1));
  }
  add_both(quirks(in_world(base, owner, shared, 0), q::statx_silent | q::no_inode_flags));
  add_both(failing(in_world(base, owner, shared, 0), Call::flags, 0, Act::fail, ENOSYS));
  add_both(failing(in_world(base, owner, shared, 0), Call::flags, 0, Act::fail, EINVAL));
  // O_TMPFILE refused or lacking in each way; a folder the caller may not
  // write.
  for (const int error : {EISDIR, EINVAL, EOPNOTSUPP, EACCES, EIO})
    add_both(failing(in_world(base, owner, shared, 0), Call::create, 0, Act::fail, error));
  add_both(in_world(base, 3, 1, 0));
  // The names drawn taken: three, or all sixteen; with and without
  // unnamed files.
  for (const std::uint8_t system : {std::uint8_t{0}, std::uint8_t{1}}) {
    JobInput taken = in_world(base, owner, shared, system);
    taken.names_taken = true;
    add_both(taken);
    add_both(quirks(taken, q::all_names_taken));
    seeds.push_back(foreign_at_link(taken));
  }
  // Naming the unnamed file: links refused in each way, first and
  // replacing; a first output whose name another program takes.
  for (const int error : {EMLINK, ENOSYS, EPERM, EACCES, EIO, EEXIST}) {
    seeds.push_back(failing(in_world(base, owner, shared, 0), Call::link, 0, Act::fail, error));
    seeds.push_back(without_old(failing(in_world(base, owner, shared, 0), Call::link, 0, Act::fail, error)));
    seeds.push_back(then(foreign_at_link(in_world(base, owner, 0, 0)), Call::link, 1, Act::fail, error));
    seeds.push_back(then(made_before_look(in_world(base, owner, 0, 0)), Call::link, 0, Act::fail, error));
  }
  seeds.push_back(foreign_at_link(in_world(base, owner, 0, 0)));
  seeds.push_back(foreign_at_link(in_world(base, member | 16, 5, 0)));
  // Without hard links or RENAME_NOREPLACE (FAT), each way the first
  // name is given.
  for (const std::uint8_t system : {std::uint8_t{3}, std::uint8_t{4}}) {
    const JobInput fat = without_old(in_world(base, owner, shared, system));
    seeds.push_back(fat);
    seeds.push_back(quirks(fat, q::no_rename_noreplace));
    for (const int error : {EINVAL, ENOSYS, EIO, EEXIST})
      seeds.push_back(failing(fat, Call::rename2, 0, Act::fail, error));
    seeds.push_back(failing(fat, Call::rename2, 0, Act::create));
    seeds.push_back(failing(quirks(fat, q::no_rename_noreplace), look, second_look_on_fat, Act::create));
    seeds.push_back(failing(quirks(fat, q::no_rename_noreplace), look, second_look_on_fat, Act::fail, EIO));
    seeds.push_back(failing(quirks(fat, q::no_rename_noreplace), Call::rename, 0, Act::fail, EIO));
    seeds.push_back(failing(quirks(fat, q::no_rename_noreplace), Call::rename, 0, Act::take_lease));
    // The old file's access where the file system keeps no modes.
    seeds.push_back(in_world(base, owner, 0, system));
    seeds.push_back(failing(in_world(base, owner, 0, system), Call::fstat, 4, Act::fail, EIO));
    seeds.push_back(failing(in_world(base, owner, 0, system), Call::fstat, 3, Act::fail, EIO));
    seeds.push_back(made_before_look(in_world(base, owner, 0, system)));
  }
  // The copy back in a sticky folder: the name given up, refused, failed,
  // or kept on FUSE; read back failing; written in place.
  for (const JobInput& in : {sticky, foreign_before_look(in_world(base, member | 16, 5, 0))}) {
    seeds.push_back(in);
    for (const int error : {EACCES, EPERM, EIO}) seeds.push_back(then(in, Call::unlink, 0, Act::fail, error));
    seeds.push_back(then(in, Call::room, 0, Act::fail, EIO));
    for (const unsigned which : {2u, 3u, 4u, 5u, 6u}) seeds.push_back(then(in, Call::read, which, Act::fail, EIO));
    for (const int error : {ENXIO, EACCES, EIO, EWOULDBLOCK}) seeds.push_back(then(in, Call::open, 2, Act::fail, error));
    seeds.push_back(then(in, Call::open, 2, Act::swap_terminal));
    seeds.push_back(then(in, Call::open, 2, Act::swap_fifo));
    seeds.push_back(then(in, Call::open, 2, Act::swap_folder));
    for (const int error : {EACCES, EAGAIN, EIO}) seeds.push_back(then(in, Call::lock, 0, Act::fail, error));
    seeds.push_back(then(in, Call::unlock, 0, Act::fail, EIO));
    seeds.push_back(then(in, Call::lock, 0, Act::take_lock));
    seeds.push_back(then(in, Call::lock, 0, Act::link_more));
    for (const int error : {ENOSPC, ENOSYS, EPERM, EOPNOTSUPP, EFBIG})
      seeds.push_back(then(in, Call::reserve, 1, Act::fail, error));
    seeds.push_back(then(in, Call::truncate, 0, Act::fail, EIO));
    seeds.push_back(then(in, Call::write, 1, Act::fail, EIO));
    seeds.push_back(then(in, Call::fstat, 5, Act::fail, EIO));
    seeds.push_back(then(in, Call::fstat, 6, Act::fail, EIO));
    seeds.push_back(then(in, Call::fstat, 7, Act::fail, EIO));
    seeds.push_back(then(in, Call::close, 3, Act::fail, EIO));
  }
  // A sticky folder on a file system that cannot reserve, with and
  // without figures: the growth found in room shown, or written as zeros.
  for (const std::uint8_t quirk : {std::uint8_t{0}, std::uint8_t{q::no_figures}}) {
    for (const bool cut : {false, true}) {
      JobInput in = quirks(in_world(base, member | 16, 5 | 2 << 3, 2), quirk);
      if (cut) in = cut_before_look(in);
      seeds.push_back(in);
      seeds.push_back(failing(in, Call::room, 0, Act::fail, EIO, 1));
      seeds.push_back(failing(in, Call::write, 0, Act::fail, ENOSPC, 1));
      seeds.push_back(failing(in, Call::write, 0, Act::fail, EPERM, 1));
      seeds.push_back(failing(in, Call::write, 0, Act::fail, EINVAL, 1));
      seeds.push_back(failing(in, Call::write, 0, Act::short_io, 0, 1));
      seeds.push_back(failing(in, Call::write, 1, Act::fail, EIO, 1));
      seeds.push_back(failing(in, Call::truncate, 0, Act::fail, EIO, 1));
      seeds.push_back(failing(in, Call::fstat, 6, Act::fail, EIO, 1));
      for (const std::uint8_t room : {std::uint8_t{3}, std::uint8_t{4}, std::uint8_t{6}}) {
        JobInput small = in_world(in, member | 16, 5 | 2 << 3, 2, static_cast<std::uint8_t>(room << 3));
        small.quirks = quirk;
        seeds.push_back(small);
      }
    }
    // Without an old file: another user's, empty, made before the look.
    const JobInput foreign = quirks(foreign_before_look(in_world(base, member | 16, 5, 2)), quirk);
    seeds.push_back(foreign);
    for (const int error : {ENOSPC, EPERM, EIO}) seeds.push_back(then(foreign, Call::write, 0, Act::fail, error));
    seeds.push_back(then(foreign, Call::room, 0, Act::fail, EIO));
    seeds.push_back(then(foreign, Call::truncate, 0, Act::fail, EIO));
    seeds.push_back(then(foreign, Call::close, 3, Act::fail, EIO));
    seeds.push_back(in_world(foreign, member | 16, 5, 2, 6 << 3));
  }
  // Append-only folders without unnamed files: kolmu.bmp made at its
  // name, judged first; taken meanwhile; failing after it was made.
  const JobInput append = without_old(in_world(base, owner | 32, 0, 1));
  seeds.push_back(append);
  for (const std::uint8_t sizes : {std::uint8_t{2}, std::uint8_t{2 << 3}, std::uint8_t{3 << 3}})
    seeds.push_back(in_world(append, owner | 32, 0, 1, sizes));
  seeds.push_back(quirks(append, q::no_figures));
  seeds.push_back(failing(append, Call::room, 0, Act::fail, EIO));
  seeds.push_back(failing(append, Call::limit, 0, Act::fail, EIO));
  seeds.push_back(failing(append, Call::create, 1, Act::create));
  seeds.push_back(failing(failing(append, Call::create, 1, Act::create), Call::open, 2, Act::fail, EIO, 1));
  for (const int error : {EACCES, EROFS, EIO, EEXIST}) seeds.push_back(failing(append, Call::create, 1, Act::fail, error));
  seeds.push_back(failing(in_world(append, owner | 32, 0, 2), Call::write, 0, Act::fail, ENOSPC));
  seeds.push_back(failing(quirks(in_world(append, owner | 32, 0, 2), q::no_figures), Call::write, 0, Act::fail, EIO));
  seeds.push_back(failing(quirks(in_world(append, owner | 32, 0, 2), q::no_figures), Call::write, 0, Act::fail, EPERM));
  seeds.push_back(failing(append, Call::reserve, 0, Act::fail, ENOSPC));
  seeds.push_back(failing(append, Call::close, 2, Act::fail, EIO));
  // A folder the caller may write and enter but not list (0300, index 2),
  // whose statx says nothing, without unnamed files: its inode flags cannot
  // be asked, so a first kolmu.bmp is made at its name. A job failing after
  // that takes it away again; or cannot: the folder does keep every entry,
  // the fresh name is taken, another program's file stands at the name by
  // then, the move or the removal fails.
  const JobInput unlisted = quirks(without_old(in_world(base, owner, 2, 1)), q::statx_silent);
  const JobInput unlisted_failing = failing(unlisted, Call::write, 0, Act::fail, EIO, 1);
  seeds.push_back(unlisted_failing);
  seeds.push_back(failing(quirks(without_old(in_world(base, owner | 32, 2, 1)), q::statx_silent), Call::write, 0, Act::fail, EIO));
  seeds.push_back(failing(unlisted_failing, Call::rename2, 0, Act::fail, EEXIST));
  seeds.push_back(failing(unlisted_failing, Call::rename2, 0, Act::fail, EIO));
  seeds.push_back(failing(unlisted_failing, Call::rename2, 0, Act::fail, EINTR));
  seeds.push_back(failing(unlisted_failing, Call::rename2, 0, Act::swap_foreign));
  seeds.push_back(failing(unlisted_failing, Call::unlink, 0, Act::fail, EIO));
  // The same with an old kolmu.bmp that another program removes before the
  // look, and the ways without a second event: the names drawn taken, no
  // RENAME_NOREPLACE.
  auto old_removed = [&](JobInput in) {
    in.old_output = true;
    fz::aim(in, 0, look, first_look, Act::remove);
    return in;
  };
  seeds.push_back(old_removed(unlisted_failing));
  seeds.push_back(old_removed(failing(quirks(in_world(base, owner | 32, 2, 1), q::statx_silent), Call::write, 0, Act::fail, EIO, 1)));
  seeds.push_back(old_removed(quirks(unlisted_failing, q::statx_silent | q::no_rename_noreplace)));
  JobInput unlisted_taken = quirks(unlisted_failing, q::statx_silent | q::all_names_taken);
  unlisted_taken.names_taken = true;
  seeds.push_back(unlisted_taken);
  seeds.push_back(old_removed(unlisted_taken));
  // The same with a symbolic link at the name; on a file system that cannot
  // reserve, whose O_TMPFILE fails.
  const JobInput append_link = symlink_old(append);
  seeds.push_back(append_link);
  for (const std::uint8_t sizes : {std::uint8_t{2}, std::uint8_t{6 << 3}}) seeds.push_back(in_world(append_link, owner | 32, 0, 1 | 3 << 3, sizes));
  seeds.push_back(quirks(append_link, q::no_figures));
  seeds.push_back(failing(append_link, Call::room, 0, Act::fail, EIO));
  seeds.push_back(failing(append_link, Call::create, 1, Act::remove));
  for (const int error : {EACCES, EIO}) seeds.push_back(failing(append_link, Call::create, 1, Act::fail, error));
  for (const bool old : {false, true}) {
    JobInput no_reserve = failing(in_world(base, owner | 32, 0, 2), Call::create, 0, Act::fail, EOPNOTSUPP);
    if (old) no_reserve = symlink_old(no_reserve);
    else no_reserve.old_output = false;
    for (const std::uint8_t quirk : {std::uint8_t{0}, std::uint8_t{q::no_figures}}) {
      const JobInput in = quirks(no_reserve, quirk);
      seeds.push_back(in);
      seeds.push_back(in_world(in, owner | 32, 0, in.system, 6 << 3));
      seeds.push_back(in_world(in, owner | 32, 0, in.system, 2));
      seeds.push_back(then(in, Call::room, 0, Act::fail, EIO));
      seeds.push_back(then(in, Call::room, 1, Act::fail, EIO));
      for (const int error : {ENOSPC, EPERM, EINVAL, EIO}) seeds.push_back(then(in, Call::write, 0, Act::fail, error));
      seeds.push_back(then(in, Call::truncate, 0, Act::fail, EIO));
      seeds.push_back(then(in, Call::close, 2, Act::fail, EIO));
    }
  }
  // A first output with a symbolic link at its name: linked (after the link
  // went), refused, lacking, failing; without hard links, renamed.
  const JobInput at_link = symlink_old(in_world(base, owner, shared, 0));
  seeds.push_back(at_link);
  seeds.push_back(failing(at_link, Call::link, 0, Act::remove));
  for (const int error : {EACCES, EMLINK, EIO}) seeds.push_back(failing(at_link, Call::link, 0, Act::fail, error));
  for (const std::uint8_t system : {std::uint8_t{3}, std::uint8_t{4}}) {
    const JobInput fat = symlink_old(in_world(base, owner, shared, system));
    seeds.push_back(fat);
    seeds.push_back(failing(fat, Call::rename2, 0, Act::remove));
    for (const int error : {EINVAL, EIO}) seeds.push_back(failing(fat, Call::rename2, 0, Act::fail, error));
    seeds.push_back(failing(quirks(fat, q::no_rename_noreplace), look, second_look_on_fat, Act::remove));
    // The old file's ACL unreadable: its group gets nothing, which FAT's
    // one mode for every file cannot give.
    const JobInput old = in_world(base, owner, 0, system);
    seeds.push_back(failing(old, Call::get_acl, 0, Act::fail, EIO));
    seeds.push_back(then(failing(old, Call::get_acl, 0, Act::fail, EIO), Call::fstat, 4, Act::fail, EIO));
    seeds.push_back(then(made_before_look(old), Call::get_acl, 0, Act::fail, EIO));
  }
  // Leases met while the ACL is read without /proc; the first input's.
  seeds.push_back(in_world(base, owner, shared, 5 | 1 << 6));
  seeds.push_back(then(made_before_look(in_world(base, owner, shared, 5)), Call::folder, 1, Act::take_lease));
  add_both(in_world(base, owner, shared, 1 << 7));
  add_both(failing(in_world(base, owner, shared, 0), Call::open, 0, Act::fail, EIO));
  for (const int error : {EIO, EACCES, ENOENT, ELOOP}) seeds.push_back(failing(in_world(base, owner, shared, 0), look, first_look, Act::fail, error));
  seeds.push_back(failing(in_world(base, owner, shared, 0), Call::access, 0, Act::fail, EIO));
  add_both(failing(failing(in_world(base, owner, shared, 0), Call::flags, 0, Act::fail, EIO), Call::inode_flags, 0,
                   Act::fail, EIO, 1));
  add_both(failing(failing(in_world(base, owner, shared, 0), Call::flags, 0, Act::fail, EIO), Call::folder, 1,
                   Act::fail, EIO, 1));
  // Without unnamed files, the named temporary refused or failing.
  for (const int error : {EACCES, EIO, EEXIST}) add_both(failing(in_world(base, owner, shared, 1), Call::create, 1, Act::fail, error));
  seeds.push_back(then(foreign_before_look(in_world(base, owner, shared, 0)), Call::access, 0, Act::fail, EPERM));
  seeds.push_back(then(foreign_before_look(in_world(base, member, shared, 0)), Call::access, 0, Act::fail, EPERM));
  // A symbolic link at the name on FAT, gone before the link: renamed into
  // place, the name taken again, the rename lacking or failing.
  for (const std::uint8_t system : {std::uint8_t{3}, std::uint8_t{4}}) {
    const JobInput gone = failing(symlink_old(in_world(base, owner, shared, system)), Call::link, 0, Act::remove);
    seeds.push_back(gone);
    seeds.push_back(then(gone, Call::rename2, 0, Act::create));
    for (const int error : {EINVAL, EIO}) seeds.push_back(then(gone, Call::rename2, 0, Act::fail, error));
  }
  // In place, an old file longer than the output (grown before the look):
  // cut first, the cut failing.
  for (const JobInput& in : {sticky, in_world(base, owner | 32, shared, 0)}) {
    const JobInput longer = failing(in, look, first_look, Act::grow);
    seeds.push_back(longer);
    seeds.push_back(then(longer, Call::truncate, 0, Act::fail, EIO));
    for (const unsigned which : {2u, 3u, 4u}) seeds.push_back(then(longer, Call::write, which, Act::fail, EIO));
  }
  // The writes in place failing, on a file system that writes zeros first.
  {
    const JobInput zeros = cut_before_look(quirks(in_world(base, member | 16, 5 | 2 << 3, 2), q::no_figures));
    for (const unsigned which : {2u, 3u, 4u})
      for (const int error : {EPERM, EOPNOTSUPP, EINVAL, EIO, ENOSPC})
        seeds.push_back(then(zeros, Call::write, which, Act::fail, error));
  }
  // A read-only mount where kolmu.bmp appeared before the look, past the
  // file-size limit: written in place, refused, given back.
  {
    const JobInput bound = in_world(made_before_look(base), owner | 64, shared, 0, 4);
    seeds.push_back(bound);
    for (const unsigned which : {3u, 4u, 5u, 6u}) seeds.push_back(then(bound, Call::fstat, which, Act::fail, EIO));
    seeds.push_back(then(bound, Call::truncate, 0, Act::fail, EIO));
  }
  // Closes failing once the new file is in place, by each way.
  for (const JobInput& in : {base, sticky, in_world(base, owner | 32, shared, 0), without_old(base),
                             foreign_before_look(in_world(base, member | 16, 5, 0))})
    for (const unsigned which : {3u, 4u, 5u, 6u, 7u}) seeds.push_back(then(in, Call::close, which, Act::fail, EIO));
  // A sandbox that refuses the access check: another user's file appears
  // before the look, the groups cannot be listed.
  for (const std::uint8_t who : {owner, member, other}) {
    JobInput sandboxed = in_world(base, who, shared, 0);
    sandboxed.access_refused = true;
    seeds.push_back(sandboxed);
    seeds.push_back(then(foreign_before_look(sandboxed), Call::groups, 0, Act::fail, EIO));
    seeds.push_back(then(foreign_before_look(sandboxed), Call::groups, 1, Act::fail, EIO));
  }
  // Without an old file, the folder's flag is asked where there are no
  // unnamed files.
  {
    const JobInput first = without_old(in_world(base, owner, shared, 1));
    seeds.push_back(failing(first, Call::flags, 0, Act::fail, EIO));
    seeds.push_back(quirks(first, q::statx_silent));
    seeds.push_back(failing(quirks(first, q::statx_silent), Call::inode_flags, 0, Act::fail, EIO));
    seeds.push_back(failing(quirks(first, q::statx_silent), Call::folder, 1, Act::fail, EIO));
    seeds.push_back(failing(quirks(first, q::statx_silent), Call::folder, 2, Act::fail, EIO));
  }
  // /proc gone between the look and the link: the bytes moved to a named
  // file, first, with a link at the name, or replacing; in an append-only
  // folder made at kolmu.bmp.
  for (const JobInput& in : {without_old(in_world(base, owner, shared, 0)), symlink_old(in_world(base, owner, shared, 0)),
                             in_world(base, owner, shared, 0), without_old(in_world(base, owner | 32, shared, 0)),
                             in_world(base, member | 16, 5 | 2 << 3, 0)}) {
    const JobInput hidden = failing(in, Call::link, 0, Act::hide_proc);
    seeds.push_back(hidden);
    for (const int error : {EIO, EACCES}) seeds.push_back(then(hidden, Call::create, 1, Act::fail, error));
    seeds.push_back(then(hidden, Call::reserve, 1, Act::fail, ENOSPC));
    seeds.push_back(then(hidden, Call::read, 4, Act::fail, EIO));
    seeds.push_back(then(hidden, Call::write, 2, Act::fail, EIO));
    seeds.push_back(then(hidden, Call::dup, 1, Act::fail, EIO));
    seeds.push_back(then(hidden, Call::rename, 0, Act::fail, EIO));
    for (const unsigned which : {4u, 5u, 6u}) seeds.push_back(then(hidden, Call::close, which, Act::fail, EIO));
  }
  // A kernel that names a file from its descriptor: with /proc and without
  // (file system 5), first and replacing, the link failing as the folder
  // or a sandbox would, /proc gone before it.
  auto linking = [](JobInput in) {
    in.empty_link = true;
    return in;
  };
  for (const JobInput& in : {without_old(in_world(base, owner, shared, 0)), in_world(base, owner, shared, 0),
                             without_old(in_world(base, owner, shared, 5)), in_world(base, owner, shared, 5),
                             in_world(base, member, 6 << 3, 5)}) {
    seeds.push_back(linking(in));
    for (const int error : {EEXIST, EACCES, ENOENT, EPERM, EIO})
      seeds.push_back(linking(failing(in, Call::link, 0, Act::fail, error)));
    seeds.push_back(linking(failing(in, Call::link, 0, Act::hide_proc)));
  }
  // Replacing a kolmu.bmp with a second name where /proc went and the named
  // file is refused: in place is refused too.
  seeds.push_back(then(failing(in_world(base, owner, shared, 6 << 3), Call::link, 0, Act::hide_proc), Call::create, 1,
                       Act::fail, EACCES));
  seeds.push_back(then(failing(in_world(base, owner, shared, 0), Call::link, 0, Act::hide_proc), Call::create, 1,
                       Act::fail, EACCES));
  // Another job's output at the name in an append-only folder, written in
  // place, the write failing.
  for (const unsigned which : {2u, 3u})
    seeds.push_back(then(failing(without_old(in_world(base, owner | 32, shared, 0)), Call::link, 0, Act::create), Call::write,
                         which, Act::fail, EIO));
  // A first output whose name another job takes: renamed over it once
  // named, where /proc went meanwhile.
  seeds.push_back(then(failing(without_old(in_world(base, owner, shared, 0)), Call::link, 0, Act::create), Call::link, 1,
                       Act::hide_proc));
  // kolmu.bmp made before the look where there are no ACLs, or on FAT: the
  // access given by mode, failing, or where no mode can be set, judged.
  for (const int error : {EIO, EPERM, ENOSYS, EOPNOTSUPP}) {
    seeds.push_back(then(made_before_look(in_world(base, owner, shared, 6)), Call::chmod, 0, Act::fail, error));
    seeds.push_back(failing(in_world(base, owner, shared, 6), Call::chmod, 0, Act::fail, error));
  }
  // Another user's old file the caller may write (0666): the group cannot
  // be given, the ACL not set, no mode either; judged by what it shows.
  seeds.push_back(then(failing(in_world(base, other, 2 << 3, 0), Call::set_acl, 0, Act::fail, EIO), Call::chmod, 0,
                       Act::fail, EPERM));
  for (const std::uint8_t system : {std::uint8_t{0}, std::uint8_t{3}})
    seeds.push_back(then(made_before_look(in_world(base, owner, shared, system)), Call::chmod, 0, Act::fail, EPERM));
  // Made before the look on a file system that takes no mode change: the
  // access judged by what it shows, that look failing.
  seeds.push_back(then(made_on_modeless(in_world(base, owner, shared, 6)), Call::fstat, 4u, Act::fail, EIO));
  // Where the job first asks whether the kernel links from a descriptor (a
  // link of the folder to "."), the first output's own link is the second
  // and a renamed one's the third.
  for (const int error : {EACCES, EMLINK, EIO})
    seeds.push_back(failing(symlink_old(in_world(base, owner, shared, 0)), Call::link, 1, Act::fail, error));
  seeds.push_back(failing(symlink_old(in_world(base, owner, shared, 0)), Call::link, 1, Act::hide_proc));
  seeds.push_back(then(failing(without_old(in_world(base, owner, shared, 0)), Call::link, 1, Act::create), Call::link, 2,
                       Act::hide_proc));
  // /proc gone at a first output's own link in an append-only folder (the
  // second link, after the kernel was asked): the bytes moved to kolmu.bmp
  // made at its name, the copy's write or the flush then failing.
  const JobInput append_hidden = failing(without_old(in_world(base, owner | 32, shared, 0)), Call::link, 1, Act::hide_proc);
  seeds.push_back(append_hidden);
  seeds.push_back(then(append_hidden, Call::write, 2, Act::fail, EIO));
  seeds.push_back(then(append_hidden, Call::dup, 1, Act::fail, EIO));
  // No /proc: the unnamed file cannot be linked to its name, first or
  // with a link at the name.
  seeds.push_back(without_old(in_world(base, owner, shared, 5)));
  seeds.push_back(symlink_old(in_world(base, owner, shared, 5)));
  // Written in place (a folder that takes no new file, 0500; a sticky
  // one), the file-size limit one byte short of the output or one byte:
  // the reservation refused, the file cut back, or left past the limit.
  for (const JobInput& in : {in_world(made_before_look(base), owner, 4, 0), in_world(base, owner, 4, 0), sticky}) {
    for (const std::uint8_t limit : {std::uint8_t{2}, std::uint8_t{4}}) {
      const JobInput limited = in_world(in, in.who, in.modes, in.system, limit);
      seeds.push_back(limited);
      seeds.push_back(then(limited, Call::truncate, 0, Act::fail, EIO));
      for (const unsigned which : {3u, 4u, 5u, 6u}) seeds.push_back(then(limited, Call::fstat, which, Act::fail, EIO));
    }
  }
  // Another job's kolmu.bmp at the name in an append-only folder: written
  // in place. No /proc there: the bytes made at the name, the flush failing.
  seeds.push_back(failing(without_old(in_world(base, owner | 32, shared, 0)), Call::link, 0, Act::create));
  seeds.push_back(failing(without_old(in_world(base, owner | 32, shared, 5)), Call::dup, 1, Act::fail, EIO));
  seeds.push_back(failing(without_old(in_world(base, owner | 32, shared, 5)), Call::close, 4, Act::fail, EIO));
  // A name that leads through something not a folder; calls interrupted.
  seeds.push_back(failing(in_world(base, owner, shared, 0), Call::link, 0, Act::fail, ENOTDIR));
  seeds.push_back(failing(without_old(in_world(base, owner, shared, 0)), Call::link, 0, Act::fail, ENOTDIR));
  seeds.push_back(failing(in_world(base, owner, shared, 5), Call::open, 2, Act::fail, EINTR));
  seeds.push_back(failing(in_world(base, owner, shared, 5), Call::get_acl, 1, Act::fail, EINTR));
  seeds.push_back(then(failing(sticky, look, first_look, Act::grow), Call::truncate, 0, Act::fail, EINTR));
  // In place in a folder that takes no new file, the old file cut to half
  // before the look and the limit one byte short: the reservation refused,
  // the cut back's look failing.
  for (const unsigned which : {4u, 5u, 6u})
    seeds.push_back(then(cut_before_look(in_world(base, owner, 4, 0, 2)), Call::fstat, which, Act::fail, EIO));
  // An old file in an append-only folder, written in place at once.
  seeds.push_back(in_world(base, owner | 32, shared, 0));
  seeds.push_back(failing(in_world(base, owner | 32, shared, 0), Call::fstat, 3, Act::grow_huge));
  seeds.push_back(failing(in_world(base, owner | 32, shared, 0), Call::open, 2, Act::grow));
  // The old file's access given on: the ACL set and dropped, each failing.
  const JobInput acl = in_world(base, 0, 0 | 64, 0);
  seeds.push_back(acl);
  seeds.push_back(failing(acl, Call::set_acl, 0, Act::fail, EIO));
  seeds.push_back(failing(failing(acl, Call::set_acl, 0, Act::fail, EIO), Call::remove_acl, 0, Act::fail, EIO, 1));
  seeds.push_back(failing(in_world(base, 0, 0 | 128, 0), Call::remove_acl, 0, Act::fail, EIO));
  for (const int error : {EIO, EPERM, ENOSYS, EOPNOTSUPP}) {
    seeds.push_back(failing(in_world(base, owner, shared, 0), Call::chmod, 0, Act::fail, error));
    seeds.push_back(failing(made_before_look(in_world(base, owner, shared, 0)), Call::chmod, 0, Act::fail, error, 1));
  }
  seeds.push_back(failing(made_before_look(in_world(base, owner, shared, 0)), Call::rename, 0, Act::fail, EPERM, 1));
  seeds.push_back(failing(made_before_look(in_world(base, owner, shared, 0)), Call::rename, 0, Act::fail, EIO, 1));
  seeds.push_back(failing(made_before_look(in_world(base, owner, shared, 0)), Call::rename, 0, Act::take_lease, 0, 1));
  seeds.push_back(failing(made_before_look(in_world(base, owner, shared, 0)), Call::get_acl, 0, Act::fail, EIO, 1));
  // Leases and locks held for ever: the wait's bound runs out.
  seeds.push_back(quirks(in_world(base, owner, shared, 1 << 6), q::held_for_ever));
  seeds.push_back(quirks(in_world(base, owner, shared, 1 << 7), q::held_for_ever));
  seeds.push_back(quirks(in_world(base, owner | 32, shared, 7 << 3), q::held_for_ever));
  seeds.push_back(quirks(failing(in_world(base, owner, shared, 0), Call::rename, 0, Act::take_lease), q::held_for_ever));
  seeds.push_back(quirks(failing(made_before_look(in_world(base, owner, shared, 0)), Call::rename, 0, Act::take_lease, 0, 1),
                         q::held_for_ever));
  // An input grown past 2 GiB between its open and its look.
  seeds.push_back(failing(in_world(base, owner, shared, 0), Call::fstat, 0, Act::grow_huge, 0, 0));
  fz::aim(seeds.back(), 0, Call::fstat, 0, Act::grow_huge, 0, true);
  // The job's own mixes on CPUs without AVX-512, without AVX2, with
  // neither, at each depth.
  for (const std::uint8_t kernels : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
    for (const std::uint8_t depth : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}}) {
      // A small pair: the fuzzer pretends only there (fuzz/job_fuzzer.cpp).
      JobInput in = job("a b 37", 0, 2000, depth);
      in.kernels = kernels;
      seeds.push_back(in);
    }
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  std::filesystem::create_directories(root / "parse");
  std::filesystem::create_directories(root / "job");

  const std::vector<std::string> texts = {
      "day.bmp night.bmp 25", "", " \t\n\v\f\r ", "a.bmp b.bmp", "a.bmp b.bmp -",
      "a.bmp b.bmp +-5", "a.bmp b.bmp 0x50", "a.bmp b.bmp 40abc more", "a.bmp b.bmp 33.9",
      "a.bmp b.bmp +25", "a.bmp b.bmp 010", "a.bmp b.bmp -99999999999999999999",
      "a.bmp b.bmp 2147483648", "\t\na.bmp\f\r b.bmp\v 7", "'a' \"b\" %s%n 5",
      "\xA0" "a\x85 \xFF\xE9 5", std::string(99, 'n') + " b 1", std::string(100, 'n') + " b 1",
      std::string("a b\0 25", 7)};
  int n = 0;
  for (const std::string& text : texts) {
    write_file(root / "parse" / ("seed-" + std::to_string(n++)), Bytes(text.begin(), text.end()));
  }

  using kolmu_impl::offset::bits_per_pixel;
  using kolmu_impl::offset::height;
  using kolmu_impl::offset::pixels;
  using kolmu_impl::offset::signature;
  using kolmu_impl::offset::width;
  constexpr auto depth_field = static_cast<std::int16_t>(bits_per_pixel);
  JobInput no_old = job("a b 50", 0, 200, 1);
  no_old.old_output = false;
  JobInput no_headers = job("a b 5", 0, 100);
  no_headers.headers = false;
  JobInput constant = job("a b 33", 1, 7, 2);
  constant.first = {1, 0xFF};
  constant.second = {2, 3};
  const std::vector<JobInput> seeds = {
      // Each depth, small and across one, two and three windows.
      job("a b 25", 0, 60), job("a b 50", 0, 61, 1), job("a b 75", 0, 62, 2),
      job("a b 40", 1, -2, 1), job("a b 40", 1, 1, 1), job("a b 40", 1, 3), job("a b 60", 1, 54),
      job("a b 60", 2, -1, 2), job("a b 60", 2, 55, 1), job("a b 10", 3, 4), job("a b 90", 3, -3, 1),
      no_old, constant, no_headers,
      [] { JobInput in = job("", 1, 2, 1); in.whole_text = false; in.percent = 77; return in; }(),
      [] { JobInput in = job(" more", 2, 3); in.whole_text = false; in.percent = -5; return in; }(),
      [] { JobInput in = job("", 3, -2, 2); in.whole_text = false; in.percent = 110; return in; }(),
      // Percentages, names and texts.
      job("b a 100", 0, 90), job("a b -3", 0, 90), job("kolmu.bmp b 40", 1, 9),
      job("a kolmu.bmp 40", 0, 90), job("a a 60", 1, 0), job("c b 5", 0, 90), job("a c 5", 0, 90),
      job("a b", 0, 90), job("a b 5", 0, 0), job("a b 5", 0, 29), job("a b 5", 0, 30),
      job("a b 5", 0, 54),
      // What the pair checks refuse: an 8-bit pair, a width, a height, a
      // depth, a length, a signature.
      job("a b 5", 0, 90, 3), job("a b 5", 1, 90, 3),
      with(job("a b 5", 0, 90), {1, 0, static_cast<std::int16_t>(width), 4}),
      with(job("a b 5", 2, 0), {1, 0, static_cast<std::int16_t>(height + 3), 0xFF}),
      with(job("a b 5", 0, 90), {2, 0, depth_field, 32}),
      with(job("a b 5", 0, 90), {0, 0, depth_field + 1, 1}),
      [] { JobInput in = job("a b 5", 1, 10); in.second_extra = 1; return in; }(),
      with(job("a b 5", 0, 90), {0, 0, static_cast<std::int16_t>(signature + 1), 'X'}),
      with(job("a b 5", 0, 90), {1, 0, static_cast<std::int16_t>(signature), 'X'}),
      // Patches at window edges.
      with(with(job("a b 45", 2, 100, 1), {2, 1, -1, 0xFF}), {0, 1, 0, 0}),
      with(job("a b 45", 3, 1, 1), {1, 3, 0, 0x80}),
      // Events: reads of either input, the reservation, each window's
      // write, the create, the windows' block, the rename, the lock.
      failing(job("a b 30", 2, 10), sim::Call::read, 3, sim::Act::fail, EIO),
      failing(job("a b 30", 2, 10), sim::Call::read, 2, sim::Act::short_io),
      failing(job("a b 30", 1, 10), sim::Call::read, 1, sim::Act::cut),
      failing(job("a b 30", 2, 10), sim::Call::reserve, 0, sim::Act::fail, ENOSPC),
      failing(job("a b 30", 2, 10), sim::Call::reserve, 0, sim::Act::fail, EOPNOTSUPP),
      failing(job("a b 30", 2, 10), sim::Call::write, 1, sim::Act::fail, ENOSPC),
      failing(job("a b 30", 3, 10), sim::Call::write, 2, sim::Act::short_io),
      failing(job("a b 30", 1, 10), sim::Call::create, 0, sim::Act::fail, EACCES),
      failing(job("a b 30", 1, 10), sim::Call::create, 0, sim::Act::fail, EEXIST),
      failing(job("a b 30", 1, 10), sim::Call::allocate, 0, sim::Act::fail, EIO),
      failing(job("a b 30", 1, 10), sim::Call::rename, 0, sim::Act::fail, EXDEV),
      failing(job("a b 30", 1, 10), sim::Call::rename, 0, sim::Act::swap_fifo),
      failing(job("a b 30", 1, 10), sim::Call::link, 0, sim::Act::create),
      failing(job("a b 30", 1, 10), sim::Call::open, 0, sim::Act::fail, EACCES),
      // Worlds: another user in a sticky folder, an append-only folder, a
      // read-only mount with kolmu.bmp bound into it, FAT, no O_TMPFILE,
      // no /proc, an ACL, a default ACL, a file-size limit of exactly the
      // output, a full disk, a folder the caller may not list.
      in_world(job("a b 30", 1, 10), 2 | 1 << 2 | 16, 5 | 2 << 3, 0),
      in_world(job("a b 30", 1, 10), 1 | 32, 1, 0),
      in_world(job("a b 30", 1, 10), 1 | 64 | 128, 1, 0),
      in_world(job("a b 30", 1, 10), 1, 1, 3),
      in_world(job("a b 30", 1, 10), 1, 1, 1),
      in_world(job("a b 30", 1, 10), 1, 1, 5),
      in_world(job("a b 30", 1, 10), 0, 1 | 4 << 3 | 64, 0),
      in_world(job("a b 30", 1, 10), 1, 1 | 128, 0),
      in_world(job("a b 30", 1, 10), 1, 1, 0, 1),
      in_world(job("a b 30", 1, 10), 1, 1, 0, 1 << 3),
      in_world(job("a b 30", 1, 10), 1, 2, 0),
      // Old files of each kind, an old file locked by another program.
      in_world(job("a b 30", 1, 10), 0, 1, 1 << 3), in_world(job("a b 30", 1, 10), 0, 1, 2 << 3),
      in_world(job("a b 30", 1, 10), 0, 1, 3 << 3), in_world(job("a b 30", 1, 10), 0, 1, 4 << 3),
      in_world(job("a b 30", 1, 10), 0, 1, 5 << 3), in_world(job("a b 30", 1, 10), 0, 1, 6 << 3),
      in_world(job("a b 30", 1, 10), 1 | 32, 1, 7 << 3),
  };
  n = 0;
  for (const JobInput& seed : seeds) {
    write_file(root / "job" / ("seed-" + std::to_string(n++)), kolmu_impl::fuzz::encode(seed));
  }
  n = 0;
  for (const JobInput& seed : reach_seeds()) {
    write_file(root / "job" / ("reach-" + std::to_string(n++)), kolmu_impl::fuzz::encode(seed));
  }
  // Inputs the job fuzzer failed on, as it found them but for byte 17's
  // bits 6 and 7, which meant nothing then and were cleared when they came
  // to mean a sandbox and many groups, and the first one's text length
  // (byte 12), 131 cut to the 15 bytes that follow, written 15 when bit 7
  // came to mean the kernel's link: a failed job in place
  // that gave kolmu.bmp back a length past the file-size limit (SIGXFSZ);
  // a replacement in an append-only folder whose statx and inode flags a
  // sandbox refused, which left its temporary's name there; a first output
  // without /proc on a disk with room for one copy, which the kernel,
  // untried, refused to link from its descriptor, so that its bytes had to
  // move to a named file (the kernel is now asked before they are written).
  const std::vector<Bytes> regressions = {
      {0x0f, 0x01, 0x04, 0x00, 0x00, 0x00, 0x03, 0x83, 0x83, 0x83, 0x14, 0xa0, 0x0f, 0x83, 0x83, 0xa9, 0x7e, 0x06, 0x40, 0x00, 0x00, 0x00, 0x73, 0x0a, 0xfd, 0xff, 0x61, 0x0f, 0xff, 0xff, 0x01, 0x07, 0x27, 0x07, 0x04, 0x00, 0xe1},
      {0x0f, 0x01, 0x04, 0x00, 0x00, 0x00, 0x6f, 0x74, 0x68, 0x15, 0x13, 0x40, 0x62, 0x29, 0x22, 0xf7, 0x00, 0x3b, 0x1b, 0x10, 0xd8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff},
      {0x02, 0x01, 0x0a, 0x00, 0x00, 0x00, 0x01, 0xc7, 0x01, 0x42, 0x1e, 0x00, 0x00, 0x20, 0x00, 0x16, 0x05, 0x97, 0x00, 0x00, 0x00, 0x00},
  };
  n = 0;
  for (const auto& bytes : regressions)
    write_file(root / "job" / ("regression-" + std::to_string(n++)), bytes);
  return 0;
}
