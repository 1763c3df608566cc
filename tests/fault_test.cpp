// Every file call of a job made to fail in turn, through the test-only
// definitions in fault_calls.cpp, on each path a job may take to kolmu.bmp.
// Whatever fails, the host gets the text of the step that failed, an
// existing kolmu.bmp keeps every byte (but where the in-place last resort
// has begun to write it), no temporary file stays behind, and every
// descriptor and buffer is given back. Steps are found by the kind of call
// and the file it is made on, never by their place in the log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/prctl.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "acl.h"
#include "cases.h"
#include "fault_calls.h"
#include "fault_job.h"
#include "platform/primitives.h"

namespace kolmu_impl::test {
namespace {

namespace fs = std::filesystem;
using faults::Call;
using faults::Fault;

// One call of the log: its kind, the file it was made on, its flags.
struct Step {
  Call call;
  std::string name;
  int flags;
  bool failed;  // made to fail, as the steering does
};

std::vector<Step> steps_of(const faults::State& s) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < s.log.size(); ++i) steps.push_back({s.log[i], s.names[i], s.flags[i], s.failed[i]});
  return steps;
}

// The index of the `nth` call of `call` on `name` ("" for any name), or -1.
int find(const std::vector<Step>& steps, Call call, const std::string& name = "", int nth = 0) {
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (steps[i].call == call && (name.empty() || steps[i].name == name) && nth-- == 0)
      return static_cast<int>(i);
  return -1;
}

const Step& step_at(const std::vector<Step>& steps, int index) {
  return steps.at(static_cast<std::size_t>(index));
}

bool is_input(const std::string& name) { return name == "first.bmp" || name == "second.bmp"; }

// Whether kolmu.bmp has its new file before `index`: linked or renamed to
// its name. A failure from then on is still the write text, but the new
// file stands.
bool after_commit(const std::vector<Step>& steps, std::size_t index) {
  for (std::size_t i = 0; i < index && i < steps.size(); ++i)
    if ((steps[i].call == Call::link || steps[i].call == Call::rename ||
         steps[i].call == Call::rename2) &&
        steps[i].name == "kolmu.bmp" && !steps[i].failed)
      return true;
  return false;
}

struct stat stat_of_file(const char* name) {
  struct stat info {};
  EXPECT_EQ(::lstat(name, &info), 0) << name;
  return info;
}

bool read_only(const Step& step) { return (step.flags & O_ACCMODE) == O_RDONLY; }

// An fstat whose answer the job can do without: the unnamed temporary's,
// to see its group where neither change of owner was made (it is then
// taken to have another), and the old kolmu.bmp's, opened to read its ACL
// where there is no /proc (the group bits narrow).
bool best_effort_fstat(const Step& step) {
  return step.call == Call::fstat &&
         ((step.flags & O_TMPFILE) == O_TMPFILE ||
          (step.name == "kolmu.bmp" && read_only(step) && (step.flags & O_PATH) == 0));
}

// The look at the old kolmu.bmp: an O_PATH descriptor of it, and its fstat.
bool is_look(const Step& step) {
  return (step.call == Call::folder || step.call == Call::fstat) && step.name == "kolmu.bmp" &&
         (step.flags & O_PATH) != 0;
}

// What the job answers when the call at `index` fails outright; ok where
// the job does without it.
Outcome fails_with(const std::vector<Step>& steps, std::size_t index) {
  const Step& step = steps[index];
  if (step.name == "first.bmp") return step.call == Call::close ? Outcome::ok : Outcome::open_first;
  if (step.name == "second.bmp")
    return step.call == Call::close ? Outcome::ok : Outcome::open_second;
  if (best_effort_fstat(step)) return Outcome::ok;
  switch (step.call) {
    // The job's own folder: without it no input opens. The folder opened
    // again to read its inode flags is best effort. The look at the old
    // kolmu.bmp (an O_PATH descriptor) is not: what stands there is
    // unknown.
    case Call::folder:
      if (is_look(step)) return Outcome::write_failed;
      return (step.flags & O_PATH) != 0 ? Outcome::open_first : Outcome::ok;
    // kolmu.bmp opened to read its ACL: without it the group bits narrow.
    case Call::open:
      return step.name == "kolmu.bmp" && read_only(step) ? Outcome::ok : Outcome::write_failed;
    // A look at kolmu.bmp by name; one at /proc, after a link through it
    // failed, only tells why.
    case Call::lstat: return step.name == "kolmu.bmp" ? Outcome::write_failed : Outcome::ok;
    // Best effort: an ACL that cannot be read narrows the group bits, one
    // that cannot be set leaves them narrow; an owner stays the caller's;
    // the folder's flags unknown; a lock that will not go is let go by
    // the close.
    case Call::get_acl:
    case Call::set_acl:
    case Call::chown:
    case Call::mix:
    case Call::flags:
    case Call::inode_flags:
    case Call::unlock:
    case Call::unlink: return Outcome::ok;
    // The flush before the commit, kolmu.bmp itself written in place, and
    // the new file once it is kolmu.bmp: each close is the last word on
    // what the file system kept. Any other close loses nothing.
    case Call::close:
      if (index > 0 && steps[index - 1].call == Call::dup) return Outcome::write_failed;
      if (step.name == "kolmu.bmp")
        return read_only(step) || (step.flags & O_PATH) != 0 ? Outcome::ok : Outcome::write_failed;
      return after_commit(steps, index) && !read_only(step) ? Outcome::write_failed
                                                            : Outcome::ok;
    // The temporary's file system asked whether it keeps an open file
    // without a name: the name then stays until the job ends.
    case Call::room: return step.name == "kolmu.bmp" ? Outcome::write_failed : Outcome::ok;
    // The folder's descriptor linked to ".", which asks the kernel whether
    // it links from a descriptor: unanswered, the job asks /proc.
    case Call::link: return step.name == "." ? Outcome::ok : Outcome::write_failed;
    default: return Outcome::write_failed;
  }
}

// The faults that make sense for each call.
std::vector<Fault> faults_for(const Step& step) {
  const bool input = is_input(step.name);
  switch (step.call) {
    case Call::create:
      if ((step.flags & O_TMPFILE) == O_TMPFILE)
        return {Fault::error, Fault::unsupported, Fault::denied, Fault::forbidden, Fault::read_only};
      return {Fault::error, Fault::collide, Fault::denied, Fault::forbidden, Fault::read_only};
    case Call::fstat:
      if (input) return {Fault::error, Fault::shrink, Fault::huge, Fault::not_regular};
      return {Fault::error, Fault::not_regular, Fault::linked};
    case Call::read:
      if (input) return {Fault::error, Fault::partial, Fault::zero, Fault::interrupt, Fault::shrink};
      return {Fault::error, Fault::partial, Fault::zero, Fault::interrupt};
    case Call::write: return {Fault::error, Fault::partial, Fault::zero, Fault::interrupt};
    case Call::reserve: return {Fault::error, Fault::unsupported, Fault::interrupt};
    case Call::chown: return {Fault::error, Fault::denied};
    case Call::access: return {Fault::error, Fault::denied};
    case Call::rename: return {Fault::error, Fault::denied, Fault::busy};
    case Call::link: return {Fault::error, Fault::denied, Fault::collide};
    case Call::lock: return {Fault::error, Fault::interrupt};
    case Call::flags: return {Fault::error, Fault::append_only};
    case Call::limit: return {Fault::error, Fault::limited};
    case Call::unlink: return {};  // see FailedCleanUpLeavesOnlyAMarkedTemporary
    default: return {Fault::error};
  }
}

// The first step from `from` on whose failure the job cannot do without.
Outcome next_that_matters(const std::vector<Step>& steps, std::size_t from) {
  for (std::size_t next = from; next < steps.size(); ++next)
    if (fails_with(steps, next) != Outcome::ok) return fails_with(steps, next);
  return Outcome::ok;
}

// What the job answers when `steps[index]` meets `fault`, alone or with
// every later call failing outright.
Outcome expected(const std::vector<Step>& steps, std::size_t index, Fault fault, bool later,
                 bool with_old_output) {
  const Step& step = steps[index];
  const Outcome base = fails_with(steps, index);
  // A first output in an append-only folder is made unnamed and linked,
  // which such a folder allows.
  if (fault == Fault::append_only && !with_old_output) return later ? Outcome::write_failed : Outcome::ok;
  // What the job does without, whatever the fstat reports.
  if (best_effort_fstat(step) && !later) return Outcome::ok;
  // The windows are taken before the first input is read, and refused
  // memory is answered only for a pair that has passed its checks: with
  // later calls failing, the read of its headers fails first.
  if (step.call == Call::allocate && later &&
      static_cast<int>(index) < find(steps, Call::read, "first.bmp"))
    return next_that_matters(steps, index + 1);
  // The look does not count links: the in-place path checks them itself.
  if (is_look(step) && fault == Fault::linked)
    return later ? next_that_matters(steps, index + 1) : Outcome::ok;
  switch (fault) {
    // An interrupted or partial transfer is carried on, a taken name
    // replaced by another (or, for kolmu.bmp, replaced): when later calls
    // fail too, the retry fails this step.
    case Fault::partial:
    case Fault::interrupt:
    case Fault::collide:
      if (!later) return Outcome::ok;
      return base == Outcome::ok ? next_that_matters(steps, index + 1) : base;
    // A folder that refuses a new file or the replacement leads to the
    // in-place last resort, which needs an old output and calls of its own;
    // so does an append-only folder.
    case Fault::denied:
    case Fault::forbidden:
    case Fault::read_only:
    case Fault::busy:
    case Fault::append_only:
      if (step.call == Call::chown) return later ? Outcome::write_failed : Outcome::ok;
      // A link from the descriptor refused (EPERM: a sandbox, or a file
      // system without hard links) is made again through /proc, which
      // fails as the link itself would where later calls fail too.
      if (step.call == Call::link && (step.flags & AT_EMPTY_PATH) != 0)
        return !later ? Outcome::ok : base == Outcome::ok ? next_that_matters(steps, index + 1) : base;
      // A refused access check (EPERM: a sandbox) is judged from the ids:
      // the caller owns kolmu.bmp.
      if (step.call == Call::access)
        return later ? next_that_matters(steps, index + 1) : Outcome::ok;
      return with_old_output && !later ? Outcome::ok : Outcome::write_failed;
    // A file system without O_TMPFILE gets a named temporary; one that
    // cannot reserve is written as the bytes come.
    case Fault::unsupported:
      if (!later) return Outcome::ok;
      // kolmu.bmp grows in place only into room the file system shows: the
      // look at it fails too.
      if (step.call == Call::reserve && step.name == "kolmu.bmp") return Outcome::write_failed;
      return step.call == Call::create ? Outcome::write_failed : next_that_matters(steps, index + 1);
    case Fault::shrink:
    case Fault::huge:
    case Fault::not_regular:
    case Fault::linked:
    case Fault::limited: return base == Outcome::ok ? Outcome::write_failed : base;
    default:
      if (base != Outcome::ok) return base;
      return later ? next_that_matters(steps, index + 1) : Outcome::ok;
  }
}

// The paths a job takes to kolmu.bmp, each steered there by one refusal.
enum class Path { first_output, replacement, in_place, copy_back };

struct PathCase {
  const char* name;
  Path path;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase path_cases[] = {
    {"first_output", Path::first_output},  // no kolmu.bmp yet: linked to its name
    {"replacement", Path::replacement},    // an old one, renamed over
    {"in_place", Path::in_place},          // an append-only folder: written in place
    {"copy_back", Path::copy_back},        // the rename refused (a mount point)
};

bool has_old_output(Path path) { return path != Path::first_output; }

// The refusal that steers a job onto `path`, found by the kind of call.
std::vector<faults::Plan::Steer> steering(Path path) {
  switch (path) {
    case Path::in_place: return {{Call::flags, 0, Fault::append_only}};
    case Path::copy_back: return {{Call::rename, 0, Fault::busy}};
    default: return {};
  }
}

// The calls of a job that nothing fails but `steer`, laid out afresh after.
std::vector<Step> clean_steps(bool with_old_output, const std::vector<faults::Plan::Steer>& steer) {
  faults::Plan plan;
  plan.also = steer;
  faults::arm(plan);
  EXPECT_EQ(run(job), "OK: .");
  const std::vector<Step> steps = steps_of(faults::state());
  std::error_code ignored;
  fs::remove("kolmu.bmp", ignored);
  lay_out(with_old_output);
  return steps;
}

// A job with an old output, steered by `steer`, with `action` run just
// before its first `call` on `name`.
faults::Plan acting_before(const std::vector<faults::Plan::Steer>& steer, Call call,
                           const char* name, void (*action)()) {
  const int at = find(clean_steps(true, steer), call, name);
  EXPECT_GE(at, 0) << "no " << faults::name_of(call) << " of " << name;
  faults::Plan plan;
  plan.also = steer;
  plan.act_at = at;
  plan.action = action;
  return plan;
}

// Whether kolmu.bmp was given a new length or written in place: from then
// on a failure may leave it damaged, the one loss the last resort may cause
// (README).
bool cut_in_place(const std::vector<Step>& seen, std::size_t failed, bool later, Fault fault) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // A partial write is made, in part.
    const bool made = i < failed || (i == failed && fault == Fault::partial) || (i > failed && !later);
    if (made && seen[i].name == "kolmu.bmp" &&
        ((seen[i].call == Call::truncate && seen[i].flags != static_cast<int>(old_output.size())) ||
         seen[i].call == Call::write))
      return true;
  }
  return false;
}

class FaultInjection : public testing::TestWithParam<PathCase> {};

TEST_P(FaultInjection, EachCallFailingAloneAndWithAllLaterOnes) {
  const Path path = GetParam().path;
  const bool with_old_output = has_old_output(path);
  const std::vector<faults::Plan::Steer> steer = steering(path);
  std::vector<Step> steps;
  {
    ScratchDir dir("clean");
    lay_out(with_old_output);
    steps = clean_steps(with_old_output, steer);
  }
  for (const auto& s : steer) ASSERT_GE(find(steps, s.call), 0) << "nothing to steer by";
  const int look = find(steps, Call::folder, "kolmu.bmp");
  const int second_open = find(steps, Call::open, "second.bmp");
  int points = 0;
  for (std::size_t index = 0; index < steps.size(); ++index) {
    bool steered = false;
    for (const auto& s : steer) steered = steered || find(steps, s.call, "", s.nth) == static_cast<int>(index);
    if (steered) continue;
    for (const Fault fault : faults_for(steps[index])) {
      for (const bool later : {false, true}) {
        SCOPED_TRACE(std::string("call ") + std::to_string(index) + " (" +
                     faults::name_of(steps[index].call) + " " + steps[index].name + ") " +
                     faults::name_of(fault) + (later ? " and all later" : " alone"));
        ScratchDir dir("fault");
        lay_out(with_old_output);
        faults::Plan plan;
        plan.at = static_cast<int>(index);
        plan.fault = fault;
        plan.later = later;
        plan.also = steer;
        faults::arm(plan);
        const Outcome want = expected(steps, index, fault, later, with_old_output);
        EXPECT_EQ(run(job), text_of(want));
        ++points;

        const faults::State& s = faults::state();
        ASSERT_GT(s.log.size(), index) << "the fault was never reached";
        EXPECT_EQ(s.allocated, s.released) << "a window leaked";
        EXPECT_TRUE(s.open_descriptors.empty()) << "a descriptor leaked";
        EXPECT_EQ(s.foreign_closes, 0) << "closed a descriptor it did not open";
        const std::vector<Step> seen = steps_of(s);
        if (want == Outcome::ok || (after_commit(steps, index) && steps[index].call == Call::close)) {
          EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
        } else if (with_old_output) {
          if (!cut_in_place(seen, index, later, fault)) {
            EXPECT_EQ(read_file("kolmu.bmp"), old_output);
          }
        } else {
          EXPECT_FALSE(fs::exists("kolmu.bmp"));
        }
        // Nothing of the output is looked at or made once an input has
        // failed, and the second input is never opened once the first has.
        if ((want == Outcome::open_first || want == Outcome::open_second) &&
            static_cast<int>(index) < look && fault != Fault::shrink) {
          EXPECT_EQ(find(seen, Call::folder, "kolmu.bmp"), -1);
          EXPECT_EQ(find(seen, Call::create), -1);
        }
        if (want == Outcome::open_first && static_cast<int>(index) < second_open &&
            fault != Fault::shrink) {
          EXPECT_EQ(find(seen, Call::open, "second.bmp"), -1);
        }
        // An input refused at its open is never read: the size check holds
        // at exactly the bound, not only past it.
        if ((fault == Fault::huge || fault == Fault::not_regular) && is_input(steps[index].name)) {
          const std::string& name = steps[index].name;
          for (std::size_t i = index + 1; i < seen.size(); ++i)
            EXPECT_FALSE(seen[i].call == Call::read && seen[i].name == name) << "read " << name;
        }
        if (fault != Fault::shrink) {
          EXPECT_EQ(read_file("first.bmp"), first);
          EXPECT_EQ(read_file("second.bmp"), second);
        }
        EXPECT_EQ(read_file(stranger), stranger_bytes);
        EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
      }
    }
  }
  // The figure quoted in the README.
  std::cout << "fault points tried on " << GetParam().name << ": " << points << '\n';
}

INSTANTIATE_TEST_SUITE_P(Paths, FaultInjection, testing::ValuesIn(path_cases), case_name);

// Every descriptor a job opens is closed in a child the host starts
// meanwhile, and the temporary is made unnamed, then named only to take
// kolmu.bmp's place.
TEST(Seam, EveryOpenIsCloseOnExecAndTheTemporaryUnnamed) {
  for (const bool with_old_output : {true, false}) {
    SCOPED_TRACE(with_old_output ? "old output" : "no output");
    ScratchDir dir("seam");
    lay_out(with_old_output);
    faults::arm({});
    ASSERT_EQ(run(job), "OK: .");
    const std::vector<Step> steps = steps_of(faults::state());
    int opens = 0;
    for (const Step& step : steps) {
      if (step.call != Call::open && step.call != Call::create && step.call != Call::folder) continue;
      ++opens;
      EXPECT_EQ(step.flags & O_CLOEXEC, O_CLOEXEC) << faults::name_of(step.call) << " " << step.name;
    }
    EXPECT_GE(opens, 3);
    const int create = find(steps, Call::create);
    ASSERT_GE(create, 0);
    EXPECT_EQ(step_at(steps, create).flags & O_TMPFILE, O_TMPFILE);
    // Both inputs are opened and checked before anything of the output.
    const int look = find(steps, Call::folder, "kolmu.bmp");
    ASSERT_GE(look, 0);
    EXPECT_LT(find(steps, Call::open, "second.bmp"), look);
    // The old output is looked at without following a link, through a
    // descriptor that opens nothing of the file itself.
    EXPECT_EQ(step_at(steps, look).flags & (O_NOFOLLOW | O_PATH), O_NOFOLLOW | O_PATH);
    // A first output is linked straight to its name (after a link to ".",
    // which only asks the kernel whether it links from a descriptor).
    const int link = find(steps, Call::link) >= 0 && step_at(steps, find(steps, Call::link)).name == "."
                         ? find(steps, Call::link, "", 1)
                         : find(steps, Call::link);
    ASSERT_GE(link, 0);
    EXPECT_EQ(step_at(steps, link).name == "kolmu.bmp", !with_old_output) << step_at(steps, link).name;
    EXPECT_EQ(find(steps, Call::rename) >= 0, with_old_output);
    EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  }
}

// A refused depth is answered before the output is looked at or made: an
// 8-bit pair in a folder the caller cannot write still gets the depth text.
// The unnamed temporary is named from its descriptor where the kernel
// allows it; where it refuses, as a kernel before 6.10 does, the first
// job, which asks, takes /proc and every later one goes there at once: a
// first output, then a replacement, in the same process. The access check is asked of
// the descriptor looked through, and by name only where the kernel takes
// no empty path there.
TEST(Seam, DescriptorLinkRefusedOnceTakesProcFromThenOn) {
  for (const bool old_kernel : {true, false}) {
    SCOPED_TRACE(old_kernel ? "a kernel that refuses" : "this kernel");
    ScratchDir dir("seam");
    lay_out(false);
    faults::Plan plan;
    if (old_kernel) {
      plan.always.push_back({Call::link, Fault::old_kernel, ""});
      plan.always.push_back({Call::access, Fault::old_kernel, ""});
    }
    faults::arm(plan);
    ASSERT_EQ(run(job), "OK: .");
    const std::size_t first_job = faults::state().log.size();
    ASSERT_EQ(run(job), "OK: .");
    const std::vector<Step> steps = steps_of(faults::state());
    int probes[2] = {}, empty[2] = {}, by_proc[2] = {}, access_by_fd = 0, access_by_name = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const int at = i < first_job ? 0 : 1;
      if (steps[i].call == Call::link && steps[i].name == ".") {
        ++probes[at];
      } else if (steps[i].call == Call::link) {
        if ((steps[i].flags & AT_EMPTY_PATH) != 0) ++empty[at];
        if ((steps[i].flags & AT_SYMLINK_FOLLOW) != 0) ++by_proc[at];
      }
      if (steps[i].call == Call::access) {
        EXPECT_EQ(steps[i].name, "kolmu.bmp");
        ++((steps[i].flags & AT_EMPTY_PATH) != 0 ? access_by_fd : access_by_name);
      }
    }
    if (!old_kernel && by_proc[0] != 0) GTEST_SKIP() << "this kernel refuses a link from a descriptor";
    // The first output asks the kernel once; the refusal it learns sends
    // both links through /proc at once.
    EXPECT_EQ(probes[0], 1);
    EXPECT_EQ(probes[1], 0) << "the answer was not remembered";
    EXPECT_EQ(empty[0], old_kernel ? 0 : 1);
    EXPECT_EQ(by_proc[0], old_kernel ? 1 : 0);
    EXPECT_EQ(empty[1], old_kernel ? 0 : 1) << "the refusal was not remembered";
    EXPECT_EQ(by_proc[1], old_kernel ? 1 : 0);
    // The second job alone has an old file to check.
    EXPECT_EQ(access_by_fd, 1);
    EXPECT_EQ(access_by_name, old_kernel ? 1 : 0);
    EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
    EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
  }
}

TEST(Seam, DepthIsCheckedBeforeTheOutputIsMade) {
  ScratchDir dir("depth");
  write_file("first.bmp", make_bmp(8, 8, 8, 1));
  write_file("second.bmp", make_bmp(8, 8, 8, 2));
  faults::arm({});
  EXPECT_EQ(run(job), text_of(Outcome::bad_depth));
  const std::vector<Step> steps = steps_of(faults::state());
  EXPECT_EQ(find(steps, Call::folder, "kolmu.bmp"), -1);
  EXPECT_EQ(find(steps, Call::create), -1);
}

// Each input's first window, its headers in it, comes in one read: a pair
// of one window is read once, each file of the sweep's pair (two windows)
// twice.
TEST(Seam, EachWindowOfEachInputIsOneRead) {
  struct Case {
    const char* name;
    int side;
    int reads;
  };
  const Case cases[] = {{"2x2", 2, 1}, {"one window", 100, 1}, {"two windows", 300, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("reads");
    const Bytes a = make_bmp(c.side, c.side, 24, 1);
    const Bytes b = make_bmp(c.side, c.side, 24, 2);
    write_file("first.bmp", a);
    write_file("second.bmp", b);
    faults::arm({});
    ASSERT_EQ(run(job), "OK: .");
    const std::vector<Step> steps = steps_of(faults::state());
    for (const char* name : {"first.bmp", "second.bmp"}) {
      int reads = 0;
      for (const Step& step : steps) reads += step.call == Call::read && step.name == name;
      EXPECT_EQ(reads, c.reads) << name;
    }
    EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(a, b, 30, 24));
  }
}

// The windows are taken before either input is read; refused, they change
// no answer: a pair its headers refuse gets their text, one that passes the
// write text, and nothing of the output is made.
TEST(Seam, RefusedWindowsAnswerWhatThePairWouldAnswer) {
  struct Case {
    const char* name;
    Bytes second;
    Outcome want;
  };
  const Case cases[] = {
      {"a pair", second, Outcome::write_failed},
      {"not a bitmap", test::with_byte(second, 1, 'X'), Outcome::not_bitmap_second},
      {"other width", make_bmp(299, 300, 24, 12), Outcome::mismatch},
      {"short", test::prefix(second, 20), Outcome::not_bitmap_second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("memory");
    write_file("first.bmp", first);
    write_file("second.bmp", c.second);
    write_file("kolmu.bmp", old_output);
    faults::Plan plan;
    plan.also = {{Call::allocate, 0, Fault::error}};
    faults::arm(plan);
    EXPECT_EQ(run(job), text_of(c.want));
    const faults::State& s = faults::state();
    EXPECT_GE(find(steps_of(s), Call::allocate), 0) << "no window asked for";
    EXPECT_EQ(s.allocated, s.released);
    EXPECT_EQ(find(steps_of(s), Call::create), -1);
    EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  }
}

// The in-place last resort reserves without changing kolmu.bmp's length,
// so a failure before its first byte is written leaves it as it was.
TEST(Seam, InPlaceReservationKeepsTheOldLength) {
  ScratchDir dir("keep");
  lay_out(true);
  faults::Plan plan;
  plan.also = steering(Path::in_place);
  faults::arm(plan);
  ASSERT_EQ(run(job), "OK: .");
  const std::vector<Step> steps = steps_of(faults::state());
  const int reserve = find(steps, Call::reserve, "kolmu.bmp");
  ASSERT_GE(reserve, 0);
  EXPECT_EQ(step_at(steps, reserve).flags & FALLOC_FL_KEEP_SIZE, FALLOC_FL_KEEP_SIZE);
  EXPECT_GE(find(steps, Call::lock, "kolmu.bmp"), 0);
}

// A name drawn that is already taken, whoever took it, is left alone: the
// job draws again. Only the temporary's own name is drawn: made unnamed, it
// is named just before the rename.
TEST(FaultInjection, TakenTemporaryNameIsLeftAloneAndAnotherDrawn) {
  ScratchDir dir("draw");
  lay_out(true);
  faults::Plan plan;
  plan.draws = {0x0123456789abcdefull, 0xfedcba9876543210ull};
  faults::arm(plan);
  EXPECT_EQ(run(job), "OK: .");
  EXPECT_EQ(read_file(stranger), stranger_bytes);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  const std::vector<Step> steps = steps_of(faults::state());
  EXPECT_EQ(find(steps, Call::link, stranger), find(steps, Call::link));
  EXPECT_GE(find(steps, Call::link, "", 1), 0) << "no second draw";
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

// A job gives up after a bounded number of taken names instead of looping,
// and deletes none of the files that hold them: names drawn for a link to
// the unnamed temporary, or for a named one where O_TMPFILE is refused.
TEST(FaultInjection, EveryTemporaryNameTakenGivesUp) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "named by a link" : "named when made");
    ScratchDir dir("taken");
    lay_out(true);
    std::vector<faults::Plan::Steer> steer;
    if (!unnamed) steer = {{Call::create, 0, Fault::unsupported}};
    const std::vector<Step> clean = clean_steps(true, steer);
    faults::Plan plan;
    plan.also = steer;
    plan.fault = Fault::collide;
    plan.later = true;
    plan.later_fault = Fault::collide;
    plan.at = unnamed ? find(clean, Call::link) : find(clean, Call::create, "", 1);
    ASSERT_GE(plan.at, 0);
    faults::arm(plan);
    EXPECT_EQ(run(job), text_of(Outcome::write_failed));
    const std::vector<Step> steps = steps_of(faults::state());
    EXPECT_EQ(find(steps, Call::unlink), -1);
    EXPECT_GE(find(steps, unnamed ? Call::link : Call::create, "", 3), 0) << "gave up at once";
    EXPECT_EQ(read_file("kolmu.bmp"), old_output);
    EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
  }
}

// The one way a temporary file outlives a failed job: it has a name (the
// file system has no unnamed ones) and its own unlink fails too. The answer
// and the old output are still right, and the file left is plainly kolmu's.
TEST(FaultInjection, FailedCleanUpLeavesOnlyAMarkedTemporary) {
  ScratchDir dir("cleanup");
  lay_out(true);
  const std::vector<faults::Plan::Steer> steer = {{Call::create, 0, Fault::unsupported}};
  const std::vector<Step> clean = clean_steps(true, steer);
  faults::Plan plan;
  plan.also = steer;
  plan.at = find(clean, Call::write);
  plan.later = true;
  plan.spare_unlink = false;
  faults::arm(plan);
  EXPECT_EQ(run(job), text_of(Outcome::write_failed));
  const std::vector<Step> steps = steps_of(faults::state());
  EXPECT_GE(find(steps, Call::unlink), 0);
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  const std::vector<std::string> left = leftovers(dir, job_files);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".kolmu-", 0), 0u) << left[0];
  EXPECT_EQ(left[0].size(), std::strlen(stranger)) << left[0];
}

// kolmu.bmp changed by another process between the look at it and the
// in-place open: the last resort writes only the file it looked at, never
// through a link and never into a FIFO, even one with a reader waiting.
struct SwapCase {
  const char* name;
  void (*swap)();
  const char* moved;  // where the old file went, kept byte for byte
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

void swap_for_link() {
  ASSERT_EQ(::rename("kolmu.bmp", "moved"), 0);
  ASSERT_EQ(::symlink("moved", "kolmu.bmp"), 0);
}

std::thread fifo_reader;

void swap_for_fifo() {
  ASSERT_EQ(::rename("kolmu.bmp", "moved"), 0);
  ASSERT_EQ(::mkfifo("kolmu.bmp", 0666), 0);
  const std::string fifo = fs::absolute("kolmu.bmp").string();
  // A reader blocked in its open, so that a non-blocking open for writing
  // succeeds.
  fifo_reader = std::thread([fifo] {
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    char sink[4096];
    if (fd >= 0) {
      while (::read(fd, sink, sizeof sink) > 0) {
      }
      ::close(fd);
    }
  });
  for (int i = 0; i < 1000; ++i) {
    // Wait until the reader is in its open: a writer's open then succeeds.
    const int probe = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (probe >= 0) {
      ::close(probe);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const SwapCase swap_cases[] = {
    {"link_to_the_same_file", swap_for_link, "moved"},
    {"fifo_with_a_reader", swap_for_fifo, "moved"},
};

class InPlaceSwap : public testing::TestWithParam<SwapCase> {};

TEST_P(InPlaceSwap, OnlyTheFileLookedAtIsWritten) {
  const SwapCase& c = GetParam();
  ScratchDir dir("swap");
  lay_out(true);
  const std::vector<faults::Plan::Steer> steer = steering(Path::in_place);
  const int open = find(clean_steps(true, steer), Call::open, "kolmu.bmp");
  ASSERT_GE(open, 0);
  faults::Plan plan;
  plan.also = steer;
  plan.act_at = open;
  plan.action = c.swap;
  faults::arm(plan);
  EXPECT_EQ(run(job), text_of(Outcome::write_failed));
  if (fifo_reader.joinable()) {
    // Let a reader still waiting for a writer go.
    const int fd = ::open("kolmu.bmp", O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    fifo_reader.join();
  }
  EXPECT_EQ(read_file(c.moved), old_output);
  EXPECT_TRUE(faults::state().open_descriptors.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InPlaceSwap, testing::ValuesIn(swap_cases), case_name);

// An ACL that cannot be given to the new file: the mode's group bits are
// then the group's own entry, never the ACL's mask, which may grant more.
TEST(Seam, UnsettableAclLeavesTheGroupItsOwnBits) {
  ScratchDir dir("acl");
  lay_out(true);
  // user::rw- user:4321:rw- group::r-- mask::rw- other::---, so mode 0660.
  Bytes acl;
  put_le(acl, 2, 4);
  for (const auto& [tag, bits, id] : {std::array<std::uint32_t, 3>{0x01, 6, 0xffffffff},
                                      {0x02, 6, 4321}, {0x04, 4, 0xffffffff},
                                      {0x10, 6, 0xffffffff}, {0x20, 0, 0xffffffff}}) {
    put_le(acl, tag, 2);
    put_le(acl, bits, 2);
    put_le(acl, id, 4);
  }
  if (::setxattr("kolmu.bmp", "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "this file system takes no ACL: " << std::strerror(errno);
  faults::Plan plan;
  plan.also = {{Call::set_acl, 0, Fault::error}};
  faults::arm(plan);
  EXPECT_EQ(run(job), "OK: .");
  ASSERT_GE(find(steps_of(faults::state()), Call::set_acl), 0);
  struct stat info {};
  ASSERT_EQ(::stat("kolmu.bmp", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A first output has the folder's defaults (here 0666 less a umask of 022),
// whether it was made unnamed or, where O_TMPFILE is refused, named.
TEST(Seam, FirstOutputHasTheFoldersDefaultMode) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    ScratchDir dir("mode");
    lay_out(false);
    faults::Plan plan;
    if (!unnamed) plan.also = {{Call::create, 0, Fault::unsupported}};
    faults::arm(plan);
    const mode_t previous = ::umask(022);
    const std::string text = run(job);
    ::umask(previous);
    EXPECT_EQ(text, "OK: .");
    struct stat info {};
    ASSERT_EQ(::stat("kolmu.bmp", &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(find(steps_of(faults::state()), Call::create, "", 1) >= 0, !unnamed);
  }
}

// The copy back after a refused rename reads the temporary through the
// descriptor the job holds, and gives up the name it linked for the rename
// at once: while kolmu.bmp is written, no name of the job's stands in the
// folder, for another user who may rename entries there to swap a file of
// hers in at, to be read into kolmu.bmp or removed as the job's own.
int names_standing = -1;

void count_temporaries() {
  names_standing = 0;
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    names_standing += name.rfind(".kolmu-", 0) == 0 && name != stranger;
  }
}

TEST(Seam, CopyBackHoldsNoNameWhileItWrites) {
  ScratchDir dir("copyback");
  lay_out(true);
  names_standing = -1;
  faults::arm(acting_before(steering(Path::copy_back), Call::open, "kolmu.bmp", count_temporaries));
  EXPECT_EQ(run(job), "OK: .");
  EXPECT_EQ(names_standing, 0) << "temporary names standing while kolmu.bmp was written";
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

// The same with a named temporary (a file system without O_TMPFILE): its
// name is given up before kolmu.bmp is written too.
TEST(Seam, CopyBackWithANamedTemporaryHoldsNoNameWhileItWrites) {
  ScratchDir dir("copybacknamed");
  lay_out(true);
  std::vector<faults::Plan::Steer> steer = steering(Path::copy_back);
  steer.push_back({Call::create, 0, Fault::unsupported});
  names_standing = -1;
  faults::arm(acting_before(steer, Call::open, "kolmu.bmp", count_temporaries));
  EXPECT_EQ(run(job), "OK: .");
  EXPECT_EQ(names_standing, 0) << "temporary names standing while kolmu.bmp was written";
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// A file system that reports a write error at close and loses the data with
// it, as NFS, SMB or sshfs do on a quota or a server's I/O error: each close
// a job makes fails in turn, and every file open for writing is cut to
// nothing just before it. A job that answers OK has the whole mix in
// kolmu.bmp; one that lost it says so.

// Every regular file this process holds open for writing, emptied.
void lose_written_data() {
  for (const int fd : faults::state().open_descriptors) {
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &info) == 0 &&
        S_ISREG(info.st_mode))
      [[maybe_unused]] const int cut = ::ftruncate(fd, 0);
  }
}

class DegradedClose : public testing::TestWithParam<PathCase> {};

TEST_P(DegradedClose, LostDataIsNeverAnsweredOk) {
  const PathCase& c = GetParam();
  ScratchDir dir("closefails");
  const bool with_old = has_old_output(c.path);
  lay_out(with_old);
  const std::vector<faults::Plan::Steer> steer = steering(c.path);
  const std::vector<Step> clean = clean_steps(with_old, steer);
  const Bytes mix = expected_mix(first, second, 30, 24);
  int points = 0, answered_ok_with_loss = 0;
  for (int nth = 0;; ++nth) {
    const int at = find(clean, Call::close, "", nth);
    if (at < 0) break;
    if (is_input(step_at(clean, at).name)) continue;
    ++points;
    faults::Plan plan;
    plan.also = steer;
    plan.at = at;
    plan.act_at = at;
    plan.action = lose_written_data;
    faults::arm(plan);
    const std::string text = run(job);
    const Bytes now = read_file("kolmu.bmp");
    if (text == "OK: .") {
      answered_ok_with_loss += now != mix;
      EXPECT_EQ(now.size(), mix.size()) << "close " << nth << " (call " << at << ") of "
                                        << step_at(clean, at).name << ": OK with kolmu.bmp lost";
    } else {
      EXPECT_EQ(text, text_of(Outcome::write_failed)) << "close " << nth;
    }
    std::error_code ignored;
    fs::remove("kolmu.bmp", ignored);
    for (const std::string& name : leftovers(dir, job_files)) fs::remove(name, ignored);
    lay_out(with_old);
  }
  std::cout << "close points on " << c.name << ": " << points << ", answered OK with the data lost: "
            << answered_ok_with_loss << "\n";
  EXPECT_GT(points, 0);
  EXPECT_EQ(answered_ok_with_loss, 0);
}

INSTANTIATE_TEST_SUITE_P(Degraded, DegradedClose, testing::ValuesIn(path_cases), case_name);

// ---------------------------------------------------------------------------
// Waits. Every file in use is waited for within one bound, the output
// policy's, and then given up with the step's text: never a wait that
// lasts as long as another process likes.

using platform::policy::wait_bound_ms;

// A lease being broken on a file, and a FIFO put at its name by the
// holder before the lease goes: the next try at the name meets the FIFO,
// which is refused without blocking, never waited on for a writer. The
// seam answers the first open EWOULDBLOCK and swaps the FIFO in before the
// call that follows it, whatever that is, so the swap is always in time.
struct LeaseSwapCase {
  const char* name;
  const char* file;  // the file under the lease
  bool in_place;     // kolmu.bmp, on the in-place last resort
  Outcome outcome;
};

void PrintTo(const LeaseSwapCase& c, std::ostream* os) { *os << c.name; }

const LeaseSwapCase lease_swap_cases[] = {
    {"input", "first.bmp", false, Outcome::open_first},
    {"in_place_output", "kolmu.bmp", true, Outcome::write_failed},
};

const char* swapped_name = nullptr;

void swap_fifo_in() {
  ASSERT_EQ(::mkfifo("swap.fifo", 0666), 0);
  ASSERT_EQ(::rename("swap.fifo", swapped_name), 0);
}

class LeaseSwap : public testing::TestWithParam<LeaseSwapCase> {};

TEST_P(LeaseSwap, FifoSwappedInAtTheBreakIsRefusedNotWaitedOn) {
  const LeaseSwapCase& c = GetParam();
  ScratchDir dir("leaseswap");
  lay_out(true);
  std::vector<faults::Plan::Steer> steer;
  if (c.in_place) steer = steering(Path::in_place);
  const std::vector<Step> clean = clean_steps(true, steer);
  // The open of the file itself for reading or, in place, for writing.
  int open = -1;
  for (int nth = 0; open < 0 && find(clean, Call::open, c.file, nth) >= 0; ++nth) {
    const int at = find(clean, Call::open, c.file, nth);
    if (c.in_place == !read_only(step_at(clean, at))) open = at;
  }
  ASSERT_GE(open, 0);
  faults::Plan plan;
  plan.also = steer;
  plan.also.push_back({Call::open, 0, Fault::held});
  // The first open of this file is the one found: the steer counts opens
  // of any file, so it is aimed by its index instead.
  plan.also.back().nth = static_cast<int>(std::count_if(
      clean.begin(), clean.begin() + open, [](const Step& step) { return step.call == Call::open; }));
  plan.act_at = open + 1;
  plan.action = swap_fifo_in;
  swapped_name = c.file;
  faults::arm(plan);
  EXPECT_EQ(run(job), text_of(c.outcome));
  struct stat info {};
  ASSERT_EQ(::lstat(c.file, &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the swap was not made";
  EXPECT_TRUE(faults::state().open_descriptors.empty());
  if (!c.in_place) {
    EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeaseSwap, testing::ValuesIn(lease_swap_cases), case_name);

// A child that takes a POSIX read lock on kolmu.bmp (read access is
// enough) and keeps it until the test lets it go; -1 if it could not.
pid_t hold_read_lock(const char* name, int& release) {
  int ready[2], until[2];
  if (::pipe(ready) != 0 || ::pipe(until) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(until[1]);
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const char held = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'L' : 'E';
    if (::write(ready[1], &held, 1) != 1) ::_exit(1);
    char ignored = 0;
    while (::read(until[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(until[0]);
  char held = 0;
  const bool ok = ::read(ready[0], &held, 1) == 1 && held == 'L';
  ::close(ready[0]);
  release = until[1];
  if (!ok) {
    ::close(release);
    ::waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// Another process's lock on the in-place kolmu.bmp: the job waits the
// bound for it, then answers the write text with the old file kept. The
// time is printed beside the bound; only a hang (the lock waited on for as
// long as its owner likes) fails the test by its length.
TEST(Wait, LockHeldByAnotherProcessIsGivenUpAfterTheBound) {
  ScratchDir dir("lockheld");
  lay_out(true);
  int release = -1;
  const pid_t holder = hold_read_lock("kolmu.bmp", release);
  ASSERT_GT(holder, 0) << "no POSIX lock could be taken here";
  faults::Plan plan;
  plan.also = steering(Path::in_place);
  faults::arm(plan);
  const auto start = std::chrono::steady_clock::now();
  const std::string text = run(job);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  ::close(release);
  ::waitpid(holder, nullptr, 0);
  std::cout << "job gave up on the lock after " << waited.count() << " ms; the bound is "
            << wait_bound_ms << " ms\n";
  EXPECT_EQ(text, text_of(Outcome::write_failed));
  EXPECT_EQ(read_file("kolmu.bmp"), old_output);
  EXPECT_GE(find(steps_of(faults::state()), Call::lock, "kolmu.bmp", 1), 0) << "never tried again";
  EXPECT_GE(find(steps_of(faults::state()), Call::pause), 0) << "answered at once, without a wait";
  EXPECT_TRUE(faults::state().open_descriptors.empty());
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

// A file that stays busy whatever the job does: each wait ends at the
// bound with its step's text, the input's and the in-place output's alike.
// The clock jumps past the bound at its second reading, so nothing here
// waits in real time.
TEST(Wait, EveryBusyAnswerEndsAtTheBound) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in-place kolmu.bmp under a lease" : "input under a lease");
    ScratchDir dir("bound");
    lay_out(true);
    faults::Plan plan;
    if (in_place) plan.also = steering(Path::in_place);
    plan.also.push_back({Call::clock, 1, Fault::late});
    // Every open of the file for the job answers EWOULDBLOCK: the first
    // input's, or kolmu.bmp's for writing in place.
    if (in_place) {
      plan.always = {{Call::open, Fault::held, "kolmu.bmp", O_WRONLY}};
    } else {
      plan.always = {{Call::open, Fault::held, "first.bmp"}};
    }
    faults::arm(plan);
    EXPECT_EQ(run(job), text_of(in_place ? Outcome::write_failed : Outcome::open_first));
    const std::vector<Step> steps = steps_of(faults::state());
    EXPECT_GE(find(steps, Call::pause), 0) << "answered at once, without a wait";
    EXPECT_EQ(read_file("kolmu.bmp"), old_output);
    EXPECT_TRUE(faults::state().open_descriptors.empty());
  }
}

// A child the host forks (without exec) while an in-place job holds its
// lock keeps the job's descriptors, and with them the lock's description:
// the job lets the lock go before it closes, so the next job does not wait
// for the child. The child is still alive when the next job has answered.
pid_t forked = -1;

void fork_a_child() {
  forked = ::fork();
  if (forked == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sleep(30);
    ::_exit(0);
  }
}

TEST(Wait, ForkedChildKeepsNoLockFromTheJob) {
  ScratchDir dir("forked");
  lay_out(true);
  const std::vector<faults::Plan::Steer> steer = steering(Path::in_place);
  forked = -1;
  faults::arm(acting_before(steer, Call::write, "kolmu.bmp", fork_a_child));
  ASSERT_EQ(run(job), "OK: .");
  ASSERT_GT(forked, 0);
  faults::Plan next;
  next.also = steer;
  faults::arm(next);
  EXPECT_EQ(run(job), "OK: .");
  EXPECT_EQ(find(steps_of(faults::state()), Call::pause), -1) << "the next job waited";
  EXPECT_EQ(::waitpid(forked, nullptr, WNOHANG), 0) << "the child was gone before the next job";
  ::kill(forked, SIGKILL);
  ::waitpid(forked, nullptr, 0);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
}


// ---------------------------------------------------------------------------
// Ways a file system or kernel lacks, each taken by the policy's next way:
// a first output without hard links (renameat2's RENAME_NOREPLACE, or a
// plain rename after the name was found free), and an owner that cannot be
// given, where the group alone still is.

struct WayCase {
  const char* name;
  bool with_old_output;
  std::vector<faults::Plan::Steer> steer;
  Call used;  // a call the way takes, made and not failed
  int nth;    // ... the nth of its kind
};

void PrintTo(const WayCase& c, std::ostream* os) { *os << c.name; }

const WayCase way_cases[] = {
    {"no_links_renamed_without_replacing", false,
     {{Call::create, 0, Fault::unsupported}, {Call::link, 0, Fault::no_links}}, Call::rename2, 0},
    {"no_links_nor_noreplace_renamed_once_free", false,
     {{Call::create, 0, Fault::unsupported}, {Call::link, 0, Fault::no_links},
      {Call::rename2, 0, Fault::no_links}},
     Call::rename, 0},
    {"owner_refused_group_given", true, {{Call::chown, 0, Fault::denied}}, Call::chown, 1},
};

class Ways : public testing::TestWithParam<WayCase> {};

TEST_P(Ways, LackingWayIsTakenByTheNext) {
  const WayCase& c = GetParam();
  ScratchDir dir("ways");
  lay_out(c.with_old_output);
  constexpr gid_t other_group = 4321;
  const bool group_case = c.used == Call::chown;
  if (group_case) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the old file another group";
    ASSERT_EQ(::chown("kolmu.bmp", 0, other_group), 0);
  }
  faults::Plan plan;
  plan.also = c.steer;
  faults::arm(plan);
  EXPECT_EQ(run(job), "OK: .");
  const std::vector<Step> steps = steps_of(faults::state());
  const int used = find(steps, c.used, "", c.nth);
  ASSERT_GE(used, 0) << faults::name_of(c.used) << " never made";
  EXPECT_FALSE(step_at(steps, used).failed);
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  if (group_case) {
    EXPECT_EQ(stat_of_file("kolmu.bmp").st_gid, other_group);
  }
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Ways, testing::ValuesIn(way_cases), case_name);

// ---------------------------------------------------------------------------
// A refused step of giving the old file's access on never widens it: where
// the new file keeps another group than the old one's, that group gets
// none of the old group's bits; where the old ACL cannot be set, the one
// the new file inherited from the folder's default goes too.

struct NarrowCase {
  const char* name;
  std::vector<faults::Plan::Steer> steer;
  bool acl;  // the old file has an ACL, the folder a default one
};

void PrintTo(const NarrowCase& c, std::ostream* os) { *os << c.name; }

const NarrowCase narrow_cases[] = {
    {"owner_and_group_refused",
     {{Call::chown, 0, Fault::denied}, {Call::chown, 1, Fault::denied}},
     false},
    {"acl_refused", {{Call::set_acl, 0, Fault::error}}, true},
};

class Narrowed : public testing::TestWithParam<NarrowCase> {};

TEST_P(Narrowed, RefusedStepNeverWidensAccess) {
  const NarrowCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the old file another group";
  ScratchDir dir("narrowed");
  lay_out(true);
  constexpr gid_t other_group = 4321;
  ASSERT_EQ(::chown("kolmu.bmp", 0, other_group), 0);
  ASSERT_EQ(::chmod("kolmu.bmp", 0640), 0);
  if (c.acl) {
    // A user the folder's default names with every right, and the old file
    // does not name at all.
    const Bytes folder_default = acl_bytes(
        {{0x01, 7, no_id}, {0x02, 7, 4322}, {0x04, 7, no_id}, {0x10, 7, no_id}, {0x20, 7, no_id}});
    if (::setxattr(".", default_acl_name, folder_default.data(), folder_default.size(), 0) != 0)
      GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
    ASSERT_EQ(::setxattr("kolmu.bmp", acl_name, named_user_acl.data(), named_user_acl.size(), 0), 0);
  }
  faults::Plan plan;
  plan.also = c.steer;
  faults::arm(plan);
  EXPECT_EQ(run(job), "OK: .");
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  const struct stat after = stat_of_file("kolmu.bmp");
  if (c.acl) {
    EXPECT_EQ(acl_of("kolmu.bmp"), Bytes{}) << "the folder's default ACL stayed on the new file";
    // The old group's own bits, as its ACL entry gave them.
    EXPECT_EQ(after.st_mode & 0777u, 0640u);
  } else {
    ASSERT_NE(after.st_gid, other_group) << "the group was given after all";
    EXPECT_EQ(after.st_mode & 0777u, 0600u) << "the old group's bits went to another group";
  }
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, Narrowed, testing::ValuesIn(narrow_cases), case_name);

}  // namespace
}  // namespace kolmu_impl::test
