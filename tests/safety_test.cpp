// What a host and its file system may do around a job, on the built
// library: a pair near the 2 GiB bound, a thread cancelled mid-job, a
// read-only output, folders that take no new files, an input under a lease,
// a current directory that changes while jobs run. POSIX only; each test
// has a time limit in CTest, so that a job that blocks ends the run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bitmap/bitmap.h"
#include "bmp_writer.h"
#include "cases.h"
#include "fixtures.h"
#include "rules.h"
#include "scratch_dir.h"
#include "cancel_trials.h"
#include "child_process.h"
#include "mounts.h"
#include "acl.h"
#include "texts.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;

const std::string write_text = text_of(Outcome::write_failed, "a.bmp", "b.bmp");

struct stat stat_of(const char* name) {
  struct stat info {};
  EXPECT_EQ(::lstat(name, &info), 0) << name;
  return info;
}

// ---------------------------------------------------------------------------
// A pair of 2,000,000,000 bytes: sparse files with a 24-bit header and
// patterned blocks, the rest holes that read as zeros.

constexpr off_t big_length = 2'000'000'000;

struct Block {
  off_t at;
  std::size_t length;
};

// Just past the headers, across a window boundary, in the middle, and up to
// the last byte, which lies inside the last, partial window.
const Block blocks[] = {
    {off_t{offset::pixels}, 8192},
    {off_t{window_length} * 1000 - 3000, 6000},
    {big_length / 2 - 4096, 8192},
    {big_length - 8192, 8192},
};

// Width and height that fit the length, as a real 2 GB bitmap's would.
Bytes big_header(std::uint32_t seed) {
  Bytes header = make_bmp(0, 0, 24, seed);
  header = with_u32(header, 2, static_cast<std::uint32_t>(big_length));  // file size
  header = with_u32(header, offset::width, 25000);
  return with_u32(header, offset::height, 26666);
}

void write_sparse(const char* name, std::uint32_t seed) {
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << name;
  const Bytes header = big_header(seed);
  ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
  std::uint32_t block_seed = seed * 100;
  for (const Block& block : blocks) {
    const Bytes bytes = pattern(block_seed++, block.length);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), block.at), static_cast<ssize_t>(bytes.size()));
  }
  ASSERT_EQ(::ftruncate(fd, big_length), 0);
  ASSERT_EQ(::close(fd), 0);
}

Bytes read_at(int fd, off_t at, std::size_t length) {
  Bytes bytes(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes.data() + done, length - done, at + static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// A figure from /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, length, field) == 0 && line[length] == ':') return std::stol(line.substr(length + 1));
  return -1;
}

struct PeakReport {
  long before_kib = -1;  // VmHWM once reset to the resident size, before the job
  long after_kib = -1;   // VmHWM after it
  bool reset = false;    // the mark could be reset
  double seconds = 0;
  char text[KOLMU_BUFFER_SIZE] = {};
};

// The job runs in a child, after one small job has loaded the library and
// warmed the allocator, and with the child's high-water mark reset to its
// resident size: what the mark then gains is the job's own peak.
TEST(BigPair, StreamsTwoGigabytesInLittleMemory) {
  ScratchDir dir("big");
  // The output is written in full: a disk without room for it says nothing
  // about the library.
  const std::uintmax_t room = std::filesystem::space(dir.path()).available;
  if (room < std::uintmax_t{2'200'000'000})
    GTEST_SKIP() << "needs 2.2 GB free for the output; " << room << " bytes are";
  write_sparse("a.bmp", 1);
  write_sparse("b.bmp", 2);
  write_file("s1.bmp", a24);
  write_file("s2.bmp", b24);
  int report_pipe[2];
  ASSERT_EQ(::pipe(report_pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report_pipe[0]);
    PeakReport report;
    call("s1.bmp s2.bmp 30");
    {
      std::ofstream clear("/proc/self/clear_refs");
      clear << "5" << std::flush;
      report.reset = static_cast<bool>(clear);
    }
    report.before_kib = status_kib("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    const std::string text = call("a.bmp b.bmp 30");
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    report.after_kib = status_kib("VmHWM");
    std::strncpy(report.text, text.c_str(), sizeof report.text - 1);
    const bool sent = ::write(report_pipe[1], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    ::_exit(sent ? 0 : 1);
  }
  ::close(report_pipe[1]);
  PeakReport report;
  const ssize_t got = ::read(report_pipe[0], &report, sizeof report);
  ::close(report_pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));

  ASSERT_STREQ(report.text, "OK: .");
  ASSERT_TRUE(report.reset) << "the high-water mark could not be reset";
  ASSERT_GT(report.before_kib, 0);
  const long growth_kib = report.after_kib - report.before_kib;
  std::cout << "2,000,000,000-byte pair: " << report.seconds << " s, peak memory grew by "
            << growth_kib << " KiB (" << report.before_kib << " KiB before)\n";
  EXPECT_LE(growth_kib, 16 * 1024);

  const int out = ::open("kolmu.bmp", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(out, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(out, &info), 0);
  EXPECT_EQ(info.st_size, big_length);
  EXPECT_EQ(read_at(out, 0, offset::pixels), prefix(big_header(1), offset::pixels));
  std::uint32_t seed = 0;
  for (const Block& block : blocks) {
    const Bytes a = pattern(100 + seed, block.length);
    const Bytes b = pattern(200 + seed, block.length);
    ++seed;
    Bytes want(block.length);
    for (std::size_t i = 0; i < block.length; ++i)
      want[i] = static_cast<unsigned char>(weigh(a[i], b[i], 30));
    EXPECT_EQ(read_at(out, block.at, block.length), want) << "block at " << block.at;
  }
  // Holes of both inputs mix to zeros, here well inside the first and last
  // quarter.
  for (const off_t at : {big_length / 8, big_length / 8 * 7})
    EXPECT_EQ(read_at(out, at, 4096), Bytes(4096, 0)) << "hole at " << at;
  ::close(out);
  // The 2 GB output is real: it goes now, not with the folder at the end.
  EXPECT_TRUE(fs::remove("kolmu.bmp"));
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "s1.bmp", "s2.bmp"}), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A host thread running jobs in a loop, cancelled (deferred, the default) at
// random moments, most of them inside a job.

struct Worker {
  kolmu_function kolmu = nullptr;
  const char* job = nullptr;
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<bool> in_call{false};
};

// The host's thread. The forced unwinding of a cancellation runs through
// these frames, so none of them may be noexcept, and none holds anything
// to destroy: the buffer is its own, on the stack, not call_checked's.
// pthread_testcancel is its one cancellation point of its own; a bound on
// the loop turns a cancellation that never lands into a failure rather
// than a hang.
void* run_jobs(void* argument) {
  Worker& worker = *static_cast<Worker*>(argument);
  for (int i = 0; i < 100000; ++i) {
    char buffer[KOLMU_BUFFER_SIZE + 64];
    std::snprintf(buffer, sizeof buffer, "%s", worker.job);
    worker.in_call = true;
    worker.kolmu(nullptr, nullptr, buffer, nullptr, 0, 0);
    worker.in_call = false;
    ++worker.calls;
    if (std::strcmp(buffer, "OK: .") != 0) ++worker.failures;
    ::pthread_testcancel();
  }
  return nullptr;
}

TEST(Cancellation, CancelledHostThreadLeavesOneWholeOutput) {
  constexpr int trials = 50;
  ScratchDir dir("cancel");
  CancelTrials pair;
  ASSERT_NE(pair.kolmu, nullptr);
  ASSERT_EQ(pair.time_job(0), "OK: .");

  int inside_a_job = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE(pair.trace(trial));
    Worker worker;
    worker.kolmu = pair.kolmu;
    worker.job = pair.jobs[trial % 2];
    pthread_t thread{};
    ASSERT_EQ(::pthread_create(&thread, nullptr, run_jobs, &worker), 0);
    std::this_thread::sleep_for(pair.next_delay());
    inside_a_job += worker.in_call;
    ASSERT_EQ(::pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(::pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(worker.failures, 0);
    // The job a cancellation interrupted ran to its end: the output is that
    // thread's whole mix, and no temporary file is left.
    EXPECT_GE(worker.calls, 1);
    EXPECT_EQ(read_file("kolmu.bmp"), pair.mixes[trial % 2]);
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  }
  // The host goes on.
  EXPECT_EQ(call(pair.jobs[1]), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), pair.mixes[1]);
  std::cout << "cancelled " << trials << " threads, " << inside_a_job << " inside a job (job "
            << pair.job_time.count() << " us, seed " << pair.seed << ")\n";
  EXPECT_GT(inside_a_job, 0) << "no cancellation landed inside a job";
}

// The caller's own setting comes back: a call turns cancellation neither on
// nor off for good.
TEST(Cancellation, CallerStateIsRestored) {
  ScratchDir dir("cancelstate");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  for (const int state : {PTHREAD_CANCEL_DISABLE, PTHREAD_CANCEL_ENABLE}) {
    int previous = 0;
    ASSERT_EQ(::pthread_setcancelstate(state, &previous), 0);
    EXPECT_EQ(call("a.bmp b.bmp 50"), "OK: .");
    int after = 0;
    ASSERT_EQ(::pthread_setcancelstate(previous, &after), 0);
    EXPECT_EQ(after, state);
  }
}

// ---------------------------------------------------------------------------
// A read-only kolmu.bmp, the caller's own, in a folder the caller may write:
// refused to the user, as opening it for writing would be, and replaced for
// root, keeping its mode.

// The effective id decides, as for an open for writing: a host that runs
// with root's real id but another effective one (set-user-id) is refused.
enum class Caller { root, user, effective_user };

struct ReadOnlyCase {
  const char* name;
  Caller caller;
  std::string want;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

const ReadOnlyCase read_only_cases[] = {
    {"refused_to_its_owner", Caller::user, write_text},
    {"refused_to_its_owner_as_effective_id", Caller::effective_user, write_text},
    {"replaced_for_root", Caller::root, "OK: ."},
};

// Gives up root as the effective id only, keeping it as the real one.
void drop_effective_root() {
  if (::setgroups(0, nullptr) != 0 || ::setegid(unprivileged) != 0 || ::seteuid(unprivileged) != 0)
    ::_exit(3);
}

class ReadOnlyOutput : public testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyOutput, AnswersAsAnOpenForWritingWould) {
  const ReadOnlyCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be and not to be it";
  ScratchDir dir("readonly");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chown(dir.path().c_str(), unprivileged, unprivileged), 0);
  ASSERT_EQ(::chown("kolmu.bmp", unprivileged, unprivileged), 0);
  ASSERT_EQ(::chmod("kolmu.bmp", 0444), 0);
  const bool as_root = c.caller == Caller::root;
  const std::string text =
      as_root ? call("a.bmp b.bmp 50")
              : run_in_child("a.bmp b.bmp 50",
                             c.caller == Caller::user ? drop_root : drop_effective_root);
  EXPECT_EQ(text, c.want);
  EXPECT_EQ(read_file("kolmu.bmp"), as_root ? expected_mix(a24, b24, 50, 24) : old_output);
  const struct stat info = stat_of("kolmu.bmp");
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(info.st_uid, unprivileged);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadOnlyOutput, testing::ValuesIn(read_only_cases), case_name);

// ---------------------------------------------------------------------------
// Folders that take no new file or refuse to have kolmu.bmp replaced, as a
// user without root: a program's folder (0555, root's) and a shared sticky
// one (01777) where kolmu.bmp is another user's. Where kolmu.bmp may be
// written, it is written in place; never when it is one of the job's own
// inputs, or read-only; and with no kolmu.bmp there is nothing to fall back
// to, unless the folder takes the new file.

enum class Place { closed, sticky };
enum class Old { shorter, longer, input, read_only, absent, write_only, hard_linked };

struct InPlaceCase {
  const char* name;
  Place place;
  Old old;
  const char* job;
  bool ok;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

const InPlaceCase in_place_cases[] = {
    {"closed_writable_is_written_in_place", Place::closed, Old::shorter, "a.bmp b.bmp 50", true},
    {"closed_longer_is_cut_to_the_mix", Place::closed, Old::longer, "a.bmp b.bmp 50", true},
    {"sticky_others_is_written_in_place", Place::sticky, Old::shorter, "a.bmp b.bmp 50", true},
    {"sticky_longer_is_cut_to_the_mix", Place::sticky, Old::longer, "a.bmp b.bmp 50", true},
    {"closed_first_input_is_kept", Place::closed, Old::input, "kolmu.bmp b.bmp 50", false},
    {"closed_second_input_is_kept", Place::closed, Old::input, "a.bmp kolmu.bmp 50", false},
    {"sticky_first_input_is_kept", Place::sticky, Old::input, "kolmu.bmp b.bmp 50", false},
    {"sticky_second_input_is_kept", Place::sticky, Old::input, "a.bmp kolmu.bmp 50", false},
    {"closed_read_only_is_kept", Place::closed, Old::read_only, "a.bmp b.bmp 50", false},
    {"sticky_read_only_is_kept", Place::sticky, Old::read_only, "a.bmp b.bmp 50", false},
    {"closed_absent_is_not_made", Place::closed, Old::absent, "a.bmp b.bmp 50", false},
    {"sticky_absent_is_made", Place::sticky, Old::absent, "a.bmp b.bmp 50", true},
    // Another user's kolmu.bmp that the caller may write but not read: the
    // copy back reads the temporary through the descriptor the job holds,
    // whatever mode the temporary has been given by then.
    {"sticky_write_only_is_written_in_place", Place::sticky, Old::write_only, "a.bmp b.bmp 50", true},
    {"closed_write_only_is_written_in_place", Place::closed, Old::write_only, "a.bmp b.bmp 50", true},
    // A second link would carry the mix into another file.
    {"closed_hard_linked_is_kept", Place::closed, Old::hard_linked, "a.bmp b.bmp 50", false},
    {"sticky_hard_linked_is_kept", Place::sticky, Old::hard_linked, "a.bmp b.bmp 50", false},
};

class InPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(InPlace, WritesOnlyAnOutputThatIsNotAnInput) {
  const InPlaceCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay out another user's folder";
  constexpr uid_t other_user = 4321;
  ScratchDir dir("inplace");
  const Bytes a = make_bmp(301, 300, 24, 1);  // two windows
  const Bytes b = make_bmp(301, 300, 24, 2);
  const Bytes previous = make_bmp(301, 300, 24, 3);  // a bitmap, so it can be an input
  const Bytes longer = make_bmp(301, 500, 24, 4);
  const Bytes& old = c.old == Old::input ? previous : c.old == Old::longer ? longer : old_output;
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  if (c.old != Old::absent) {
    write_file("kolmu.bmp", old);
    const mode_t mode = c.old == Old::read_only ? 0444 : c.old == Old::write_only ? 0266 : 0666;
    ASSERT_EQ(::chmod("kolmu.bmp", mode), 0);
    if (c.old == Old::hard_linked) {
      ASSERT_EQ(::link("kolmu.bmp", "other"), 0);
    }
    if (c.place == Place::sticky) {
      ASSERT_EQ(::chown("kolmu.bmp", other_user, other_user), 0);
    }
  }
  struct stat before {};
  if (c.old != Old::absent) before = stat_of("kolmu.bmp");
  ASSERT_EQ(::chmod(dir.path().c_str(), c.place == Place::closed ? 0555 : 01777), 0);

  const std::string text = run_in_child(c.job, drop_root);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(text, c.ok ? "OK: ." : write_text);
  if (c.old == Old::hard_linked) {
    EXPECT_EQ(read_file("other"), old);
    ASSERT_EQ(::unlink("other"), 0);
  }
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  if (c.old == Old::absent) {
    EXPECT_EQ(fs::exists("kolmu.bmp"), c.ok);
    if (c.ok) {
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a, b, 50, 24));
    }
    return;
  }
  EXPECT_EQ(read_file("kolmu.bmp"), c.ok ? expected_mix(a, b, 50, 24) : old);
  // In place or not at all: the same file, its owner and mode as they were.
  const struct stat after = stat_of("kolmu.bmp");
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlace, testing::ValuesIn(in_place_cases), case_name);

// ---------------------------------------------------------------------------
// An input on which another process holds a write lease, as file servers
// hold them. The holder gives it up when told (SIGIO); the job waits for
// that, as any program's open would, rather than refusing the file. A host
// whose own signals arrive meanwhile (a timer, without SA_RESTART) must not
// see the wait cut short either.

struct LeaseCase {
  const char* name;
  int held_on_ms;  // how long the holder keeps the lease once asked
  bool signals;    // the host's thread takes signals while its job waits
};

void PrintTo(const LeaseCase& c, std::ostream* os) { *os << c.name; }

const LeaseCase lease_cases[] = {
    {"given_up_at_once", 0, false},
    {"given_up_late_while_the_host_takes_signals", 200, true},
};

void take_signal(int) {}

// In the child: takes the lease on `name`, says so ('L', or 'E' when none
// is granted), gives it up `held_on_ms` after it is asked to ('B'; 'T' if
// never asked), and stays until `until` ends.
[[noreturn]] void hold_lease(const char* name, int held_on_ms, int report, int until) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t sigio;
  sigemptyset(&sigio);
  sigaddset(&sigio, SIGIO);
  ::sigprocmask(SIG_BLOCK, &sigio, nullptr);
  // A write lease needs the file's owner (or CAP_LEASE) and no other open of
  // the file anywhere; a read-only descriptor of its own will do.
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  const char held = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'L' : 'E';
  [[maybe_unused]] ssize_t n = ::write(report, &held, 1);
  const timespec patience{10, 0};
  char outcome = 'T';
  if (::sigtimedwait(&sigio, nullptr, &patience) == SIGIO) {
    std::this_thread::sleep_for(std::chrono::milliseconds(held_on_ms));
    if (::fcntl(fd, F_SETLEASE, F_UNLCK) == 0) outcome = 'B';
  }
  n = ::write(report, &outcome, 1);
  char ignored = 0;
  while (::read(until, &ignored, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

class Lease : public testing::TestWithParam<LeaseCase> {};

TEST_P(Lease, LeasedInputIsReadOnceTheLeaseIsGivenUp) {
  const LeaseCase& c = GetParam();
  ScratchDir dir("lease");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  int to_holder[2], from_holder[2];
  ASSERT_EQ(::pipe(to_holder), 0);
  ASSERT_EQ(::pipe(from_holder), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(to_holder[1]);
    ::close(from_holder[0]);
    hold_lease("a.bmp", c.held_on_ms, from_holder[1], to_holder[0]);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  char held = 0;
  ASSERT_EQ(::read(from_holder[0], &held, 1), 1);
  if (held != 'L') {
    ::close(to_holder[1]);
    ::waitpid(holder, nullptr, 0);
    GTEST_SKIP() << "this file system or kernel grants no write lease";
  }

  struct sigaction quiet {}, previous {};
  quiet.sa_handler = take_signal;  // no SA_RESTART: a waiting call fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &quiet, &previous), 0);
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  const pthread_t host = ::pthread_self();
  std::thread interrupter([&] {
    while (c.signals && !done) {
      if (::pthread_kill(host, SIGUSR1) == 0) ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const std::string text = call("a.bmp b.bmp 50");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  done = true;
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  // Let the holder go first: should it never have been asked to give the
  // lease up, the read below then ends with its exit instead of waiting.
  ::close(to_holder[1]);
  char outcome = 0;
  const ssize_t n = ::read(from_holder[0], &outcome, 1);
  ::close(from_holder[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  std::cout << "job waited " << waited.count() << " ms for the lease, " << sent
            << " signals taken meanwhile\n";
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(n, 1);
  EXPECT_EQ(outcome, 'B') << "the holder was never asked to give the lease up";
  EXPECT_GE(waited.count(), c.held_on_ms);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "holder status " << status;
}

INSTANTIATE_TEST_SUITE_P(Cases, Lease, testing::ValuesIn(lease_cases), case_name);

// kolmu.bmp under the lease, written in place (a folder that takes no new
// file, as a user): the job waits for the lease as it would for an input's.
TEST(Lease, LeasedOutputIsWrittenInPlaceOnceTheLeaseIsGivenUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give it up in a closed folder";
  ScratchDir dir("outlease");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chmod("kolmu.bmp", 0666), 0);
  int to_holder[2], from_holder[2];
  ASSERT_EQ(::pipe(to_holder), 0);
  ASSERT_EQ(::pipe(from_holder), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(to_holder[1]);
    ::close(from_holder[0]);
    hold_lease("kolmu.bmp", 100, from_holder[1], to_holder[0]);
  }
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  char held = 0;
  ASSERT_EQ(::read(from_holder[0], &held, 1), 1);
  if (held != 'L') {
    ::close(to_holder[1]);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    GTEST_SKIP() << "this file system or kernel grants no write lease";
  }
  const std::string text = run_in_child("a.bmp b.bmp 50", drop_root);
  ::close(to_holder[1]);
  char outcome = 0;
  EXPECT_EQ(::read(from_holder[0], &outcome, 1), 1);
  ::close(from_holder[0]);
  ::waitpid(holder, nullptr, 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(outcome, 'B') << "the holder was never asked to give the lease up";
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A host thread flips the current directory between two folders, each with
// a pair of its own, while jobs run: each job keeps to the folder current
// when it began, for its inputs, its temporary file and the replacement.

TEST(Folder, EachJobKeepsToTheFolderItBeganIn) {
  constexpr int jobs = 500;
  ScratchDir dir("flip");
  const fs::path folders[] = {dir.path() / "one", dir.path() / "two"};
  Bytes mixes[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(fs::create_directory(folders[i]));
    const Bytes a = make_bmp(300, 300, 24, 10 + 2 * i);  // two windows
    const Bytes b = make_bmp(300, 300, 24, 11 + 2 * i);
    write_file(folders[i] / "a.bmp", a);
    write_file(folders[i] / "b.bmp", b);
    mixes[i] = expected_mix(a, b, 50, 24);
  }
  ASSERT_EQ(::chdir(folders[0].c_str()), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (!stop) {
      for (const fs::path& folder : folders)
        if (::chdir(folder.c_str()) == 0) ++flips;
    }
  });
  int failures = 0;
  for (int i = 0; i < jobs; ++i) failures += call("a.bmp b.bmp 50") != "OK: .";
  stop = true;
  flipper.join();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::cout << jobs << " jobs, " << failures << " failed, " << flips << " directory changes\n";
  EXPECT_EQ(failures, 0);
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folders[i])) {
      const std::string name = entry.path().filename().string();
      if (name != "a.bmp" && name != "b.bmp" && name != "kolmu.bmp") left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << folders[i].filename();
    EXPECT_EQ(read_file(folders[i] / "kolmu.bmp"), mixes[i]) << folders[i].filename();
  }
  EXPECT_EQ(dir.others({"one", "two"}), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// What the new kolmu.bmp takes over from the old one: its mode, and its
// access ACL as it was, never widened; a link named kolmu.bmp is replaced,
// and what it points to tells nothing.

struct AccessCase {
  const char* name;
  bool acl;       // the old kolmu.bmp has named_user_acl
  bool symlink;   // kolmu.bmp is a link to a private file
  mode_t want;    // the new kolmu.bmp's mode, with umask 022
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

const AccessCase access_cases[] = {
    {"private_file_stays_private", false, false, 0600},
    {"acl_is_copied_with_the_mode", true, false, 0660},
    {"link_to_a_private_file_is_replaced_by_a_default_one", false, true, 0644},
};

class OldAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(OldAccess, PassesToTheNewFile) {
  const AccessCase& c = GetParam();
  ScratchDir dir("access");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  const char* const old_name = c.symlink ? "private" : "kolmu.bmp";
  write_file(old_name, old_output);
  ASSERT_EQ(::chmod(old_name, 0600), 0);
  if (c.symlink) {
    ASSERT_EQ(::symlink("private", "kolmu.bmp"), 0);
  }
  if (c.acl && ::setxattr("kolmu.bmp", acl_name, named_user_acl.data(), named_user_acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no ACL: " << std::strerror(errno);
  const mode_t previous = ::umask(022);
  const std::string text = call("a.bmp b.bmp 50");
  ::umask(previous);
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  const struct stat info = stat_of("kolmu.bmp");
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, c.want);
  EXPECT_EQ(acl_of("kolmu.bmp"), c.acl ? named_user_acl : Bytes{});
  if (c.symlink) {
    EXPECT_EQ(read_file("private"), old_output);
  }
  EXPECT_EQ(dir.others({"a.bmp", "b.bmp", "kolmu.bmp", "private"}), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, OldAccess, testing::ValuesIn(access_cases), case_name);

// A second user who may read the folder looks for the job's temporary file
// while jobs replace a private kolmu.bmp, and tries to open every one it
// sees, by name and through the job's /proc entries: none opens.
TEST(SecondUser, CannotReadTheTemporaryMidJob) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to be a second user";
  constexpr int jobs = 30;
  ScratchDir dir("peek");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const Bytes a = make_bmp(1500, 1000, 24, 1);  // 4.5 MB: a job long enough to be seen
  const Bytes b = make_bmp(1500, 1000, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chmod("kolmu.bmp", 0600), 0);
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  const std::string folder = dir.path().string();
  const std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd";
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    drop_root();
    ::close(stop[1]);
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    long looks = 0, opened = 0;
    char ignored = 0;
    while (::read(stop[0], &ignored, 1) < 0 && errno == EAGAIN) {
      ++looks;
      std::error_code error;
      for (const std::string& place : {folder, fds}) {
        for (fs::directory_iterator it(place, error), end; !error && it != end; it.increment(error)) {
          const std::string name = it->path().filename().string();
          if (place == folder && name.rfind(".kolmu-", 0) != 0) continue;
          const int fd = ::open(it->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) {
            opened += ::read(fd, &ignored, 1) == 1;
            ::close(fd);
          }
        }
      }
    }
    const long figures[] = {looks, opened};
    ::_exit(::write(report[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
  }
  ::close(report[1]);
  int ok = 0;
  for (int i = 0; i < jobs; ++i) ok += call(i % 2 == 0 ? "a.bmp b.bmp 30" : "a.bmp b.bmp 70") == "OK: .";
  ::close(stop[1]);
  long figures[2] = {};
  EXPECT_EQ(::read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
  ::close(report[0]);
  ::close(stop[0]);
  ::waitpid(reader, nullptr, 0);
  std::cout << "second user: " << figures[0] << " looks, " << figures[1] << " opened\n";
  EXPECT_EQ(ok, jobs);
  EXPECT_GT(figures[0], 0);
  EXPECT_EQ(figures[1], 0) << "another user read the output before it was in place";
  EXPECT_EQ(stat_of("kolmu.bmp").st_mode & 07777, 0600u);
}

// ---------------------------------------------------------------------------
// Two jobs at once on the in-place path, as a user: a folder that takes no
// new file (written in place) and a sticky folder with another user's
// kolmu.bmp (copied back after the refused rename). Each round, both jobs
// answer OK and kolmu.bmp is one job's whole output, never a mix of both.

using RaceCase = NamedCase<Place>;

const RaceCase race_cases[] = {
    {"in_place", Place::closed},
    {"copy_back", Place::sticky},
};

class Race : public testing::TestWithParam<RaceCase> {};

TEST_P(Race, RacingJobsLeaveOneWholeOutput) {
  const RaceCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay out another user's folder";
  constexpr int rounds = 200;
  ScratchDir dir("race");
  const Bytes a = make_bmp(600, 400, 24, 1);  // 720 KB: three windows
  const Bytes b = make_bmp(600, 400, 24, 2);
  write_file("a.bmp", a);
  write_file("b.bmp", b);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chmod("kolmu.bmp", 0666), 0);
  if (c.kind == Place::sticky) {
    ASSERT_EQ(::chown("kolmu.bmp", 4321, 4321), 0);
  }
  ASSERT_EQ(::chmod(dir.path().c_str(), c.kind == Place::closed ? 0555 : 01777), 0);
  const Bytes mixes[] = {expected_mix(a, b, 30, 24), expected_mix(a, b, 70, 24)};

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    drop_root();
    int figures[2] = {0, 0};  // torn rounds, failed jobs
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, 2);
    for (int round = 0; round < rounds; ++round) {
      std::string texts[2];
      std::thread other([&] {
        pthread_barrier_wait(&start);
        texts[1] = call("a.bmp b.bmp 70");
      });
      pthread_barrier_wait(&start);
      texts[0] = call("a.bmp b.bmp 30");
      other.join();
      const Bytes now = read_file("kolmu.bmp");
      figures[0] += now != mixes[0] && now != mixes[1];
      figures[1] += (texts[0] != "OK: .") + (texts[1] != "OK: .");
    }
    ::_exit(::write(pipe_fds[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  int figures[2] = {-1, -1};
  EXPECT_EQ(::read(pipe_fds[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  // The figure quoted in the README.
  std::cout << "torn rounds: " << figures[0] << " of " << rounds << " (" << c.name << ")\n";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(figures[0], 0);
  EXPECT_EQ(figures[1], 0);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Race, testing::ValuesIn(race_cases), case_name);

// ---------------------------------------------------------------------------
// An append-only folder (chattr +a): new entries are allowed, renaming and
// removing refused, even to root. A first kolmu.bmp is made, an old one
// written in place, and no job leaves a temporary name there for ever.

class AppendOnly : public testing::TestWithParam<bool> {};

TEST_P(AppendOnly, FolderGetsItsOutputAndNoTemporary) {
  const bool with_old_output = GetParam();
  ScratchDir dir("append");
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  if (with_old_output) write_file("kolmu.bmp", old_output);
  if (!set_append_only(dir.path(), true))
    GTEST_SKIP() << "cannot make the folder append-only (needs root, and ext4 or the like): "
                 << std::strerror(errno);
  struct stat before {};
  if (with_old_output) before = stat_of("kolmu.bmp");
  const std::string text = call("a.bmp b.bmp 50");
  const std::vector<std::string> left = leftovers(dir);
  ASSERT_TRUE(set_append_only(dir.path(), false));
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  if (with_old_output) {
    EXPECT_EQ(stat_of("kolmu.bmp").st_ino, before.st_ino) << "not in place";
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, AppendOnly, testing::Bool(),
                         [](const auto& test_info) {
                           return std::string(test_info.param ? "old_output" : "first_output");
                         });

// ---------------------------------------------------------------------------
// Mounts: kolmu.bmp a bind mount of another file (the rename over it gives
// EBUSY, so it is copied back into it), and a read-only folder with a
// writable kolmu.bmp bound into it (EROFS for the temporary, so kolmu.bmp is
// written in place).

enum class Mounted { bound_output, read_only_folder };

using MountCase = NamedCase<Mounted>;

const MountCase mount_cases[] = {
    {"bind_mounted_output_is_copied_back", Mounted::bound_output},
    {"writable_output_in_read_only_folder_is_written_in_place", Mounted::read_only_folder},
};

class Mount : public testing::TestWithParam<MountCase> {};

TEST_P(Mount, OutputIsWrittenInPlace) {
  const MountCase& c = GetParam();
  ScratchDir dir("mount");
  ASSERT_TRUE(fs::create_directory("job"));
  write_file("job/a.bmp", a24);
  write_file("job/b.bmp", b24);
  write_file("job/kolmu.bmp", old_output);
  write_file("target", old_output);
  Mounts mounts;
  fs::path where = dir.path() / "job";
  bool ready = false;
  if (c.kind == Mounted::bound_output) {
    ready = mounts.bind(dir.path() / "target", where / "kolmu.bmp");
  } else {
    ASSERT_TRUE(fs::create_directory("view"));
    ready = mounts.bind(where, dir.path() / "view", true) &&
            mounts.bind(dir.path() / "target", dir.path() / "view" / "kolmu.bmp");
    where = dir.path() / "view";
  }
  if (!ready) GTEST_SKIP() << "cannot bind-mount here (needs root): " << std::strerror(errno);
  fs::current_path(where);
  const std::string text = call("a.bmp b.bmp 50");
  fs::current_path(dir.path());
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("target"), expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(fs::path(where).filename() == "view" ? dir.others({"job", "target", "view"})
                                                 : dir.others({"job", "target"}),
            std::vector<std::string>{});
  std::vector<std::string> in_job;
  for (const auto& entry : fs::directory_iterator(where)) {
    const std::string name = entry.path().filename().string();
    if (name != "a.bmp" && name != "b.bmp" && name != "kolmu.bmp") in_job.push_back(name);
  }
  EXPECT_EQ(in_job, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Mount, testing::ValuesIn(mount_cases), case_name);

// A full disk met by the in-place reservation, part-way: what it got is
// given back, so the file system has as much room after the job as before,
// and kolmu.bmp is as it was. A small ext4 of its own, so that the disk
// really fills (tmpfs gives a failed reservation back by itself). Mounted
// without delayed allocation, and synced before each count, so that no
// writeback moves the counts between them. The reservation, in many
// extents, may grow kolmu.bmp's extent tree by an index block that ext4
// keeps once the extents are gone: the blocks the disk has less must be
// that growth exactly, with no block of data past the file's end.
TEST(InPlaceFullDisk, ReservationGivesBackWhatItGot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a file system";
  ScratchDir dir("full");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const Bytes a = make_bmp(1000, 1000, 24, 1);  // 3 MB, more than the disk has
  write_file("a.bmp", a);
  write_file("b.bmp", make_bmp(1000, 1000, 24, 2));
  ASSERT_TRUE(fs::create_directory("disk"));
  const std::string image = (dir.path() / "disk.img").string();
  const std::string make = "truncate -s 4M '" + image + "' && mkfs.ext4 -q -F '" + image + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "no mkfs.ext4 (e2fsprogs)";
  if (::mount(image.c_str(), "disk", "ext4", 0, "nodelalloc") != 0) {
    // mount(2) takes no image file: a loop device is needed.
    const std::string loop = "mount -o loop,nodelalloc '" + image + "' disk 2>/dev/null";
    if (std::system(loop.c_str()) != 0) GTEST_SKIP() << "cannot mount a loop device here";
  }
  Mounts mounts;
  mounts.points.push_back((dir.path() / "disk").string());
  fs::current_path("disk");
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chmod("kolmu.bmp", 0666), 0);
  ASSERT_EQ(::chmod(".", 0555), 0);  // no new file: the in-place last resort
  struct Counts {
    struct statvfs disk {};
    unsigned long long mapped = 0, tree = 0;  // kolmu.bmp's blocks: its extents', its tree's
  };
  const auto settled = [](Counts& counts) {
    const int file = ::open("kolmu.bmp", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    struct stat info {};
    // FIEMAP's extents are the data blocks, reserved ones past the end too;
    // st_blocks holds those and the extent tree's.
    constexpr unsigned most = 64;
    alignas(struct fiemap) unsigned char room[sizeof(struct fiemap) + most * sizeof(struct fiemap_extent)] = {};
    auto* asked = reinterpret_cast<struct fiemap*>(room);
    asked->fm_length = FIEMAP_MAX_OFFSET;
    asked->fm_flags = FIEMAP_FLAG_SYNC;
    asked->fm_extent_count = most;
    const bool done = ::syncfs(file) == 0 && ::fstat(file, &info) == 0 && ::ioctl(file, FS_IOC_FIEMAP, asked) == 0 &&
                      asked->fm_mapped_extents < most && ::statvfs(".", &counts.disk) == 0;
    ::close(file);
    if (!done) return false;
    unsigned long long bytes = 0;
    for (unsigned i = 0; i < asked->fm_mapped_extents; ++i) bytes += asked->fm_extents[i].fe_length;
    const unsigned long long block = counts.disk.f_bsize;
    counts.mapped = bytes / block;
    counts.tree = static_cast<unsigned long long>(info.st_blocks) * 512 / block - counts.mapped;
    return true;
  };
  Counts before, after;
  ASSERT_TRUE(settled(before));
  const std::string first = (dir.path() / "a.bmp").string(), second = (dir.path() / "b.bmp").string();
  const std::string text = run_in_child(first + " " + second + " 50", drop_root);
  ASSERT_TRUE(settled(after));
  EXPECT_EQ(text, write_text);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_EQ(after.mapped, before.mapped) << "blocks kept past the end of kolmu.bmp";
  EXPECT_EQ(before.disk.f_bfree - after.disk.f_bfree, after.tree - before.tree)
      << "blocks taken from the disk and not given back";
  ASSERT_EQ(::chmod(".", 0755), 0);
  fs::current_path(dir.path());
}

// ---------------------------------------------------------------------------
// A user namespace in which kolmu.bmp's owner has no id: chown to it fails
// with EINVAL, and the new file stays the caller's, as after EPERM.
TEST(UserNamespace, UnmappedOwnerLeavesTheFileTheCallers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give kolmu.bmp an owner";
  ScratchDir dir("userns");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file("a.bmp", a24);
  write_file("b.bmp", b24);
  write_file("kolmu.bmp", old_output);
  ASSERT_EQ(::chown("kolmu.bmp", 4321, 4321), 0);
  ASSERT_EQ(::chmod("kolmu.bmp", 0666), 0);
  const std::string text = run_in_child("a.bmp b.bmp 50", [] {
    // Only root is mapped, to itself.
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(4);
    const auto put = [](const char* file, const char* line) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const auto length = static_cast<ssize_t>(std::strlen(line));
      const bool done = fd >= 0 && ::write(fd, line, std::strlen(line)) == length;
      if (fd >= 0) ::close(fd);
      return done;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 0 1") ||
        !put("/proc/self/gid_map", "0 0 1"))
      ::_exit(4);
  });
  if (text.empty()) GTEST_SKIP() << "no user namespace here";
  EXPECT_EQ(text, "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a24, b24, 50, 24));
  EXPECT_EQ(stat_of("kolmu.bmp").st_uid, 0u);
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace kolmu_impl::test
