// Jobs on the simulated file system (tests/sim_fs.h): first the same cases
// on the real disk and in the simulation, compared call by call, the disk
// being the truth; then what the disk cannot arrange for a test that runs
// as root: another caller, a folder it may not list, a file-size limit, a
// terminal, a file system without O_TMPFILE, an ACL that cannot be read,
// another program acting between two calls.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bitmap/bitmap.h"
#include "platform/linux/linux_calls.h"
#include "cases.h"
#include "entry/result.h"
#include "entry/run.h"
#include "fixtures.h"
#include "rules.h"
#include "scratch_dir.h"
#include "sim_disk.h"
#include "sim_fs.h"
#include "texts.h"

namespace kolmu_impl::test {
namespace sim {
// Call logs read by name where an expectation fails.
void PrintTo(Call call, std::ostream* os) { *os << name_of(call); }
}  // namespace sim

namespace {

namespace fs = std::filesystem;
using sim::Call;
using sim::Kind;

const std::string ok_text = text_of(Outcome::ok, "", "");
const std::string write_text = text_of(Outcome::write_failed, "", "");

std::string run_job(const std::string& text) {
  char buffer[256] = {};
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  answer_job(buffer);
  return buffer;
}

// ---------------------------------------------------------------------------
// The same cases on the disk and in the simulation.

enum class Old { none, regular, private_file, fifo, folder, symlink };

struct DiskCase {
  const char* name;
  std::string text;
  Old old;
  bool event = false;  // a call failed, as the disk can be made to fail it
  Call call = Call::write;
  int nth = 0;
  int error = EIO;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

const DiskCase disk_cases[] = {
    {"first_output", "a b 30", Old::none},
    {"replaced_output", "a b 30", Old::regular},
    {"private_output_keeps_its_mode", "a b 70", Old::private_file},
    {"fifo_refused", "a b 30", Old::fifo},
    {"folder_refused", "a b 30", Old::folder},
    {"link_replaced", "a b 30", Old::symlink},
    {"output_as_input", "kolmu.bmp b 30", Old::regular},
    {"missing_input", "a c 30", Old::regular},
    {"bad_text", "a b", Old::regular},
    {"write_fails", "a b 30", Old::regular, true, Call::write, 0, ENOSPC},
    {"rename_fails", "a b 30", Old::regular, true, Call::rename, 0, EXDEV},
    {"rename_refused", "a b 30", Old::regular, true, Call::rename, 0, EPERM},
    {"first_link_fails", "a b 30", Old::none, true, Call::link, 0, EIO},
    {"reservation_fails", "a b 30", Old::none, true, Call::reserve, 0, ENOSPC},
    {"read_fails", "a b 30", Old::none, true, Call::read, 1, EIO},
    {"create_refused", "a b 30", Old::regular, true, Call::create, 0, EACCES},
};

struct Seen {
  std::string text;
  std::vector<Call> calls;
  std::vector<std::string> names;
  Kind kind = Kind::regular;
  bool output = false;
  Bytes bytes;
  unsigned mode = 0;
};

Seen seen_after(const std::string& text) {
  Seen seen;
  seen.text = text;
  seen.calls = sim::record().log;
  return seen;
}

// What the disk's file system can do, so that the simulation's world is it.
sim::World world_of_disk() {
  sim::World world;
  world.uid = ::geteuid();
  world.gid = ::getegid();
  world.umask = ::umask(022);
  ::umask(world.umask);
  struct stat folder {};
  ::stat(".", &folder);
  world.folder_mode = folder.st_mode & 07777;
  world.folder_owner = folder.st_uid;
  world.folder_group = folder.st_gid;
  const int place = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t attributes = 0, known = 0;
  unsigned flags = 0;
  world.can.attributes = platform::disk::attributes(place, &attributes, &known) == 0 && (known & STATX_ATTR_APPEND) != 0;
  world.can.inode_flags = platform::disk::inode_flags(place, &flags) == 0;
  const int unnamed = ::openat(place, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  world.can.tmpfile = unnamed >= 0;
  if (unnamed >= 0) {
    // Whether this kernel names a file from its descriptor for us, as the
    // simulated one is to.
    const char probe[] = ".sim-empty-link-probe";
    world.empty_link_error = ::linkat(unnamed, "", place, probe, AT_EMPTY_PATH) == 0 ? 0 : errno;
    if (world.empty_link_error == 0) ::unlinkat(place, probe, 0);
    ::close(unnamed);
  }
  ::close(place);
  return world;
}

class SimAgainstDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(SimAgainstDisk, SameCallsAnswersAndFiles) {
  const DiskCase& c = GetParam();
  ScratchDir dir("simdisk");
  const sim::World world = world_of_disk();
  const auto schedule = [&] {
    if (c.event) sim::schedule({c.call, c.nth, sim::Act::fail, c.error});
  };

  // The disk.
  write_file("a", a24);
  write_file("b", b24);
  switch (c.old) {
    case Old::none: break;
    case Old::regular: write_file("kolmu.bmp", old_output); break;
    case Old::private_file:
      write_file("kolmu.bmp", old_output);
      ASSERT_EQ(::chmod("kolmu.bmp", 0600), 0);
      break;
    case Old::fifo: ASSERT_EQ(::mkfifo("kolmu.bmp", 0644), 0); break;
    case Old::folder: ASSERT_TRUE(fs::create_directory("kolmu.bmp")); break;
    case Old::symlink: fs::create_symlink("a", "kolmu.bmp"); break;
  }
  sim::use_disk(true);
  sim::reset(world);
  schedule();
  Seen disk = seen_after(run_job(c.text));
  sim::use_disk(false);
  for (const auto& entry : fs::directory_iterator(".")) disk.names.push_back(entry.path().filename().string());
  std::sort(disk.names.begin(), disk.names.end());
  struct stat info {};
  if (::lstat("kolmu.bmp", &info) == 0) {
    disk.output = true;
    disk.kind = S_ISREG(info.st_mode) ? Kind::regular : S_ISDIR(info.st_mode) ? Kind::folder
                : S_ISFIFO(info.st_mode)                                     ? Kind::fifo
                                                                             : Kind::link;
    disk.mode = info.st_mode & 0777;
    if (disk.kind == Kind::regular) disk.bytes = read_file("kolmu.bmp");
  }

  // The simulation, in the same world.
  sim::reset(world);
  const mode_t made = 0666 & ~world.umask;
  sim::put("a", a24, made);
  sim::put("b", b24, made);
  switch (c.old) {
    case Old::none: break;
    case Old::regular: sim::put("kolmu.bmp", old_output, made); break;
    case Old::private_file: sim::put("kolmu.bmp", old_output, 0600); break;
    case Old::fifo: sim::put("kolmu.bmp", Kind::fifo, 0644 & ~world.umask); break;
    case Old::folder: sim::put("kolmu.bmp", Kind::folder, 0777 & ~world.umask); break;
    case Old::symlink: sim::put("kolmu.bmp", Kind::link, 0777).target = "a"; break;
  }
  schedule();
  Seen simulated = seen_after(run_job(c.text));
  simulated.names = sim::names();
  if (const sim::Node* output = sim::at("kolmu.bmp"); output != nullptr) {
    simulated.output = true;
    simulated.kind = output->kind;
    simulated.mode = output->kind == Kind::link ? 0777 : output->mode & 0777;
    if (output->kind == Kind::regular) simulated.bytes = output->bytes;
  }
  const sim::Record& record = sim::record();
  EXPECT_EQ(record.open_descriptors, 0);
  EXPECT_EQ(record.allocated, record.released);
  EXPECT_TRUE(record.broken.empty()) << record.broken;

  EXPECT_EQ(simulated.text, disk.text);
  EXPECT_EQ(simulated.calls, disk.calls);
  EXPECT_EQ(simulated.names, disk.names);
  EXPECT_EQ(simulated.output, disk.output);
  EXPECT_EQ(simulated.kind, disk.kind);
  EXPECT_EQ(simulated.mode, disk.mode);
  EXPECT_EQ(simulated.bytes, disk.bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, SimAgainstDisk, testing::ValuesIn(disk_cases), case_name);

// ---------------------------------------------------------------------------
// What only the simulation can arrange. A caller who is not root and owns
// the folder and the files, unless a case says otherwise.

constexpr uid_t user = 1000;

sim::World user_world() {
  sim::World world;
  world.uid = world.folder_owner = user;
  world.gid = world.folder_group = user;
  return world;
}

// a and b laid out, the caller's own; kolmu.bmp as a case wants it after.
void lay_out_pair(const sim::World& world) {
  sim::reset(world);
  sim::put("a", a24, 0644);
  sim::put("b", b24, 0644);
}

std::vector<std::string> temporaries() {
  std::vector<std::string> left;
  for (const std::string& name : sim::names())
    if (name.rfind(".kolmu-", 0) == 0) left.push_back(name);
  return left;
}

void expect_clean() {
  const sim::Record& record = sim::record();
  EXPECT_EQ(record.open_descriptors, 0);
  EXPECT_EQ(record.allocated, record.released);
  EXPECT_EQ(record.foreign_closes, 0);
  EXPECT_TRUE(record.broken.empty()) << record.broken;
  EXPECT_FALSE(record.took_terminal);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Something not a regular file named kolmu.bmp is refused, as an open for
// writing would refuse it, and stays where it is.
using NotAFileCase = NamedCase<Kind>;
const NotAFileCase not_a_file_cases[] = {
    {"fifo", Kind::fifo}, {"folder", Kind::folder}, {"terminal", Kind::terminal}};

class OldOutputNotAFile : public testing::TestWithParam<NotAFileCase> {};

TEST_P(OldOutputNotAFile, IsRefusedNotReplaced) {
  lay_out_pair(user_world());
  const std::uint64_t id = sim::put("kolmu.bmp", GetParam().kind, 0666).id;
  EXPECT_EQ(run_job("a b 50"), write_text);
  ASSERT_NE(sim::at("kolmu.bmp"), nullptr);
  EXPECT_EQ(sim::at("kolmu.bmp")->id, id);
  EXPECT_EQ(sim::at("kolmu.bmp")->kind, GetParam().kind);
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Kinds, OldOutputNotAFile, testing::ValuesIn(not_a_file_cases), case_name);

// The file-size limit: a limit of the output's length exactly lets the job
// through; one byte less fails it with the write text before the kernel
// would send SIGXFSZ, which ends the host.
struct LimitCase {
  const char* name;
  long less;  // the limit, less than the output's length by this
  bool ok;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
const LimitCase limit_cases[] = {
    {"limit_of_the_length", 0, true}, {"limit_a_byte_short", 1, false}, {"limit_of_one_byte", -1, false}};

class FileSizeLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(FileSizeLimit, JobFailsBeforeTheSignal) {
  const LimitCase& c = GetParam();
  for (const bool old : {false, true}) {
    sim::World world = user_world();
    world.size_limit = c.less < 0 ? 1 : a24.size() - static_cast<std::size_t>(c.less);
    lay_out_pair(world);
    if (old) sim::put("kolmu.bmp", old_output, 0644);
    EXPECT_EQ(run_job("a b 50"), c.ok ? ok_text : write_text) << (old ? "replacing" : "first");
    const sim::Node* output = sim::at("kolmu.bmp");
    if (!old && !c.ok) {
      EXPECT_EQ(output, nullptr) << "a failed first output left";
    } else {
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(output->bytes, c.ok ? expected_mix(a24, b24, 50, 24) : old_output);
    }
    expect_clean();
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, testing::ValuesIn(limit_cases), case_name);

// A folder its owner may write and enter but not list (0300): every job
// still works, on a file system whose statx tells the append-only
// attribute and on one that does not.
TEST(FolderWithoutList, JobsSucceed) {
  for (const bool attributes : {true, false}) {
    for (const bool old : {false, true}) {
      sim::World world = user_world();
      world.folder_mode = 0300;
      world.can.attributes = attributes;
      lay_out_pair(world);
      if (old) sim::put("kolmu.bmp", old_output, 0644);
      EXPECT_EQ(run_job("a b 50"), ok_text) << (attributes ? "statx" : "inode flags") << (old ? ", replacing" : ", first");
      ASSERT_NE(sim::at("kolmu.bmp"), nullptr);
      EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24));
      expect_clean();
    }
  }
}

// A terminal named as an input is refused and never becomes the host's
// controlling terminal.
TEST(TerminalInput, IsNeverTheHostsTerminal) {
  lay_out_pair(user_world());
  sim::put("tty", Kind::terminal, 0666);
  EXPECT_EQ(run_job("tty b 50"), text_of(Outcome::open_first, "tty", "b"));
  EXPECT_EQ(run_job("a tty 50"), text_of(Outcome::open_second, "a", "tty"));
  expect_clean();
}

// Heights that differ only in their top byte are different heights.
TEST(PairCheck, HeightsDifferingInTheirTopByteMismatch) {
  lay_out_pair(user_world());
  Bytes tall = b24;
  tall[offset::height + 3] = 0x01;
  sim::put("b", tall, 0644);
  EXPECT_EQ(run_job("a b 50"), text_of(Outcome::mismatch, "a", "b"));
  EXPECT_EQ(sim::at("kolmu.bmp"), nullptr);
  expect_clean();
}

// Without O_TMPFILE the temporary has a name: made with O_EXCL, so a job
// never opens a file it did not make, and 0600 where it is to take an old
// file's place, so no one reads the new bytes before they get the old
// file's access.
TEST(NamedTemporary, IsExclusiveAndPrivate) {
  for (const bool old : {false, true}) {
    sim::World world = user_world();
    world.can.tmpfile = false;
    lay_out_pair(world);
    if (old) sim::put("kolmu.bmp", old_output, 0644);
    EXPECT_EQ(run_job("a b 50"), ok_text);
    const sim::Record& record = sim::record();
    bool named = false;
    for (std::size_t i = 0, made = 0; i < record.log.size(); ++i) {
      if (record.log[i] != Call::create) continue;
      const unsigned mode = record.create_modes[made++];
      if ((record.flags[i] & O_TMPFILE) == O_TMPFILE || record.names[i] == "kolmu.bmp") continue;
      named = true;
      EXPECT_NE(record.flags[i] & O_EXCL, 0) << record.names[i];
      if (old) {
        EXPECT_EQ(mode, 0600u) << record.names[i];
      }
    }
    EXPECT_TRUE(named) << "no named temporary was made";
    EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24));
    EXPECT_EQ(sim::at("kolmu.bmp")->mode, 0644u);
    expect_clean();
  }
}

// The old file's ACL: copied when it can be read; when it cannot, the
// mode's group bits may be its mask, wider than the group's own entry, so
// the new file's group gets nothing rather than the mask.
TEST(OldAcl, UnreadableNarrowsTheGroup) {
  for (const bool broken : {false, true}) {
    lay_out_pair(user_world());
    sim::Node& old = sim::put("kolmu.bmp", old_output, 0660);
    // The group's own entry r--, the mask rw- (a named user's).
    old.acl = sim::acl(0640, true, 6);
    old.acl_broken = broken;
    EXPECT_EQ(run_job("a b 50"), ok_text);
    const sim::Node* made = sim::at("kolmu.bmp");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->bytes, expected_mix(a24, b24, 50, 24));
    if (broken) {
      EXPECT_EQ(made->mode & 0777, 0600u) << "an unreadable ACL taken as none";
      EXPECT_TRUE(made->acl.empty());
    } else {
      EXPECT_EQ(made->acl, sim::acl(0640, true, 6));
      EXPECT_EQ(made->mode & 0777, 0660u);
    }
    expect_clean();
  }
}

// A replacement's unnamed temporary is made with the old file's mode. Where
// the umask and the folder leave it that, the commit changes nothing: no
// ACL set, no mode. Where they do not (a umask that takes a bit, a default
// ACL the folder gives, which may name other users), the old access is set
// as before, and nothing the folder gave stays.
struct MadeModeCase {
  const char* name;
  mode_t umask;
  bool folder_default;  // the folder gives new files an ACL
  bool changed;         // the commit sets the access
};
void PrintTo(const MadeModeCase& c, std::ostream* os) { *os << c.name; }
const MadeModeCase made_mode_cases[] = {
    {"umask_leaves_the_old_mode", 022, false, false},
    {"umask_takes_a_bit", 027, false, true},
    {"folder_gives_an_acl", 022, true, true},
};

class UnnamedWithOldMode : public testing::TestWithParam<MadeModeCase> {};

TEST_P(UnnamedWithOldMode, AccessIsSetOnlyWhereItDiffers) {
  const MadeModeCase& c = GetParam();
  sim::World world = user_world();
  world.umask = c.umask;
  // A named user with every right, held back only by the mask.
  if (c.folder_default) world.default_acl = sim::acl(0755, true, 7);
  lay_out_pair(world);
  sim::put("kolmu.bmp", old_output, 0644);
  EXPECT_EQ(run_job("a b 50"), ok_text);
  const sim::Node* made = sim::at("kolmu.bmp");
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->bytes, expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(made->mode & 07777, 0644u);
  EXPECT_TRUE(made->acl.empty()) << "the folder's ACL stayed on the new file";
  const std::vector<Call>& log = sim::record().log;
  const auto changes = std::count_if(log.begin(), log.end(), [](Call call) {
    return call == Call::set_acl || call == Call::chmod || call == Call::remove_acl;
  });
  EXPECT_EQ(changes > 0, c.changed);
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnnamedWithOldMode, testing::ValuesIn(made_mode_cases), case_name);

// An append-only folder: the old kolmu.bmp is written in place. What another
// program does to the name between the look and the lock must not carry
// the mix into any other file.
struct BetweenCase {
  const char* name;
  Call call;  // the act comes just before the first call of this kind
  sim::Act act;
};
void PrintTo(const BetweenCase& c, std::ostream* os) { *os << c.name; }
const BetweenCase between_cases[] = {
    {"input_linked_in_before_the_open", Call::flags, sim::Act::swap_hard},
    {"another_users_file_before_the_open", Call::flags, sim::Act::swap_foreign},
    {"second_name_before_the_lock", Call::lock, sim::Act::link_more},
    {"name_swapped_before_the_lock", Call::lock, sim::Act::swap_foreign},
};

class BetweenLookAndLock : public testing::TestWithParam<BetweenCase> {};

TEST_P(BetweenLookAndLock, NoOtherFileIsWritten) {
  const BetweenCase& c = GetParam();
  sim::World world = user_world();
  world.append_only = true;
  lay_out_pair(world);
  const std::uint64_t old = sim::put("kolmu.bmp", old_output, 0644).id;
  sim::schedule({c.call, 0, c.act, 0, "kolmu.bmp", "a"});
  EXPECT_EQ(run_job("a b 50"), write_text);
  ASSERT_EQ(sim::record().events.size(), 1u) << "the event never came";
  for (const auto& [id, node] : sim::nodes()) {
    if (node.kind != Kind::regular || node.made_by_job) continue;
    EXPECT_EQ(node.changes, 0u) << "file " << id << (id == old ? " (the old output)" : "") << " written";
  }
  EXPECT_EQ(sim::at("a")->bytes, a24);
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Acts, BetweenLookAndLock, testing::ValuesIn(between_cases), case_name);

// A host thread that unshared its descriptor table: /proc/self/fd is then
// the main thread's, where the job's descriptor number names another file.
// The unnamed temporary is still named through the thread's own entry, and
// never is the host's file linked in as kolmu.bmp.
TEST(OwnDescriptorTable, UnnamedTemporaryIsStillNamed) {
  for (const bool old : {false, true}) {
    sim::World world = user_world();
    world.own_table = true;
    lay_out_pair(world);
    if (old) sim::put("kolmu.bmp", old_output, 0644);
    EXPECT_EQ(run_job("a b 50"), ok_text);
    ASSERT_NE(sim::at("kolmu.bmp"), nullptr);
    EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24));
    const sim::Record& record = sim::record();
    for (std::size_t i = 0; i < record.log.size(); ++i) {
      if (record.log[i] == Call::create) {
        EXPECT_EQ(record.flags[i] & O_TMPFILE, O_TMPFILE) << "a named temporary: the unnamed one was not found";
      }
    }
    expect_clean();
  }
}

// Without /proc no unnamed file can be named. A replacement knows it from
// its look at the old file's ACL, which goes through /proc, and a first
// output asks once its unnamed file is made: each then makes the file it
// would have made without unnamed files. Where /proc goes between that and
// the link, the link finds it unreachable and the bytes move, through the
// windows, to that same file. Each job ends as it would have.
struct NoProcCase {
  const char* name;
  bool old;          // an old kolmu.bmp, mode 0640
  bool append_only;  // the folder keeps every entry
  bool goes_before_the_link;  // /proc there at first, gone when the file is linked
  std::vector<std::string> made;  // each create: "tmpfile", "named" or "kolmu.bmp"
};
void PrintTo(const NoProcCase& c, std::ostream* os) { *os << c.name; }
const NoProcCase no_proc_cases[] = {
    {"first_output", false, false, false, {"tmpfile", "named"}},
    {"replacement", true, false, false, {"named"}},
    {"first_output_in_append_only_folder", false, true, false, {"tmpfile", "kolmu.bmp"}},
    {"gone_before_the_link_first_output", false, false, true, {"tmpfile", "named"}},
    {"gone_before_the_link_replacement", true, false, true, {"tmpfile", "named"}},
    {"gone_before_the_link_in_append_only_folder", false, true, true, {"tmpfile", "kolmu.bmp"}},
};

class NoProc : public testing::TestWithParam<NoProcCase> {};

TEST_P(NoProc, JobMakesTheFileItWouldWithoutUnnamedFiles) {
  const NoProcCase& c = GetParam();
  sim::World world = user_world();
  world.proc = c.goes_before_the_link;
  world.append_only = c.append_only;
  lay_out_pair(world);
  if (c.old) sim::put("kolmu.bmp", old_output, 0640);
  if (c.goes_before_the_link) sim::schedule({Call::link, 0, sim::Act::hide_proc});
  EXPECT_EQ(run_job("a b 50"), ok_text);
  if (c.goes_before_the_link) {
    ASSERT_EQ(sim::record().events.size(), 1u) << "the event never came";
  }
  ASSERT_NE(sim::at("kolmu.bmp"), nullptr);
  EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(sim::at("kolmu.bmp")->mode, c.old ? 0640u : 0644u);
  EXPECT_EQ(sim::at("kolmu.bmp")->links, 1);
  const sim::Record& record = sim::record();
  std::vector<std::string> made;
  for (std::size_t i = 0, m = 0; i < record.log.size(); ++i) {
    if (record.log[i] != Call::create) continue;
    const unsigned mode = record.create_modes[m++];
    if ((record.flags[i] & O_TMPFILE) == O_TMPFILE) {
      made.push_back("tmpfile");
    } else if (record.names[i] == "kolmu.bmp") {
      made.push_back("kolmu.bmp");
      EXPECT_NE(record.flags[i] & O_EXCL, 0);
    } else {
      made.push_back("named");
      EXPECT_NE(record.flags[i] & O_EXCL, 0) << record.names[i];
      EXPECT_EQ(mode, c.old ? 0600u : 0666u) << record.names[i];
    }
  }
  EXPECT_EQ(made, c.made);
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, NoProc, testing::ValuesIn(no_proc_cases), case_name);

// The unnamed temporary is named from its descriptor where the kernel
// allows it, /proc or none; where the kernel or a sandbox refuses, /proc is
// taken, or without /proc a named temporary made. A first output asks the
// kernel first, a link of the folder's descriptor to "."; a replacement
// with /proc learns from its link. Either way the answer is kept: later
// jobs ask nothing and go the way learnt at once. The old file's access
// is asked of the descriptor looked through, by name only where the kernel
// takes no empty path there, and judged by ids where a sandbox refuses
// the call. Two jobs in one process, the second a replacement.
struct DescriptorLinkCase {
  const char* name;
  int refusal;                // what linkat answers AT_EMPTY_PATH; 0: allowed
  bool proc;                  // /proc is mounted
  bool access_refused;        // a sandbox refuses faccessat2 too
  bool access_by_descriptor;  // faccessat2 takes AT_EMPTY_PATH
  bool old;                   // the first job replaces too
  int probes[2];              // the kernel asked, in each job
  int empty_links[2];         // links from the temporary's descriptor
  int proc_links[2];          // links through /proc
  int named[2];               // named temporaries made
  int access_by_name;         // access checks by name, of both jobs
};
void PrintTo(const DescriptorLinkCase& c, std::ostream* os) { *os << c.name; }
const DescriptorLinkCase descriptor_link_cases[] = {
    {"allowed", 0, true, false, true, false, {1, 0}, {1, 1}, {0, 0}, {0, 0}, 0},
    {"allowed_without_proc", 0, false, false, true, false, {1, 0}, {1, 1}, {0, 0}, {0, 0}, 0},
    {"allowed_replacing_first", 0, true, false, true, true, {0, 0}, {1, 1}, {0, 0}, {0, 0}, 0},
    {"old_kernel", ENOENT, true, false, true, false, {1, 0}, {0, 0}, {1, 1}, {0, 0}, 0},
    {"old_kernel_replacing_first", ENOENT, true, false, true, true, {0, 0}, {1, 0}, {1, 1}, {0, 0}, 0},
    {"old_kernel_without_proc", ENOENT, false, false, true, false, {1, 0}, {0, 0}, {0, 0}, {1, 1}, 0},
    {"kernel_without_faccessat2", ENOENT, true, false, false, true, {0, 0}, {1, 0}, {1, 1}, {0, 0}, 2},
    {"sandbox_refusing_both", EPERM, true, true, true, false, {1, 0}, {0, 0}, {1, 1}, {0, 0}, 0},
    {"sandbox_refusing_both_replacing_first", EPERM, true, true, true, true, {0, 0}, {1, 0}, {1, 1}, {0, 0}, 0},
    {"sandbox_without_the_calls", ENOSYS, true, true, true, false, {1, 0}, {0, 0}, {1, 1}, {0, 0}, 0},
};

class DescriptorLink : public testing::TestWithParam<DescriptorLinkCase> {};

TEST_P(DescriptorLink, RefusalIsMetOnceAndRemembered) {
  const DescriptorLinkCase& c = GetParam();
  sim::World world = user_world();
  world.empty_link_error = c.refusal;
  world.proc = c.proc;
  world.access_refused = c.access_refused;
  world.access_by_descriptor = c.access_by_descriptor;
  lay_out_pair(world);
  if (c.old) sim::put("kolmu.bmp", old_output, 0644);
  ASSERT_EQ(run_job("a b 30"), ok_text);
  const std::size_t first_job = sim::record().log.size();
  ASSERT_EQ(run_job("a b 50"), ok_text);
  const sim::Record& record = sim::record();
  int probes[2] = {}, empty[2] = {}, by_proc[2] = {}, named[2] = {}, by_name = 0, by_fd = 0;
  for (std::size_t i = 0; i < record.log.size(); ++i) {
    const int job = i < first_job ? 0 : 1;
    const int flags = record.flags[i];
    if (record.log[i] == Call::link && record.names[i] == ".") {
      ++probes[job];
    } else if (record.log[i] == Call::link) {
      if ((flags & AT_EMPTY_PATH) != 0) ++empty[job];
      if ((flags & AT_SYMLINK_FOLLOW) != 0) ++by_proc[job];
    }
    if (record.log[i] == Call::create && (flags & O_TMPFILE) != O_TMPFILE &&
        record.names[i].rfind(".kolmu-", 0) == 0)
      ++named[job];
    if (record.log[i] == Call::access) {
      EXPECT_TRUE(job == 1 || c.old) << "a first output has no old file to check";
      EXPECT_EQ(record.names[i], "kolmu.bmp");
      ++((flags & AT_EMPTY_PATH) != 0 ? by_fd : by_name);
    }
  }
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job == 0 ? "first job" : "second job");
    EXPECT_EQ(probes[job], c.probes[job]);
    EXPECT_EQ(empty[job], c.empty_links[job]);
    EXPECT_EQ(by_proc[job], c.proc_links[job]);
    EXPECT_EQ(named[job], c.named[job]);
  }
  EXPECT_EQ(by_fd, c.old ? 2 : 1);
  EXPECT_EQ(by_name, c.access_by_name);
  ASSERT_NE(sim::at("kolmu.bmp"), nullptr);
  EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(sim::at("kolmu.bmp")->mode, 0644u);
  EXPECT_EQ(sim::at("kolmu.bmp")->links, 1);
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptorLink, testing::ValuesIn(descriptor_link_cases), case_name);

}  // namespace
}  // namespace kolmu_impl::test

namespace kolmu_impl::test {
namespace {

// ---------------------------------------------------------------------------
// A failed job in place gives back what it added, and only that: a cut
// back never grows kolmu.bmp, neither past the file-size limit (SIGXFSZ
// would end the host) nor past what another program cut it to meanwhile.
struct CutBackCase {
  const char* name;
  Call call;         // the write fails, or another program cuts the file just before this call
  sim::Act act;
  long limit_less;   // the file-size limit, less than the output's length by this
};
void PrintTo(const CutBackCase& c, std::ostream* os) { *os << c.name; }
const CutBackCase cut_back_cases[] = {
    // The old file, twice the output's length, is longer than the limit.
    {"write_fails_old_past_the_limit", Call::write, sim::Act::fail, 0},
    // The limit refuses the reservation after the file was cut to half.
    {"reservation_refused_after_a_cut", Call::limit, sim::Act::cut, 1},
};

class CutBack : public testing::TestWithParam<CutBackCase> {};

TEST_P(CutBack, NeverGrowsTheFile) {
  const CutBackCase& c = GetParam();
  sim::World world = user_world();
  world.append_only = true;  // written in place
  world.size_limit = a24.size() - static_cast<std::size_t>(c.limit_less);
  lay_out_pair(world);
  const Bytes old(a24.size() * 2, 'o');
  const std::uint64_t id = sim::put("kolmu.bmp", old, 0644).id;
  sim::schedule({c.call, 0, c.act, EIO, "kolmu.bmp", "a"});
  EXPECT_EQ(run_job("a b 50"), write_text);
  ASSERT_EQ(sim::record().events.size(), 1u) << "the event never came";
  const sim::Node* output = sim::at("kolmu.bmp");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->id, id);
  // The job itself cut the file to the output's length before the write
  // (the in-place limit the README names), another program to half.
  EXPECT_LE(output->bytes.size(), c.act == sim::Act::cut ? old.size() / 2 : a24.size());
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, CutBack, testing::ValuesIn(cut_back_cases), case_name);

// An append-only folder whose attributes cannot be read is not taken for an
// ordinary one: no name but kolmu.bmp is made there, with unnamed files and
// without, first or replacing (a first unnamed one never asks). Unreadable: statx failing with an error, or
// a sandbox refusing both statx and the inode-flags call.
struct UnknownCase {
  const char* name;
  int statx_error;
  int flags_error;  // 0: the inode-flags call is not failed
};
void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }
const UnknownCase unknown_cases[] = {
    {"statx_fails", EIO, 0},
    {"statx_fails_and_flags_fail", EIO, EIO},
    {"sandbox_refuses_both", EPERM, EPERM},
};

class AppendOnlyUnknown : public testing::TestWithParam<UnknownCase> {};

TEST_P(AppendOnlyUnknown, LeavesNoTemporaryName) {
  const UnknownCase& c = GetParam();
  for (const bool tmpfile : {true, false}) {
    for (const bool old : {false, true}) {
      sim::World world = user_world();
      world.append_only = true;
      world.can.tmpfile = tmpfile;
      lay_out_pair(world);
      if (old) sim::put("kolmu.bmp", old_output, 0644);
      sim::schedule({Call::flags, 0, sim::Act::fail, c.statx_error, ".", "a"});
      if (c.flags_error != 0) sim::schedule({Call::inode_flags, 0, sim::Act::fail, c.flags_error, ".", "a"});
      const std::string where = std::string(tmpfile ? "O_TMPFILE" : "no O_TMPFILE") + (old ? ", replacing" : ", first");
      EXPECT_EQ(run_job("a b 50"), ok_text) << where;
      // A first output made unnamed is linked to its name, which leaves no
      // other in either kind of folder: the folder is not asked at all.
      const std::size_t asked = tmpfile && !old ? 0u : c.flags_error != 0 ? 2u : 1u;
      ASSERT_EQ(sim::record().events.size(), asked) << "an event never came, or came where nothing was asked";
      ASSERT_NE(sim::at("kolmu.bmp"), nullptr) << where;
      EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24)) << where;
      EXPECT_EQ(temporaries(), std::vector<std::string>{}) << where;
      expect_clean();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendOnlyUnknown, testing::ValuesIn(unknown_cases), case_name);

// No file system that answers FS_IOC_GETFLAGS with "no such flags"
// (ENOTTY, EINVAL, EOPNOTSUPP) has an append-only folder: the simulation
// refuses to make that world, which would let a job take such a folder
// for an ordinary one and leave a temporary name there for ever. The
// same errors are still an ordinary folder's, and an EIO the append-only
// one's.
TEST(SimulatedWorld, NoAppendOnlyFolderWhereTheFlagIsDisowned) {
  sim::World world = user_world();
  world.append_only = true;
  world.can.inode_flags = false;
  EXPECT_DEATH(sim::reset(world), "append-only folder on a file system without the flag");
  world.can.inode_flags = true;
  for (const int error : {ENOTTY, EINVAL, EOPNOTSUPP}) {
    EXPECT_TRUE(sim::disowns_flags(error));
    sim::reset(world);
    EXPECT_DEATH(sim::schedule({Call::inode_flags, 0, sim::Act::fail, error, ".", "a"}),
                 "append-only folder on a file system without the flag")
        << error;
    world.append_only = false;
    sim::reset(world);
    sim::schedule({Call::inode_flags, 0, sim::Act::fail, error, ".", "a"});
    world.append_only = true;
  }
  EXPECT_FALSE(sim::disowns_flags(EIO));
  sim::reset(world);
  sim::schedule({Call::inode_flags, 0, sim::Act::fail, EIO, ".", "a"});
  sim::reset({});
}

// A write past a file's end, as after another program cut it, grows it by
// the hole too; where the hole alone takes all the room the write fails
// with ENOSPC, and where it leaves some, the write is cut short to fit.
TEST(SimulatedDisk, WritePastTheEndCountsTheHole) {
  sim::World world = user_world();
  world.free_bytes = 100;
  sim::reset(world);
  sim::put("x", sim::Bytes{}, 0644);
  namespace sys = platform::sys;
  const int fd = sys::openat(AT_FDCWD, "x", O_WRONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const unsigned char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  errno = 0;
  EXPECT_EQ(sys::pwrite(fd, bytes, sizeof bytes, 1000), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(sys::pwrite(fd, bytes, sizeof bytes, 95), 5);
  EXPECT_EQ(sim::at("x")->bytes.size(), 100u);
  EXPECT_EQ(sys::close(fd), 0);
  sim::reset({});
}

// Files laid out by lending (put_shared, as the job fuzzer lays them out)
// change as copied ones do, and their lenders never: an old kolmu.bmp
// written in place, a file written, cut, or written over by another
// program that held its lock.
TEST(SimulatedDisk, LentFilesChangeApartFromTheirLenders) {
  sim::World world = user_world();
  world.append_only = true;
  sim::reset(world);
  const sim::Bytes first = a24, second = b24, old = old_output;
  sim::put_shared("a", first, 0644);
  sim::put_shared("b", second, 0644);
  sim::put_shared("kolmu.bmp", old, 0644);
  EXPECT_EQ(run_job("a b 50"), ok_text);
  EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(old, old_output) << "the job wrote into the lender's bytes";
  EXPECT_TRUE(sim::at("a")->bytes.lent_from(first)) << "an input copied though never written";

  namespace sys = platform::sys;
  const sim::Bytes lender(100, 0x33);
  const auto written = [](const sim::Bytes& bytes) {
    return std::count(bytes.begin(), bytes.end(), 0x33) != static_cast<std::ptrdiff_t>(bytes.size());
  };
  for (const int change : {0, 1, 2}) {
    sim::reset(user_world());
    sim::Node& x = sim::put_shared("x", lender, 0644);
    if (change == 2) x.lock_owner = -1, x.lock_ends = 0;  // let go at once
    const int fd = sys::openat(AT_FDCWD, "x", O_RDWR | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const unsigned char byte = 1;
    const long done = change == 0 ? sys::pwrite(fd, &byte, 1, 10) : change == 1 ? sys::ftruncate(fd, 40) : sys::lock(fd);
    EXPECT_EQ(done, change == 0 ? 1 : 0) << "change " << change;
    const sim::Content& now = sim::at("x")->bytes;
    EXPECT_TRUE(change == 1 ? now.size() == 40 : written(now)) << "change " << change << " not made";
    EXPECT_FALSE(now.lent_from(lender)) << "change " << change;
    EXPECT_EQ(lender, sim::Bytes(100, 0x33)) << "change " << change << " made in the lender's bytes";
    EXPECT_EQ(sys::close(fd), 0);
  }
  sim::reset({});
}

// A first kolmu.bmp made at its name in an append-only folder without
// unnamed files stays there for good, since the folder refuses its
// removal. The limit and the room are judged before it is made, so a job
// they refuse leaves nothing; one that fails after it was made leaves it
// empty, never torn.
struct MadeDirectlyCase {
  const char* name;
  bool short_of_room;
  bool past_limit;
  bool write_fails;
};
void PrintTo(const MadeDirectlyCase& c, std::ostream* os) { *os << c.name; }
const MadeDirectlyCase made_directly_cases[] = {
    {"no_room", true, false, false},
    {"past_the_limit", false, true, false},
    {"write_fails_part_way", false, false, true},
};

class MadeDirectly : public testing::TestWithParam<MadeDirectlyCase> {};

TEST_P(MadeDirectly, FailedJobLeavesNothingOrNothingTorn) {
  const MadeDirectlyCase& c = GetParam();
  sim::World world = user_world();
  world.append_only = true;
  world.can.tmpfile = false;
  // Another file of 64 KiB, so that the file system's figures count whole
  // blocks; the room left is half the output.
  const Bytes other(65536, 'x');
  if (c.short_of_room) world.free_bytes = other.size() + a24.size() + b24.size() + a24.size() / 2;
  if (c.past_limit) world.size_limit = a24.size() - 1;
  lay_out_pair(world);
  sim::put("other", other, 0644);
  if (c.write_fails) {
    // Half of the first write goes through, the second fails.
    sim::schedule({Call::write, 0, sim::Act::short_io, 0, "kolmu.bmp", "a"});
    sim::schedule({Call::write, 1, sim::Act::fail, EIO, "kolmu.bmp", "a"});
  }
  EXPECT_EQ(run_job("a b 50"), write_text);
  const sim::Node* output = sim::at("kolmu.bmp");
  if (c.write_fails) {
    ASSERT_NE(output, nullptr) << "the folder refuses removal: the file stays";
    EXPECT_EQ(output->bytes, Bytes{}) << "a torn first output";
  } else {
    EXPECT_EQ(output, nullptr) << "a refused job left a kolmu.bmp";
  }
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, MadeDirectly, testing::ValuesIn(made_directly_cases), case_name);

// A folder the caller may write and enter but not list (0300), on a file
// system whose statx says nothing of the append-only attribute: the
// inode-flags call needs the folder open for reading, so the folder may
// keep every entry, and without O_TMPFILE or /proc a first kolmu.bmp is
// made at its name. A job that fails there takes it away again unless the
// folder does keep every entry; what stands at the name by then and is not
// the job's own file (another program's, put there meanwhile) stays.
struct UnlistedCase {
  const char* name;
  bool append_only;
  std::vector<sim::Event> events;
  bool output_left;  // the job's own kolmu.bmp, empty
  bool foreign_left;  // another program's kolmu.bmp, as it put it there
};
void PrintTo(const UnlistedCase& c, std::ostream* os) { *os << c.name; }
const UnlistedCase unlisted_cases[] = {
    {"write_fails_part_way", false,
     {{Call::write, 0, sim::Act::short_io, 0, "kolmu.bmp", "a"},
      {Call::write, 1, sim::Act::fail, EIO, "kolmu.bmp", "a"}},
     false, false},
    {"reservation_fails", false, {{Call::reserve, 0, sim::Act::fail, EIO, "kolmu.bmp", "a"}},
     false, false},
    {"another_program_put_its_file_there", false,
     {{Call::write, 0, sim::Act::swap_foreign, 0, "kolmu.bmp", "a"},
      {Call::write, 0, sim::Act::fail, EIO, "kolmu.bmp", "a"}},
     false, true},
    {"append_only_keeps_it_empty", true,
     {{Call::write, 0, sim::Act::short_io, 0, "kolmu.bmp", "a"},
      {Call::write, 1, sim::Act::fail, EIO, "kolmu.bmp", "a"}},
     true, false},
};

class UnlistedFolder : public testing::TestWithParam<UnlistedCase> {};

TEST_P(UnlistedFolder, FailedFirstOutputLeavesNoFileOfTheJobs) {
  const UnlistedCase& c = GetParam();
  sim::World world = user_world();
  world.folder_mode = 0300;
  world.can.attributes = false;
  world.can.tmpfile = false;
  world.proc = false;
  world.append_only = c.append_only;
  lay_out_pair(world);
  for (const sim::Event& e : c.events) sim::schedule(e);
  EXPECT_EQ(run_job("a b 50"), write_text);
  ASSERT_EQ(sim::record().events.size(), c.events.size()) << "an event never came";
  const std::vector<std::string> pair{"a", "b"};
  const std::vector<std::string> with_output{"a", "b", "kolmu.bmp"};
  EXPECT_EQ(sim::names(), c.output_left || c.foreign_left ? with_output : pair);
  const sim::Node* output = sim::at("kolmu.bmp");
  if (c.output_left) {
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->bytes, Bytes{}) << "a torn first output";
  }
  if (c.foreign_left) {
    ASSERT_NE(output, nullptr) << "another program's file was removed";
    EXPECT_EQ(output->uid, world.uid + 1000) << "another program's file was replaced";
  }
  expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnlistedFolder, testing::ValuesIn(unlisted_cases), case_name);

// Where a sandbox refuses the access check, the caller's groups judge it:
// a member of kolmu.bmp's group by any of many supplementary groups, more
// than a small list holds, may replace it.
TEST(RefusedAccessCheck, JudgedByEveryGroupOfTheCaller) {
  for (const std::size_t count : {std::size_t{3}, std::size_t{300}}) {
    sim::World world = user_world();
    for (std::size_t i = 0; i < count; ++i) world.groups.push_back(static_cast<gid_t>(5000 + i));
    lay_out_pair(world);
    sim::Node& old = sim::put("kolmu.bmp", old_output, 0660);
    old.uid = user + 1;
    old.gid = world.groups.back();
    sim::schedule({Call::access, 0, sim::Act::fail, EPERM, "kolmu.bmp", "a"});
    EXPECT_EQ(run_job("a b 50"), ok_text) << count << " groups";
    ASSERT_NE(sim::at("kolmu.bmp"), nullptr);
    EXPECT_EQ(sim::at("kolmu.bmp")->bytes, expected_mix(a24, b24, 50, 24)) << count << " groups";
    expect_clean();
  }
}

}  // namespace
}  // namespace kolmu_impl::test
