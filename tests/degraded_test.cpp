// Environments that lack what a modern Linux has, each arranged by the test
// itself: /proc hidden in a mount namespace of a child's own; O_TMPFILE,
// statx, faccessat2 and fallocate refused by a seccomp filter the child
// installs (a small BPF program built here); a host thread with a
// descriptor table of its own (unshare(CLONE_FILES)); a folder whose
// default ACL names another user. Each job must still keep every promise
// of the README. Linux, as root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "acl.h"
#include "bmp_writer.h"
#include "cases.h"
#include "child_process.h"
#include "fixtures.h"
#include "library.h"
#include "mounts.h"
#include "rules.h"
#include "scratch_dir.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

const char write_text[] = "ERR: unable to write file 'kolmu.bmp'...";

struct stat stat_of(const char* name) {
  struct stat info {};
  EXPECT_EQ(::lstat(name, &info), 0) << name << ": " << std::strerror(errno);
  return info;
}

// ---------------------------------------------------------------------------
// A seccomp filter: each listed call answered with its error, and, with
// `no_tmpfile`, every open asking for O_TMPFILE answered EOPNOTSUPP, as a
// file system without unnamed files answers. For the calling process (a
// child) and whatever it starts; false where it cannot be installed.

#if defined(__x86_64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_arch = 0;
#endif

#ifndef SYS_faccessat2
#define SYS_faccessat2 439
#endif

struct Refusal {
  long call;
  int error;
};

bool refuse(const std::vector<Refusal>& calls, bool no_tmpfile) {
  if (this_arch == 0) return false;
  const auto ret_errno = [](int error) -> sock_filter {
    return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA));
  };
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (const Refusal& refusal : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(refusal.call), 0, 1));
    program.push_back(ret_errno(refusal.error));
  }
  if (no_tmpfile) {
    // openat(folder, name, flags, mode): the low word of the flags.
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3));
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1));
    program.push_back(ret_errno(EOPNOTSUPP));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// /proc hidden from the calling process (a child), as in a chroot or a
// minimal container: a mount namespace of its own with an empty tmpfs on it.
bool hide_proc() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, "size=64k") == 0;
}

enum class Env { no_proc, no_tmpfile, statx_enosys, statx_eperm, faccessat2_eperm, faccessat2_enosys };

// In the child, before its job: the environment, and umask 022.
void enter(Env env) {
  ::umask(022);
  bool done = false;
  switch (env) {
    case Env::no_proc: done = hide_proc(); break;
    case Env::no_tmpfile: done = refuse({}, true); break;
    case Env::statx_enosys: done = refuse({{SYS_statx, ENOSYS}}, false); break;
    case Env::statx_eperm: done = refuse({{SYS_statx, EPERM}}, false); break;
    case Env::faccessat2_eperm: done = refuse({{SYS_faccessat2, EPERM}}, false); break;
    case Env::faccessat2_enosys: done = refuse({{SYS_faccessat2, ENOSYS}}, false); break;
  }
  if (!done) ::_exit(5);
}

struct EnvCase {
  const char* name;
  Env env;
  bool append_only;  // the folder keeps every entry (chattr +a)
  mode_t old_mode;   // of an old kolmu.bmp; 0: none, a first output
  int jobs;          // run one after the other, each in the environment
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

const EnvCase env_cases[] = {
    // The ACL look-up by /proc path fails: the group bits must not go.
    {"no_proc_replacement_keeps_group_bits", Env::no_proc, false, 0664, 1},
    // The unnamed file's link finds no /proc: its bytes go to a named one.
    {"no_proc_first_outputs", Env::no_proc, false, 0, 2},
    // A named temporary there could never be removed.
    {"no_proc_first_outputs_in_append_only_folder", Env::no_proc, true, 0, 2},
    {"no_tmpfile_first_outputs_in_append_only_folder", Env::no_tmpfile, true, 0, 2},
    {"no_tmpfile_replacement", Env::no_tmpfile, false, 0640, 1},
    // The folder's flags asked another way.
    {"statx_enosys_replacement_in_append_only_folder", Env::statx_enosys, true, 0644, 1},
    {"statx_eperm_replacement_in_append_only_folder", Env::statx_eperm, true, 0644, 1},
    // The access check judged as an open for writing would be.
    {"faccessat2_eperm_replacement", Env::faccessat2_eperm, false, 0644, 1},
    {"faccessat2_enosys_replacement", Env::faccessat2_enosys, false, 0644, 1},
};

// Clears the folder's append-only flag when the test ends, so that it can
// be removed.
struct AppendOnlyFolder {
  fs::path folder;
  bool set = false;
  ~AppendOnlyFolder() {
    if (set) set_append_only(folder, false);
  }
};

class Environment : public testing::TestWithParam<EnvCase> {};

TEST_P(Environment, Holds) {
  const EnvCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for namespaces and folder flags";
  ScratchDir dir("degraded");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  if (c.old_mode != 0) {
    write_file("kolmu.bmp", old_output);
    ASSERT_EQ(::chmod("kolmu.bmp", c.old_mode), 0);
  }
  struct stat before {};
  if (c.old_mode != 0) before = stat_of("kolmu.bmp");
  AppendOnlyFolder append{dir.path()};
  if (c.append_only) {
    append.set = set_append_only(dir.path(), true);
    ASSERT_TRUE(append.set) << "cannot make the folder append-only: " << std::strerror(errno);
  }
  const Env env = c.env;
  std::string text;
  for (int job = 0; job < c.jobs; ++job) {
    text = run_in_child(job % 2 == 0 ? "a.bmp b.bmp 30" : "a.bmp b.bmp 70", [env] { enter(env); });
    EXPECT_EQ(text, "OK: .") << "job " << job;
  }
  const std::vector<std::string> left = leftovers(dir);
  const struct stat after = stat_of("kolmu.bmp");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, c.jobs % 2 == 1 ? 30 : 70, 24));
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(after.st_mode & 07777, c.old_mode != 0 ? c.old_mode : 0644u);
  if (c.append_only && c.old_mode != 0) {
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Degraded, Environment, testing::ValuesIn(env_cases), case_name);

// Two first jobs at once in an append-only folder, round after round: the
// one that finds the name taken looks again and writes in place, so both
// answer OK, kolmu.bmp is one job's whole mix, and no temporary name is
// left where it could never be removed.
TEST(Degraded, TwoFirstOutputsAtOnceInAnAppendOnlyFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, for folder flags";
  constexpr int rounds = 50;
  ScratchDir dir("appendrace");
  const Bytes a = make_bmp(300, 300, 24, 1);  // two windows
  const Bytes b = make_bmp(300, 300, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  const Bytes mixes[] = {expected_mix(a, b, 30, 24), expected_mix(a, b, 70, 24)};
  AppendOnlyFolder append{dir.path()};
  int failed = 0, torn = 0, left = 0;
  for (int round = 0; round < rounds; ++round) {
    append.set = set_append_only(dir.path(), true);
    ASSERT_TRUE(append.set) << "cannot make the folder append-only: " << std::strerror(errno);
    std::string texts[2];
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, 2);
    std::thread other([&] {
      pthread_barrier_wait(&start);
      texts[1] = call("a.bmp b.bmp 70");
    });
    pthread_barrier_wait(&start);
    texts[0] = call("a.bmp b.bmp 30");
    other.join();
    pthread_barrier_destroy(&start);
    ASSERT_TRUE(set_append_only(dir.path(), false));
    append.set = false;
    failed += (texts[0] != "OK: .") + (texts[1] != "OK: .");
    const Bytes now = read_file("kolmu.bmp");
    torn += now != mixes[0] && now != mixes[1];
    const std::vector<std::string> found = leftovers(dir);
    left += static_cast<int>(found.size());
    std::error_code ignored;
    for (const std::string& name : found) fs::remove(name, ignored);
    fs::remove("kolmu.bmp", ignored);
  }
  std::cout << "append-only first outputs: " << failed << " failed jobs, " << torn << " torn, " << left
            << " names left in " << rounds << " rounds\n";
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(left, 0);
}

// ---------------------------------------------------------------------------
// In place on a nearly full disk where nothing can be reserved (fallocate
// refused, as on ext2, ext3 and FUSE): the job as a user in a folder that
// takes no new file, with 1 MiB left for a 3 MB mix. kolmu.bmp keeps its
// bytes and length, and the disk its room.

using ReserveCase = NamedCase<int>;

const ReserveCase reserve_cases[] = {{"fallocate_enosys", ENOSYS}, {"fallocate_eperm", EPERM},
                                     {"fallocate_eopnotsupp", EOPNOTSUPP}};

class NoReservation : public testing::TestWithParam<ReserveCase> {};

TEST_P(NoReservation, InPlaceOnAFullDiskChangesNothing) {
  const int error = GetParam().kind;
  ScratchDir dir("noreserve");
  MountedFs disk(FsKind::ext4, dir.path(), 16);
  if (!disk.reason().empty()) GTEST_SKIP() << disk.reason();
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir.path() / "a.bmp", make_bmp(1000, 1000, 24, 1));  // 3 MB
  write_file(dir.path() / "b.bmp", make_bmp(1000, 1000, 24, 2));
  const fs::path job = disk.path() / "job";
  ASSERT_TRUE(fs::create_directory(job));
  write_file(job / "kolmu.bmp", old_output);
  ASSERT_EQ(::chmod((job / "kolmu.bmp").c_str(), 0666), 0);
  fill(disk.path(), std::uintmax_t{1} << 20);
  const std::uintmax_t room = room_in(disk.path());
  ASSERT_LT(room, std::uintmax_t{2} << 20) << "the disk did not fill";
  ASSERT_EQ(::chmod(job.c_str(), 0555), 0);  // no new file: the in-place last resort
  ASSERT_EQ(::chdir(job.c_str()), 0);
  const std::string inputs = (dir.path() / "a.bmp").string() + " " + (dir.path() / "b.bmp").string();
  const std::string text = run_in_child(inputs + " 50", [error] {
    drop_root();
    if (!refuse({{SYS_fallocate, error}}, false)) ::_exit(5);
  });
  EXPECT_EQ(text, write_text);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_GE(room_in(disk.path()) + (std::uintmax_t{64} << 10), room) << "room kept by the failed job";
  ASSERT_EQ(::chmod(job.c_str(), 0755), 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Degraded, NoReservation, testing::ValuesIn(reserve_cases), case_name);

// ---------------------------------------------------------------------------
// A host thread that called unshare(CLONE_FILES): its descriptors are not
// the process's, and /proc/self/fd names the main thread's table. The main
// thread holds a private file open at every number the job's own
// descriptors will get in the thread's table; the job must name its own
// file, never that one.

using DescriptorCase = NamedCase<bool>;  // with an old kolmu.bmp

const DescriptorCase descriptor_cases[] = {{"first_output", false}, {"replacement", true}};

class OwnDescriptors : public testing::TestWithParam<DescriptorCase> {};

TEST_P(OwnDescriptors, JobOnTheThreadWritesOnlyItsOwnFile) {
  const bool replacing = GetParam().kind;
  ScratchDir dir("ownfds");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  if (replacing) write_file("kolmu.bmp", old_output);
  const Bytes secret = {'p', 'r', 'i', 'v', 'a', 't', 'e'};
  write_file("private", secret);
  ASSERT_EQ(::chmod("private", 0600), 0);
  EXPECT_EQ(call(""), "ERR: insufficient parameters");  // the library loaded first
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) {
    const int fd = ::open("private", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::string text, why;
  std::thread host([&] {
    if (::unshare(CLONE_FILES) != 0) {
      why = std::strerror(errno);
      return;
    }
    // The thread's own table: the numbers free again, for the job.
    for (const int fd : held) ::close(fd);
    text = call("a.bmp b.bmp 50");
  });
  host.join();
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(why, "") << "unshare(CLONE_FILES)";
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(stat_of("kolmu.bmp").st_nlink, 1u);
  EXPECT_EQ(read_file("private"), secret);
  EXPECT_EQ(stat_of("private").st_nlink, 1u) << "the host's private file got a second name";
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp", "private"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Degraded, OwnDescriptors, testing::ValuesIn(descriptor_cases), case_name);

// ---------------------------------------------------------------------------
// A folder whose default ACL gives another user read and write; the old
// kolmu.bmp, made before that, has no ACL. The new one has none either and
// the old mode, and that user can no more open it than the old one.

constexpr uid_t other_user = 4321;
// user::rwx user:4321:rw- group::r-x mask::rwx other::r-x
const Bytes default_acl =
    acl_bytes({{0x01, 7, no_id}, {0x02, 6, other_user}, {0x04, 5, no_id}, {0x10, 7, no_id}, {0x20, 5, no_id}});

class DefaultAcl : public testing::TestWithParam<mode_t> {};

TEST_P(DefaultAcl, WidensNoAccess) {
  const mode_t mode = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be the other user";
  ScratchDir dir("defaultacl");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chmod("kolmu.bmp", mode), 0);
  ASSERT_EQ(::setxattr(".", default_acl_name, default_acl.data(), default_acl.size(), 0), 0)
      << "this file system takes no default ACL: " << std::strerror(errno);
  ASSERT_EQ(acl_of("kolmu.bmp"), Bytes{});
  const auto other_can_open = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(other_user) != 0 || ::setuid(other_user) != 0) ::_exit(3);
      const int fd = ::open("kolmu.bmp", O_RDONLY | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  ASSERT_FALSE(other_can_open()) << "the old file was open to the other user already";
  const mode_t mask = ::umask(022);
  const std::string text = call("a.bmp b.bmp 50");
  ::umask(mask);
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(stat_of("kolmu.bmp").st_mode & 07777, mode);
  EXPECT_EQ(acl_of("kolmu.bmp"), Bytes{}) << "the folder's default ACL was taken";
  EXPECT_FALSE(other_can_open()) << "the other user opens the new file";
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Degraded, DefaultAcl, testing::Values(mode_t{0640}, mode_t{0660}),
                         [](const auto& test_info) {
                           const mode_t m = test_info.param;
                           return "mode_0" + std::to_string(m >> 6 & 7) + std::to_string(m >> 3 & 7) +
                                  std::to_string(m & 7);
                         });

}  // namespace
}  // namespace kolmu_impl::test
