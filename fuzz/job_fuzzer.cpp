// Whole jobs on files grown from the input (fuzz/job_input.h), run
// in-process as the export runs them, in a world the input chooses on the
// simulated file system (tests/sim_fs.h), and held against the rules in
// tests/rules.h. The files are named "a" and "b"; a text that names other
// files is still checked for everything but its outcome.
//
// Events come before a call of a kind (the second write, the first lock),
// so that a fallback only a failed run takes can itself be failed. Where
// the world allows the job (a folder the caller may write, a file system
// that can do what the job needs, room, no event), its answer must be the
// rules' exactly; elsewhere it may fail to open or to write, but never
// succeed where the rules refuse, never change any file but kolmu.bmp,
// never widen kolmu.bmp's access, and always give back what it took.
// KOLMU_FUZZ_STATS set in the environment prints, at exit, how many jobs
// ran how many windows and reached each outcome, in each file system
// (tools/fuzz.sh reads it).

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "blend/kernels.h"
#include "entry/result.h"
#include "entry/run.h"
#include "fuzz/harness.h"
#include "fuzz/job_input.h"
#include "fuzz/reference.h"
#include "tests/rules.h"
#include "tests/sim_fs.h"
#include "tests/texts.h"

using kolmu_impl::Outcome;
using kolmu_impl::fuzz::require;
using kolmu_impl::test::Bytes;
namespace fz = kolmu_impl::fuzz;
namespace sim = kolmu_impl::test::sim;

namespace {

constexpr uid_t files_owner = 1000;
constexpr gid_t files_group = 1000;

struct Setting {
  fz::FileSystem system = fz::FileSystem::ext4;
  fz::OldKind old = fz::OldKind::regular;
  bool old_output = false;
  bool sticky = false, append_only = false, read_only = false, bound = false;
  bool old_acl = false, default_acl = false, old_lease = false, first_lease = false;
  unsigned folder_mode = 0755, old_mode = 0644;
  uid_t old_owner = 0;
  fz::Size limit = fz::Size::unlimited, room = fz::Size::unlimited;
  bool events = false;
  unsigned quirks = 0;
  // The temporary names laid out before the job, another program's files.
  std::vector<std::string> taken;
};

// The names the simulation's draws give, in order (tests/sim_fs.cpp's
// clock_mix), as the file layer spells a temporary's.
std::string drawn_name(std::uint64_t draw) {
  char name[32];
  std::snprintf(name, sizeof name, ".kolmu-%016llx.tmp",
                static_cast<unsigned long long>(0x5eed5eed00000000ull + draw * 0x9E3779B97F4A7C15ull));
  return name;
}

std::uint64_t measure(fz::Size size, std::uint64_t length, std::uint64_t none) {
  switch (size) {
    case fz::Size::unlimited: return none;
    case fz::Size::exact: return length;
    case fz::Size::less: return length > 0 ? length - 1 : 0;
    case fz::Size::more: return length + 1;
    case fz::Size::one: return 1;
    case fz::Size::half: return length / 2;
    case fz::Size::none: return 0;
    case fz::Size::twice: return 2 * length;
  }
  return none;
}

// The world the input chooses, and the files laid out in it.
Setting lay_out(const fz::JobInput& in, const Bytes& first, const Bytes& second) {
  Setting set;
  set.system = static_cast<fz::FileSystem>(in.system & 7);
  set.old = static_cast<fz::OldKind>(in.system >> 3 & 7);
  set.old_output = in.old_output;
  set.sticky = (in.who & 16) != 0;
  set.append_only = (in.who & 32) != 0;
  set.read_only = (in.who & 64) != 0;
  // A mount point is a regular file bound over another.
  set.bound = (in.who & 128) != 0 && (set.old == fz::OldKind::regular || set.old == fz::OldKind::two_names ||
                                      set.old == fz::OldKind::locked);
  set.folder_mode = fz::folder_modes[in.modes & 7] | (set.sticky ? S_ISVTX : 0u);
  set.sticky = (set.folder_mode & S_ISVTX) != 0;  // the table has a sticky mode of its own
  set.old_mode = fz::file_modes[in.modes >> 3 & 7];
  set.old_acl = (in.modes & 64) != 0;
  set.default_acl = (in.modes & 128) != 0;
  set.old_lease = (in.system & 64) != 0;
  set.first_lease = (in.system & 128) != 0;
  set.limit = static_cast<fz::Size>(in.sizes & 7);
  set.room = static_cast<fz::Size>(in.sizes >> 3 & 7);
  set.events = in.event_on[0] || in.event_on[1];
  set.quirks = in.quirks;
  // A file system whose FS_IOC_GETFLAGS says it keeps no such flags has no
  // append-only folder (tests/sim_fs.h): where the input asks for both, the
  // folder is an ordinary one.
  bool flags_disowned = (set.quirks & fz::no_inode_flags) != 0 || set.system == fz::FileSystem::fat ||
                        set.system == fz::FileSystem::exfat;
  for (int slot = 0; slot < 2; ++slot) {
    const fz::EventKind& kind = fz::acts[in.events[slot].act()];
    flags_disowned |= in.event_on[slot] && kind.act == sim::Act::fail && sim::disowns_flags(kind.error) &&
                      static_cast<sim::Call>(in.events[slot].call % static_cast<unsigned>(sim::Call::count)) ==
                          sim::Call::inode_flags;
  }
  if (flags_disowned) set.append_only = false;

  sim::World world;
  // The third caller is of the files' group through a supplementary group
  // alone, as the kernel and the layer must both see.
  constexpr uid_t callers[] = {0, files_owner, 1001, 2000};
  constexpr gid_t groups[] = {0, files_group, 1001, 2000};
  world.uid = callers[in.who & 3];
  world.gid = groups[in.who & 3];
  if ((in.who & 3) == 2) world.groups = {files_group};
  // More groups than the layer's list on the stack holds: asked again.
  if (in.many_groups) {
    const bool member = (in.who & 3) == 2;
    world.groups.clear();
    for (gid_t g = 0; g < 69; ++g) world.groups.push_back(5000 + g);
    world.groups.push_back(member ? files_group : 5069);
  }
  world.folder_owner = files_owner;
  world.folder_group = files_group;
  world.folder_mode = set.folder_mode;
  world.append_only = set.append_only;
  world.read_only = set.read_only;
  switch (set.system) {
    case fz::FileSystem::no_tmpfile: world.can.tmpfile = false; break;
    case fz::FileSystem::no_reserve: world.can.reserve = false; break;
    case fz::FileSystem::fat:
    case fz::FileSystem::exfat:
      // Neither keeps the append-only flag, nor says anything of it.
      world.can = {false, false, false, false, set.system == fz::FileSystem::exfat};
      world.can.attributes = world.can.inode_flags = false;
      world.fixed_mode = 0755;
      // FAT as the kernel's vfat; exFAT as exfat-fuse, a FUSE file system.
      world.magic = set.system == fz::FileSystem::fat ? 0x4d44 : 0x65735546;
      break;
    case fz::FileSystem::no_proc: world.proc = false; break;
    case fz::FileSystem::no_xattrs: world.can.xattrs = false; break;
    default: break;
  }
  if ((set.quirks & fz::statx_silent) != 0) world.can.attributes = false;
  if ((set.quirks & fz::no_inode_flags) != 0) world.can.inode_flags = false;
  if ((set.quirks & fz::no_figures) != 0) world.can.figures = false;
  if ((set.quirks & fz::no_rename_noreplace) != 0) world.can.rename_noreplace = false;
  world.access_refused = in.access_refused;
  // An event that makes a file on a file system refusing mode changes
  // (fuzz/job_input.h's acts) chooses that file system for the world.
  for (int slot = 0; slot < 2; ++slot) {
    const fz::EventKind& kind = fz::acts[in.events[slot].act()];
    if (in.event_on[slot] && kind.act == sim::Act::create && kind.error != 0) world.chmod_error = kind.error;
  }
  world.empty_link_error = in.empty_link ? 0 : ENOENT;
  if (set.default_acl) world.default_acl = sim::acl(0750, true, 5);
  const std::uint64_t length = first.size();
  world.size_limit = measure(set.limit, length, ~std::uint64_t{0});
  // Room past what the laid-out files take.
  const std::uint64_t taken = first.size() + 2 * second.size();
  world.free_bytes = taken + measure(set.room, length, std::uint64_t{1} << 40);
  sim::reset(world);

  auto owned = [](sim::Node& node, uid_t uid, gid_t gid) {
    node.uid = uid;
    node.gid = gid;
  };
  // Lent, not copied (tests/sim_fs.h): the world is reset before the
  // next job grows them again.
  owned(sim::put_shared("a", first, 0644), files_owner, files_group);
  owned(sim::put_shared("b", second, 0644), files_owner, files_group);
  // Another program's files at the first names the job draws.
  if (in.names_taken) {
    const std::uint64_t count = (set.quirks & fz::all_names_taken) != 0 ? 16 : 3;
    for (std::uint64_t draw = 1; draw <= count; ++draw) {
      set.taken.push_back(drawn_name(draw));
      owned(sim::put(set.taken.back(), Bytes(7, 0x7A), 0600), 3000, 3000);
    }
  }
  // Leases and locks of other programs, let go within the layer's wait, or
  // never.
  const bool for_ever = (set.quirks & fz::held_for_ever) != 0;
  const std::uint64_t lease = for_ever ? ~std::uint64_t{0} : 30;
  if (set.first_lease) sim::at("a")->lease = lease;
  if (in.old_output) {
    constexpr uid_t owners[] = {0, files_owner, 0, 3000};
    set.old_owner = (in.who >> 2 & 3) == 0 ? world.uid : owners[in.who >> 2 & 3];
    sim::Node* old = nullptr;
    switch (set.old) {
      case fz::OldKind::fifo: old = &sim::put("kolmu.bmp", sim::Kind::fifo); break;
      case fz::OldKind::folder: old = &sim::put("kolmu.bmp", sim::Kind::folder, 0755); break;
      case fz::OldKind::terminal: old = &sim::put("kolmu.bmp", sim::Kind::terminal, 0666); break;
      case fz::OldKind::symlink:
        old = &sim::put("kolmu.bmp", sim::Kind::link, 0777);
        old->target = "a";
        break;
      case fz::OldKind::first_file: sim::link_name("a", "kolmu.bmp"); break;
      default:
        old = &sim::put_shared("kolmu.bmp", second, set.old_mode);
        owned(*old, set.old_owner, set.old_owner == 0 ? 0 : files_group);
        if (set.old_acl) {
          old->acl = sim::acl(set.old_mode, true, set.old_mode >> 3 & 7);
          old->acl_broken = set.system == fz::FileSystem::broken_acl;
        }
        if (set.old == fz::OldKind::two_names) sim::link_name("kolmu.bmp", "other.bmp");
        if (set.old == fz::OldKind::locked) old->lock_owner = -1, old->lock_ends = for_ever ? ~std::uint64_t{0} : 1000 + 20;
        break;
    }
    if (old != nullptr) {
      old->bound = set.bound;
      if (set.old_lease) old->lease = lease;
    }
  }
  for (int slot = 0; slot < 2; ++slot) {
    if (!in.event_on[slot]) continue;
    const fz::EventInput& e = in.events[slot];
    sim::Event event;
    event.call = static_cast<sim::Call>(e.call % static_cast<unsigned>(sim::Call::count));
    event.nth = static_cast<int>(e.which());
    event.name = (e.how & 4) != 0 ? "a" : "kolmu.bmp";
    const fz::EventKind& kind = fz::acts[e.act()];
    event.act = kind.act;
    event.error = kind.error;
    sim::schedule(event);
  }
  return set;
}

// A file the caller may write: the class bits, as sim_fs judges them.
bool may(const sim::World& w, uid_t owner, gid_t group, unsigned mode, unsigned bits) {
  if (w.uid == 0) return true;
  if (!w.can.permissions) {
    owner = w.uid;
    mode = w.fixed_mode;
  }
  const bool member = w.gid == group || std::count(w.groups.begin(), w.groups.end(), group) > 0;
  const unsigned cls = w.uid == owner ? mode >> 6 : member ? mode >> 3 : mode;
  return (cls & bits) == bits;
}

// Whether the world lets this job do all it must, so that its answer is
// the rules' exactly.
bool world_allows(const Setting& set, std::size_t output_length) {
  const sim::World& w = sim::world();
  if (set.events || set.read_only || set.append_only || set.first_lease) return false;
  // Every name the job could draw taken; a holder that never lets go.
  if (set.taken.size() >= 16) return false;
  if ((set.quirks & fz::held_for_ever) != 0 && (set.old_lease || set.old == fz::OldKind::locked)) return false;
  if (set.system == fz::FileSystem::fat || set.system == fz::FileSystem::exfat) return false;
  if (!may(w, w.folder_owner, w.folder_group, set.folder_mode, 3)) return false;
  // Where statx says nothing of the append-only flag, the inode flags are
  // read through the folder opened for reading: a folder the caller may
  // not list (0300) then cannot tell, and takes the way sound in both
  // kinds, in place, which refuses a kolmu.bmp with a second name.
  if (!w.can.attributes && !may(w, w.folder_owner, w.folder_group, set.folder_mode, 4)) return false;
  // The limit and the room were measured by the first file; the output is
  // the length of whichever the job names first. The room must hold the
  // output and a block to spare, as the layer asks of a file system that
  // cannot reserve.
  if (w.size_limit < output_length) return false;
  // Without /proc the job knows before it writes (a replacement from its
  // look at the old ACL, a first output from one look at its unnamed file's
  // entry) and makes a named file instead: one output's room, as anywhere.
  std::uint64_t used = 0;
  for (const auto& [id, node] : sim::nodes()) used += node.bytes.size() + node.reserved;
  if (w.free_bytes < used + output_length + 8192) return false;
  if (!set.old_output) return true;
  switch (set.old) {
    case fz::OldKind::symlink:
    case fz::OldKind::first_file: return true;
    case fz::OldKind::regular:
    case fz::OldKind::two_names:
    case fz::OldKind::locked: break;
    default: return true;  // refused, as the rules say below
  }
  if (set.bound) return false;
  const bool foreign = set.old_owner != w.uid;
  if (set.sticky && foreign && w.uid != 0 && w.uid != w.folder_owner) return false;
  return true;
}

// What the job must answer, from the rules: nullopt when a name is not one
// of the files laid out here, so its content is not known. An OK job's
// output is held against the formula by fuzz/harness.h, never copied.
struct Expected {
  Outcome outcome;
  int depth = 0;
  const Bytes* first = nullptr;
  const Bytes* second = nullptr;
};

std::optional<Expected> predict(const fz::Job& job, const Setting& set, const Bytes& first, const Bytes& second) {
  if (!job.ok) return Expected{Outcome::bad_parameters};
  auto known = [](const std::string& name) { return name == "a" || name == "b" || name == "kolmu.bmp"; };
  // A known name's bytes, or null when no regular file is there.
  auto content = [&](const std::string& name) -> const Bytes* {
    if (name == "a") return &first;
    if (name == "b") return &second;
    if (!set.old_output) return nullptr;
    switch (set.old) {
      case fz::OldKind::symlink:
      case fz::OldKind::first_file: return &first;
      case fz::OldKind::fifo:
      case fz::OldKind::folder:
      case fz::OldKind::terminal: return nullptr;
      default: return &second;
    }
  };
  // An old kolmu.bmp named as an input that the caller may not read.
  auto unreadable = [&](const std::string& name) {
    const bool old_file = set.old == fz::OldKind::regular || set.old == fz::OldKind::two_names ||
                          set.old == fz::OldKind::locked;
    return name == "kolmu.bmp" && set.old_output && old_file &&
           !may(sim::world(), set.old_owner, set.old_owner == 0 ? 0 : files_group, set.old_mode, 4);
  };
  if (!known(job.first)) return std::nullopt;
  if (unreadable(job.first)) return Expected{Outcome::open_first};
  const Bytes* one = content(job.first);
  if (one == nullptr) return Expected{Outcome::open_first};
  if (!kolmu_impl::test::is_bitmap(*one)) return Expected{Outcome::not_bitmap_first, 0, one};
  if (!known(job.second)) return std::nullopt;
  if (unreadable(job.second)) return Expected{Outcome::open_second, 0, one};
  const Bytes* two = content(job.second);
  if (two == nullptr) return Expected{Outcome::open_second, 0, one};
  const Outcome outcome = kolmu_impl::test::outcome_of(*one, *two);
  if (outcome != Outcome::ok) return Expected{outcome, 0, one, two};
  // An old kolmu.bmp that is not a regular file, or one the caller may
  // not write, is refused before anything is written.
  if (set.old_output) {
    const sim::World& w = sim::world();
    switch (set.old) {
      case fz::OldKind::fifo:
      case fz::OldKind::folder:
      case fz::OldKind::terminal: return Expected{Outcome::write_failed, 0, one, two};
      case fz::OldKind::regular:
      case fz::OldKind::two_names:
      case fz::OldKind::locked:
        if (!may(w, set.old_owner, set.old_owner == 0 ? 0 : files_group, set.old_mode, 2) && !set.read_only)
          return Expected{Outcome::write_failed, 0, one, two};
        break;
      case fz::OldKind::first_file:
        if (!may(w, files_owner, files_group, 0644, 2) && !set.read_only)
          return Expected{Outcome::write_failed, 0, one, two};
        break;
      default: break;
    }
  }
  return Expected{Outcome::ok, static_cast<int>(kolmu_impl::test::depth_of(*one)), one, two};
}

// Runs the job text as the export does, in a buffer of exactly the text and
// its NUL or the 131 bytes a result needs, so that any read or write past
// it reaches ASan; checks the buffer's contract and returns the answer.
std::string answer(const std::string& text) {
  const std::size_t capacity = std::max(text.size() + 1, kolmu_impl::longest_result);
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  std::memset(buffer.get(), '#', capacity);
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = '\0';
  kolmu_impl::answer_job(buffer.get());
  const std::size_t end = strnlen(buffer.get(), capacity);
  require(end < kolmu_impl::longest_result, "text without its NUL in 131 bytes");
  for (std::size_t i = end + 1; i < capacity; ++i)
    require(buffer[i] == (i < text.size() ? text[i] : i == text.size() ? '\0' : '#'), "byte past the text changed",
            std::to_string(i));
  return std::string(buffer.get(), end);
}

struct Stats {
  unsigned long long jobs = 0, with_events = 0, allowed = 0;
  unsigned long long by_writes[6] = {};  // 0..4 output writes, 5 for more
  unsigned long long by_outcome[static_cast<std::size_t>(Outcome::count)] = {};
  // By file system: jobs the rules let succeed, and how many did.
  unsigned long long ok_by_rules[8] = {}, ok_by_system[8] = {};
  unsigned long long made_in_append_only = 0, left_where_flag_unknown = 0, closes_failed_after_commit = 0;
  unsigned long long by_kernel[4] = {};
  unsigned long long ok_by_widest[4] = {};  // OK jobs mixed as on a CPU with no wider kernel
} stats;

void print_stats() {
  if (std::getenv("KOLMU_FUZZ_STATS") == nullptr) return;
  std::fprintf(stderr, "kolmu-job-stats: jobs %llu, with events %llu, in worlds that allow them %llu\n", stats.jobs,
               stats.with_events, stats.allowed);
  for (std::size_t n = 0; n < std::size(stats.by_writes); ++n)
    std::fprintf(stderr, "kolmu-job-stats: windows written %zu%s: %llu\n", n, n + 1 == std::size(stats.by_writes) ? "+" : "",
                 stats.by_writes[n]);
  for (std::size_t o = 0; o < std::size(stats.by_outcome); ++o)
    std::fprintf(stderr, "kolmu-job-stats: outcome %s: %llu\n",
                 kolmu_impl::test::text_of(static_cast<Outcome>(o), "a", "b").c_str(), stats.by_outcome[o]);
  std::fprintf(stderr, "kolmu-job-stats: empty first outputs left in append-only folders: %llu\n",
               stats.made_in_append_only);
  std::fprintf(stderr,
               "kolmu-job-stats: empty first outputs left in ordinary folders whose flag could not be read, where "
               "they could not be moved aside: %llu\n",
               stats.left_where_flag_unknown);
  std::fprintf(stderr, "kolmu-job-stats: closes failed after the commit: %llu\n", stats.closes_failed_after_commit);
  for (const kolmu_impl::Kernel kernel : kolmu_impl::all_kernels)
    std::fprintf(stderr, "kolmu-job-stats: kernel %s: %llu regions mixed again%s\n", kolmu_impl::kernel_name(kernel),
                 stats.by_kernel[static_cast<int>(kernel)], kolmu_impl::has_kernel(kernel) ? "" : " (not on this CPU)");
  for (const kolmu_impl::Kernel kernel : kolmu_impl::all_kernels)
    std::fprintf(stderr, "kolmu-job-stats: OK jobs mixed as on a CPU whose widest kernel is %s: %llu\n",
                 kolmu_impl::kernel_name(kernel), stats.ok_by_widest[static_cast<int>(kernel)]);
  for (std::size_t f = 0; f < std::size(stats.ok_by_rules); ++f)
    std::fprintf(stderr, "kolmu-job-stats: file system %s: %llu of %llu jobs the rules allow succeeded\n",
                 fz::file_system_names[f], stats.ok_by_system[f], stats.ok_by_rules[f]);
}

// The result texts for the names a job gives, made again only when the
// names change: a dozen strings made on every job cost more than the
// job's own parse.
const std::string& text_for(Outcome outcome, const std::string& first, const std::string& second) {
  static std::string names[2];
  static std::string texts[static_cast<std::size_t>(Outcome::count)];
  static bool made = false;
  if (!made || names[0] != first || names[1] != second) {
    names[0] = first;
    names[1] = second;
    for (std::size_t o = 0; o < std::size(texts); ++o)
      texts[o] = kolmu_impl::test::text_of(static_cast<Outcome>(o), first, second);
    made = true;
  }
  return texts[static_cast<std::size_t>(outcome)];
}

// What a file was before the job: its bytes, access and names. The bytes
// are nearly always those of one of the two files laid out, which the
// harness holds anyway: then only pointed at, since a copy of a megabyte
// on every job was a tenth of the fuzzer's time.
struct Before {
  std::uint64_t id;
  mode_t mode;
  uid_t uid;
  const Bytes& bytes() const { return same != nullptr ? *same : copy; }
  void take(const sim::Content& now, const Bytes& first, const Bytes& second) {
    same = now == second ? &second : now == first ? &first : nullptr;
    if (same == nullptr) copy.assign(now.begin(), now.end());
  }
  const Bytes* same = nullptr;
  Bytes copy;  // kept from job to job
};

// `now` is `was` with its first `overwritten` bytes (or all, if fewer)
// written over with 0x10, as the program that held a lock does.
bool same_but_start(const Bytes& now, const Bytes& was, std::size_t overwritten) {
  if (now.size() != was.size()) return false;
  const std::size_t start = std::min(overwritten, now.size());
  for (std::size_t i = 0; i < start; ++i)
    if (now[i] != 0x10) return false;
  // An empty vector's data() may be null, which memcmp may not be given.
  // Bytes still lent from `was` are `was`.
  return start == now.size() || now.data() == was.data() || std::memcmp(now.data() + start, was.data() + start, now.size() - start) == 0;
}

// The region of an OK job's pair that every kernel the CPU has mixes again,
// from where the input says, into a copy of exactly its length at the
// alignment the input says, so that the sanitizer sees a byte past it;
// each must give the formula's bytes and report that its own loop ran.
void mix_every_kernel(const fz::JobInput& in, const Bytes& one, const Bytes& two, int percent, int depth) {
  if (one.size() <= kolmu_impl::offset::pixels) return;
  const std::size_t pixels = one.size() - kolmu_impl::offset::pixels;
  const std::size_t start = kolmu_impl::offset::pixels + in.region[0] * 1021u % pixels;
  // Up to 2,106 bytes: past a head, dozens of vectors of every kernel's
  // widest loop (64 bytes) and a tail, which is all the loops have to
  // reach; longer regions only made the scalar loop, with the coverage
  // hooks in it, a tenth of the fuzzer's time.
  const std::size_t length = std::min<std::size_t>(one.size() - start, in.region[1] * 8u + in.region[0] % 67u);
  const std::size_t misalign = in.region[1] % 64u;
  for (const kolmu_impl::Kernel kernel : kolmu_impl::all_kernels) {
    if (!kolmu_impl::has_kernel(kernel)) continue;
    const std::unique_ptr<unsigned char[]> copy(new unsigned char[std::max<std::size_t>(misalign + length, 1)]);
    unsigned char* mixed = copy.get() + misalign;
    std::memcpy(mixed, one.data() + start, length);
    const kolmu_impl::Kernel ran =
        depth == 16 ? kolmu_impl::mix_words16_with(kernel, mixed, two.data() + start, length, percent)
                    : kolmu_impl::mix_bytes_with(kernel, mixed, two.data() + start, length, percent);
    require(ran == kernel, "another kernel's loop ran", kolmu_impl::kernel_name(kernel));
    require(fz::is_mix_region(mixed, 0, length, one.data() + start, two.data() + start, percent, depth),
            "a kernel's bytes differ from the formula", kolmu_impl::kernel_name(kernel));
    ++stats.by_kernel[static_cast<int>(kernel)];
  }
}

}  // namespace

#ifdef KOLMU_FUZZ_MUTATOR
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// Structure-aware: half the time libFuzzer's own mutation of the bytes;
// otherwise one field of the control block set to what matters most, the
// block always whole. Percentages 1 to 99 (0 and 100 mix nothing), pairs
// that differ, lengths and patches at window edges, a world or an event.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  if (max_size < fz::control_length) return LLVMFuzzerMutate(data, size, max_size);
  if (size < fz::control_length) {
    std::memset(data + size, 0, fz::control_length - size);
    data[0] = 2;  // headers
    size = fz::control_length;
  }
  std::uint32_t bits = seed * 2654435761u + 1;
  auto next = [&bits](std::uint32_t below) {
    bits = bits * 1664525u + 1013904223u;
    return (bits >> 8) % below;
  };
  switch (next(12)) {
    case 0:
      data[13] = static_cast<std::uint8_t>(1 + next(99));
      data[0] &= static_cast<std::uint8_t>(~16u);  // the text "a b N" again
      break;
    case 1: {
      // Two pseudo-random fills from different seeds, or one byte against
      // another: pairs that differ nearly everywhere.
      data[6] = static_cast<std::uint8_t>(next(4));
      data[8] = static_cast<std::uint8_t>(next(4));
      data[7] = static_cast<std::uint8_t>(next(256));
      data[9] = static_cast<std::uint8_t>(data[7] + 1 + next(255));
      break;
    }
    case 2: {
      // A length at a window's edge, give or take a few bytes, or where the
      // headers end.
      data[1] = static_cast<std::uint8_t>((data[1] & ~3u) | next(4));
      const std::int32_t near = next(3) == 0 ? static_cast<std::int32_t>(kolmu_impl::offset::pixels) : 0;
      const auto extra = static_cast<std::int16_t>(near + static_cast<std::int32_t>(next(9)) - 4);
      data[2] = static_cast<std::uint8_t>(extra);
      data[3] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(extra) >> 8);
      data[0] |= 2;
      break;
    }
    case 3: {
      // A patch at a window's edge.
      if (size + 4 > max_size) break;
      const auto offset = static_cast<std::int16_t>(static_cast<std::int32_t>(next(9)) - 4);
      const std::uint8_t patch[4] = {static_cast<std::uint8_t>(next(16)), static_cast<std::uint8_t>(offset),
                                     static_cast<std::uint8_t>(static_cast<std::uint16_t>(offset) >> 8),
                                     static_cast<std::uint8_t>(next(256))};
      std::memcpy(data + size, patch, 4);
      size += 4;
      break;
    }
    case 4: data[14 + next(4)] = static_cast<std::uint8_t>(next(256)); break;  // the world
    case 5:
      // The file system's quirks, the names taken, the kernels the CPU is
      // taken to have, the caller's many groups, the kernel's link from a
      // descriptor: one bit of them.
      switch (next(5)) {
        case 0: data[5] ^= static_cast<std::uint8_t>(4u << next(6)); break;
        case 1: data[0] ^= 128; break;
        case 3: data[12] ^= 128; break;
        case 2: data[0] = static_cast<std::uint8_t>((data[0] & ~0x60u) | next(4) << 5); break;
        default: data[17] ^= static_cast<std::uint8_t>(next(2) == 0 ? 64 : 128); break;
      }
      break;
    case 6: {
      // An event, aimed at any kind of call.
      const bool first = next(2) == 0;
      const std::size_t slot = first ? 10 : 18;
      data[slot] = static_cast<std::uint8_t>(next(static_cast<std::uint32_t>(sim::Call::count)));
      data[slot + 1] = static_cast<std::uint8_t>(next(256));
      data[0] |= first ? 4 : 8;
      // Mostly one of the first four calls of the kind; else up to the 16th,
      // and the acts past the first 32.
      const std::uint32_t more = next(4) == 0 ? next(8) : 0;
      const unsigned shift = first ? 2 : 4, act_bit = first ? 64 : 128;
      data[1] = static_cast<std::uint8_t>((data[1] & ~(3u << shift) & ~act_bit) | (more & 3u) << shift |
                                          ((more & 4u) != 0 ? act_bit : 0u));
      break;
    }
    case 7: data[20 + next(2)] = static_cast<std::uint8_t>(next(256)); break;  // the kernels' region
    default: size = LLVMFuzzerMutate(data, size, max_size); break;
  }
  return size < fz::control_length ? fz::control_length : size;
}
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(print_stats);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz::JobInput in;
  if (size > 4096 || !fz::decode(data, size, in)) return 0;
  // Kept from job to job: fresh megabytes each time cost page faults.
  static Bytes first, second;
  fz::make_files(in, first, second);
  const std::string text = in.job_text();
  const fz::Job job = fz::reference_parse(text);
  const Setting set = lay_out(in, first, second);
  const std::optional<Expected> want = predict(job, set, first, second);

  const sim::Node* old_node = sim::at("kolmu.bmp");
  const bool old_regular = old_node != nullptr && old_node->kind == sim::Kind::regular;
  // Its bytes, in memory kept from job to job.
  static Before old;
  old.id = old_regular ? old_node->id : 0;
  old.mode = old_regular ? old_node->mode : 0;
  old.uid = old_regular ? old_node->uid : 0;
  old.same = nullptr;
  if (old_regular) old.take(old_node->bytes, first, second);
  const std::uint64_t first_id = sim::at("a")->id, second_id = sim::at("b")->id;

  // Judged before the job: the room it leaves is the job's to take.
  const bool allowed = want && want->first != nullptr && world_allows(set, want->first->size());
  // The job's own mixes on a CPU taken to lack the wider kernels; every
  // kernel the CPU has again afterwards.
  constexpr kolmu_impl::Kernel ceilings[] = {kolmu_impl::Kernel::avx512, kolmu_impl::Kernel::avx2,
                                             kolmu_impl::Kernel::sse2, kolmu_impl::Kernel::scalar};
  // Only on a small pair: the older CPUs' choices are reached as well
  // there, and a job of four windows mixed by the scalar loop under the
  // coverage hooks costs the fuzzer half its speed.
  const unsigned ceiling = first.size() <= 16384 ? in.kernels & 3 : 0;
  kolmu_impl::pretend_widest(ceilings[ceiling]);
  const std::string got = answer(text);
  kolmu_impl::pretend_widest(kolmu_impl::Kernel::avx512);

  const sim::Record& calls = sim::record();
  // KOLMU_FUZZ_TRACE: the world and every call, to read a crash by.
  if (std::getenv("KOLMU_FUZZ_TRACE") != nullptr) {
    const sim::World& w = sim::world();
    std::fprintf(stderr, "world: uid %u, folder %o, %s, old %s%s, limit %d, room %d%s%s%s\n", w.uid, set.folder_mode,
                 fz::file_system_names[static_cast<int>(set.system)], set.old_output ? fz::old_kind_names[static_cast<int>(set.old)] : "none",
                 set.old_output ? (" " + std::to_string(set.old_mode)).c_str() : "", static_cast<int>(set.limit),
                 static_cast<int>(set.room), set.append_only ? ", append-only" : "", set.read_only ? ", read-only" : "",
                 set.bound ? ", bound" : "");
    for (std::size_t i = 0; i < calls.log.size(); ++i) {
      for (std::size_t e = 0; e < calls.fired.size(); ++e)
        if (calls.fired[e] == static_cast<int>(i))
          std::fprintf(stderr, "  -- event %s on %s\n", sim::name_of(calls.events[e].act), calls.events[e].name.c_str());
      std::fprintf(stderr, "  %s %s %#x\n", sim::name_of(calls.log[i]), calls.names[i].c_str(), calls.flags[i]);
    }
    std::fprintf(stderr, "answer: %s\n", got.c_str());
  }
  bool listed = false;
  Outcome outcome = Outcome::count;
  for (int o = 0; o < static_cast<int>(Outcome::count); ++o) {
    if (got == text_for(static_cast<Outcome>(o), job.first, job.second)) {
      listed = true;
      outcome = static_cast<Outcome>(o);
    }
  }
  require(listed, "not a text of the table", got);
  // A failed job's cut back included: it never grows kolmu.bmp.
  require(calls.broken.empty(), "the kernel would punish this", calls.broken);
  require(!calls.took_terminal, "a terminal opened without O_NOCTTY");
  ++stats.jobs;
  if (set.events) ++stats.with_events;
  ++stats.by_outcome[static_cast<std::size_t>(outcome)];
  if (outcome == Outcome::ok) ++stats.ok_by_widest[3 - ceiling];
  const auto writes = static_cast<std::size_t>(std::count(calls.log.begin(), calls.log.end(), sim::Call::write));
  ++stats.by_writes[std::min(writes, std::size(stats.by_writes) - 1)];

  if (want) {
    const std::string& wanted = text_for(want->outcome, job.first, job.second);
    if (allowed) ++stats.allowed;
    if (want->outcome == Outcome::ok) {
      ++stats.ok_by_rules[static_cast<int>(set.system)];
      if (outcome == Outcome::ok) ++stats.ok_by_system[static_cast<int>(set.system)];
    }
    // Where the world refuses, a job may fail where it opens or writes;
    // it never succeeds where the rules refuse it.
    const bool may_fail = !allowed && (outcome == Outcome::open_first || outcome == Outcome::open_second ||
                                       outcome == Outcome::write_failed);
    // Another program that changed a file meanwhile changed the job.
    // A look that finds nothing (ENOENT) stands for a kolmu.bmp made just
    // after it: one that is then met at the link is replaced, as another
    // job's output would be, without a second look.
    // The look is a stat of the name or its O_PATH open (a link met there
    // is ELOOP, also nothing to keep).
    bool changed_files = false;
    for (std::size_t i = 0; i < calls.events.size(); ++i) {
      const sim::Event& e = calls.events[i];
      const auto at = static_cast<std::size_t>(calls.fired[i]);
      const bool look = e.call == sim::Call::lstat ||
                        (e.call == sim::Call::folder && at < calls.names.size() && calls.names[at] == "kolmu.bmp");
      changed_files |= (e.act != sim::Act::fail && e.act != sim::Act::short_io) ||
                       (e.act == sim::Act::fail && (e.error == ENOENT || e.error == ELOOP) && look);
    }
    require(got == wanted || may_fail || changed_files, "wrong text", got + " want " + wanted);
  }

  // Every file but kolmu.bmp is as it was, unless an event changed it.
  bool touched_first = false;
  // kolmu.bmp may be a name of the first file, from the start or by an
  // event that made it one.
  bool output_is_first = set.old_output && set.old == fz::OldKind::first_file;
  for (const sim::Event& e : calls.events) output_is_first |= e.act == sim::Act::swap_hard;
  for (const sim::Event& e : calls.events)
    touched_first |= (e.name == "a" || output_is_first) && e.act != sim::Act::fail && e.act != sim::Act::short_io;
  const auto& nodes = sim::nodes();
  // The simulation counts every write, cut and mode change of a file.
  if (!touched_first) require(nodes.count(first_id) != 0 && nodes.at(first_id).changes == 0, "first file changed");
  require(nodes.count(second_id) != 0 && nodes.at(second_id).changes == 0, "second file changed");

  const sim::Node* after = sim::at("kolmu.bmp");
  const bool event_on_output = !calls.events.empty();
  // A close that fails once the job's new file has taken kolmu.bmp's name
  // is answered with the write text, the new file standing, whole (README,
  // what you can rely on).
  bool closed_after_commit = false;
  if (calls.events.size() == 1 && calls.events[0].act == sim::Act::fail && calls.events[0].call == sim::Call::close &&
      after != nullptr && after->made_by_job) {
    const auto at = static_cast<std::size_t>(calls.fired[0]);
    // A rename or link that gave kolmu.bmp its name (one that failed, as a
    // link without /proc does, did not).
    for (std::size_t i = 0; at < calls.log.size() && calls.names[at] == "kolmu.bmp" && i < at; ++i)
      closed_after_commit |= (calls.log[i] == sim::Call::rename || calls.log[i] == sim::Call::rename2 ||
                              calls.log[i] == sim::Call::link) &&
                             calls.names[i] == "kolmu.bmp" && calls.errors[i] == 0;
  }
  if (closed_after_commit) {
    ++stats.closes_failed_after_commit;
    require(outcome == Outcome::write_failed, "a failed close after the commit answered", got);
    if (want && want->outcome == Outcome::ok && want->first != nullptr)
      require(after->kind == sim::Kind::regular && fz::is_mix(after->bytes.data(), after->bytes.size(), *want->first,
                                                               *want->second, job.percent, want->depth),
              "the new file not standing whole after a failed close");
  }
  bool other_acted = false;
  for (const sim::Event& e : calls.events) other_acted |= e.act != sim::Act::fail && e.act != sim::Act::short_io;
  if (outcome == Outcome::ok && !other_acted) {
    require(after != nullptr && after->kind == sim::Kind::regular, "no output after OK");
    if (want && want->outcome == Outcome::ok && !event_on_output && want->first != nullptr)
      require(fz::is_mix(after->bytes.data(), after->bytes.size(), *want->first, *want->second, job.percent,
                         want->depth),
              "output differs from the reference");
    if (want && want->outcome == Outcome::ok && !other_acted)
      mix_every_kernel(in, *want->first, *want->second, job.percent, want->depth);
    // Where the file system has no modes, each file shows the same one.
    if (old_regular && !event_on_output && sim::world().can.permissions) {
      // Never wider than the old file's access; its owner kept where the
      // caller may give files away.
      require((after->mode & ~old.mode & 0777) == 0, "output's access wider than the old file's");
      if (sim::world().uid == 0)
        require(after->uid == old.uid, "output's owner not the old file's");
    }
    if (after->id != old.id && nodes.count(old.id) != 0 && !event_on_output)
      require(nodes.at(old.id).bytes == old.bytes(), "old file replaced and also changed");
  } else if (!set.events) {
    if (old_regular) {
      // The program that held the lock wrote over its start while the job
      // waited.
      const bool overwritten =
          set.old == fz::OldKind::locked && nodes.count(old.id) != 0 && nodes.at(old.id).lock_owner != -1;
      require(after != nullptr && after->id == old.id && same_but_start(after->bytes, old.bytes(), overwritten ? 17 : 0) &&
                  after->mode == old.mode,
              "old output changed by a failed job");
    } else if (!set.old_output && after != nullptr) {
      // In an append-only folder without unnamed files kolmu.bmp is made
      // directly, after the limit and the room were judged, and the folder
      // refuses its removal: a job that fails after that (room it could
      // not see) leaves it, empty, never torn (README, limits).
      // Where the folder's flag cannot be read (statx silent, the folder
      // not readable for the inode flags) the job takes it for one that may
      // be append-only; an ordinary one lets the file go, and the job takes
      // it away, but where the file system cannot rename without replacing
      // or the one name it draws for the move is another program's.
      const sim::World& w = sim::world();
      const bool flag_unknown = !w.can.attributes && !may(w, w.folder_owner, w.folder_group, set.folder_mode, 4);
      require(set.append_only || (flag_unknown && (!w.can.rename_noreplace || !set.taken.empty())),
              "output created by a failed job");
      require(after->bytes.empty(), "a torn first output left in an append-only folder");
      ++(set.append_only ? stats.made_in_append_only : stats.left_where_flag_unknown);
    }
  }
  // A job whose own clean-up is refused leaves its temporary, as it must;
  // none else does, in an append-only folder whose attributes could not be
  // read either. Another program's files at the names drawn stay as they
  // were: a job opens no file it did not make.
  bool cleanup_failed = false;
  for (const sim::Event& e : calls.events) cleanup_failed |= e.call == sim::Call::unlink && e.act == sim::Act::fail;
  for (const std::string& name : set.taken) {
    const sim::Node* theirs = sim::at(name);
    require(theirs != nullptr && theirs->changes == 0 && theirs->uid == 3000 && theirs->bytes.size() == 7,
            "another program's file at a drawn name touched", name);
  }
  for (const std::string& name : sim::names()) {
    if (cleanup_failed || name.rfind(".kolmu-", 0) != 0) continue;
    if (std::find(set.taken.begin(), set.taken.end(), name) != set.taken.end()) continue;
    require(false, "temporary file left behind", name);
  }
  // A named temporary is made with O_EXCL, so a job never opens a file it
  // did not make; one that takes an old file's place is the caller's alone.
  for (std::size_t i = 0; i < calls.log.size(); ++i) {
    if (calls.log[i] != sim::Call::create || (calls.flags[i] & O_TMPFILE) == O_TMPFILE) continue;
    require((calls.flags[i] & O_EXCL) != 0, "a named temporary made without O_EXCL");
  }
  // Whatever failed, everything the job took is given back.
  require(calls.open_descriptors == 0, "a descriptor left open");
  require(calls.allocated == calls.released, "a window not released");
  require(calls.foreign_closes == 0, "closed a descriptor it never opened");
  // The world's memory goes before the run ends: kept, libFuzzer takes it
  // for a leak and runs the input again to look for one.
  sim::reset({});
  return 0;
}
