// Every Win32 call of a job made to fail in turn, through the test-only
// definitions in win32_fault_calls.cpp, on each path a job may take to
// kolmu.bmp, on Windows as it is and as XP is (no SetFileInformationByHandle).
// Whatever fails, the host gets the text of the step that failed, an
// existing kolmu.bmp keeps every byte (but where the in-place last resort has
// begun to write it), no temporary file stays behind, and every handle and
// buffer is given back.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fault_job.h"
#include "win32_fault_calls.h"

namespace kolmu_impl::test {
namespace {

using win_faults::Call;
using win_faults::Fault;

// The job's calls without faults, on Windows as it is or as XP is. Both
// inputs are opened and checked before the output is made; the temporary
// is marked for deletion as soon as it exists, and the mark cleared only
// just before the rename.
std::vector<Call> clean_job(bool with_old_output, bool xp) {
  // The folder, in one call where its path is short. Which file an input
  // is matters only to a write in place, which asks then.
  // Both windows, in one block, are taken once the first input's length
  // is known; each input's first window, headers and all, is its one read
  // before the output is made.
  std::vector<Call> calls = {Call::folder};
  for (int input = 0; input < 2; ++input) {
    for (const Call call : {Call::widen, Call::widen, Call::open, Call::type, Call::size})
      calls.push_back(call);
    if (input == 0) calls.push_back(Call::allocate);
    calls.push_back(Call::read);
  }
  // The look at the old kolmu.bmp.
  for (const Call call : {Call::widen, Call::widen, Call::open}) calls.push_back(call);
  // Its attributes and which file it is, asked of the file alone; XP
  // answers both in the one older call.
  if (with_old_output && xp)
    for (const Call call : {Call::info, Call::close}) calls.push_back(call);
  if (with_old_output && !xp)
    for (const Call call : {Call::attributes, Call::id, Call::close}) calls.push_back(call);
  calls.push_back(Call::create);
  if (!xp) {
    calls.push_back(Call::dispose);
    calls.push_back(Call::reserve);
  }
  // The first windows are in; the second of each file is read here.
  calls.push_back(Call::write);
  for (const Call call : {Call::read, Call::read, Call::write}) calls.push_back(call);
  // Both inputs, read to their end, closed before the rename: a job may
  // name its previous output.
  calls.push_back(Call::close);
  calls.push_back(Call::close);
  calls.push_back(Call::widen);
  calls.push_back(Call::widen);
  if (xp) {
    calls.push_back(Call::move);
  } else {
    calls.push_back(Call::keep);
    calls.push_back(Call::rename);
  }
  calls.push_back(Call::close);  // kolmu.bmp, now in place
  return calls;
}

// How many calls of each kind.
std::map<Call, int> counts_of(const std::vector<Call>& calls) {
  std::map<Call, int> counts;
  for (const Call call : calls) ++counts[call];
  return counts;
}

std::string listed(const std::map<Call, int>& counts) {
  std::string text;
  for (const auto& [call, count] : counts)
    text += std::string(" ") + win_faults::name_of(call) + " x" + std::to_string(count);
  return text;
}

// Whether every `first` in `calls` is followed at once by `then`.
bool always_followed(const std::vector<Call>& calls, Call first, Call then) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == first && (i + 1 == calls.size() || calls[i + 1] != then)) return false;
  return true;
}

namespace fs = std::filesystem;

std::string where(bool with_old_output, bool xp) {
  return std::string(with_old_output ? "old output" : "no output") + (xp ? ", XP" : "");
}

// Which calls a clean job makes, and how many of each: the order may change
// where it does not matter. What does matter is checked as it is: the mark
// set on the temporary at once, cleared only for the rename, and nothing
// renamed before both inputs are closed.
TEST(WindowsSeam, SeesEveryCallOfACleanJob) {
  for (const bool xp : {false, true}) {
    for (const bool with_old_output : {true, false}) {
      SCOPED_TRACE(where(with_old_output, xp));
      ScratchDir dir("seam");
      lay_out(with_old_output);
      win_faults::Plan plan;
      plan.xp = xp;
      win_faults::arm(plan);
      ASSERT_EQ(run(job), "OK: .");
      std::vector<Call> have;
      for (const win_faults::Entry& entry : win_faults::state().log) have.push_back(entry.call);
      const std::map<Call, int> want = counts_of(clean_job(with_old_output, xp));
      EXPECT_EQ(counts_of(have), want) << "have:" << listed(counts_of(have))
                                       << "\nwant:" << listed(want);
      if (!xp) {
        EXPECT_TRUE(always_followed(have, Call::create, Call::dispose)) << "a moment unmarked";
        EXPECT_TRUE(always_followed(have, Call::keep, Call::rename)) << "a moment unmarked";
      }
      const Call commit = xp ? Call::move : Call::rename;
      const auto renamed = std::find(have.begin(), have.end(), commit);
      std::size_t inputs_closed = 0;
      const std::vector<win_faults::Entry>& log = win_faults::state().log;
      for (std::size_t i = 0; i < static_cast<std::size_t>(renamed - have.begin()); ++i)
        inputs_closed += log[i].call == Call::close &&
                         (log[i].target == win_faults::Target::first ||
                          log[i].target == win_faults::Target::second);
      EXPECT_EQ(inputs_closed, 2u) << "the inputs were still open at the rename";
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
    }
  }
}

// The paths a job may take to kolmu.bmp, and the faults that steer it there.
enum class Path { first_output, replacement, in_place, copy_back };

struct PathCase {
  const char* name;
  Path path;
};

const PathCase paths[] = {
    {"first output", Path::first_output},
    {"replacement", Path::replacement},
    {"in place", Path::in_place},    // a folder that takes no new files
    {"copy back", Path::copy_back},  // a folder that refuses the replacement
};

std::vector<win_faults::Steer> steering(Path path, bool xp) {
  switch (path) {
    case Path::in_place: return {{Call::create, Fault::denied}};
    case Path::copy_back:
      // Nothing holds kolmu.bmp open, so the refusal is answered at once.
      return {{xp ? Call::move : Call::rename, Fault::denied}, {Call::probe, Fault::denied}};
    default: return {};
  }
}

bool is_steered(Call call, const std::vector<win_faults::Steer>& steer) {
  for (const win_faults::Steer& s : steer)
    if (s.call == call) return true;
  return false;
}

// What the job answers when this call of the clean job fails outright;
// ok where the job does without it. Found by the kind of call and the file
// it is made on, never by its place in the log.
Outcome fails_with(const std::vector<win_faults::Entry>& log, std::size_t index) {
  using win_faults::Target;
  const win_faults::Entry& entry = log[index];
  if (entry.call == Call::widen) {
    // A name converted for the call that follows.
    for (std::size_t next = index + 1; next < log.size(); ++next)
      if (log[next].call != Call::widen) return fails_with(log, next);
  }
  if (entry.call == Call::folder) return Outcome::open_first;
  if (entry.call == Call::close) {
    // kolmu.bmp written in place: its close is the last word. Inputs read
    // to their end, probes and the temporary lose nothing.
    return entry.target == Target::output && entry.writes ? Outcome::write_failed : Outcome::ok;
  }
  // Which file an input is, asked by a write in place while the output is
  // made.
  if ((entry.call == Call::info || entry.call == Call::id) &&
      (entry.target == Target::first || entry.target == Target::second))
    return Outcome::write_failed;
  if (entry.target == Target::first) return Outcome::open_first;
  if (entry.target == Target::second) return Outcome::open_second;
  if (entry.call == Call::dispose) return Outcome::ok;  // then removed by name
  if (entry.call == Call::remove) return Outcome::ok;   // the clean-up, once the job has its answer
  return Outcome::write_failed;
}

// The faults that make sense for each kind of call.
std::vector<Fault> faults_for(Call call) {
  switch (call) {
    case Call::create: return {Fault::error, Fault::collide, Fault::denied};
    case Call::read:
    case Call::write: return {Fault::error, Fault::partial};
    case Call::reserve: return {Fault::error, Fault::absent, Fault::unsupported};
    case Call::dispose: return {Fault::error, Fault::absent};
    case Call::open: return {Fault::error, Fault::busy};
    case Call::rename:
      return {Fault::error, Fault::denied, Fault::busy, Fault::absent, Fault::unsupported};
    case Call::move: return {Fault::error, Fault::denied};
    // The class not there (XP) or not known to the system (before 8): the
    // older call answers instead.
    case Call::attributes:
    case Call::id: return {Fault::error, Fault::absent, Fault::unsupported};
    default: return {Fault::error};
  }
}

// What the job answers when call `index` of the clean job meets `fault`,
// alone or with every later call failing outright.
Outcome expected(const std::vector<win_faults::Entry>& log, std::size_t index, Fault fault,
                 bool later, bool with_old_output) {
  const win_faults::Entry& entry = log[index];
  const Outcome step = fails_with(log, index);
  // A partial transfer is carried on, a taken name replaced by another, a
  // rename by handle the system lacks done by name, a rename refused while
  // kolmu.bmp may be held open tried again, an in-place open that meets
  // another job's handle waited for: when later calls fail too, the step
  // fails.
  const bool retried =
      fault == Fault::partial || fault == Fault::collide ||
      (entry.call == Call::rename && (fault == Fault::absent || fault == Fault::unsupported)) ||
      (fault == Fault::busy && entry.call == Call::rename && with_old_output) ||
      (fault == Fault::busy && entry.call == Call::open && entry.target == win_faults::Target::output &&
       entry.writes);
  if (retried) return later ? step : Outcome::ok;
  // A folder that refuses a new file, or the replacement, leads to the
  // in-place last resort, which needs an old output and calls of its own.
  if (fault == Fault::denied) return with_old_output && !later ? Outcome::ok : Outcome::write_failed;
  // A reservation the file system cannot make is done without, as is each
  // step whose failure costs nothing; with later calls failing, the next
  // step that matters fails.
  const bool done_without = (entry.call == Call::reserve && fault != Fault::error) ||
                            (entry.call == Call::dispose && fault == Fault::absent) ||
                            ((entry.call == Call::attributes || entry.call == Call::id) &&
                             fault != Fault::error) ||
                            step == Outcome::ok;
  // The windows are taken before the first input is read, and refused
  // memory is answered only for a pair that has passed its checks: with
  // later calls failing, the read of its headers fails first.
  if (entry.call == Call::allocate && later) {
    bool read_before = false;
    for (std::size_t i = 0; i < index; ++i)
      read_before = read_before ||
                    (log[i].call == Call::read && log[i].target == win_faults::Target::first);
    if (!read_before) return Outcome::open_first;
  }
  if (!done_without) return step;
  if (!later) return Outcome::ok;
  for (std::size_t next = index + 1; next < log.size(); ++next)
    if (fails_with(log, next) != Outcome::ok) return fails_with(log, next);
  return Outcome::ok;
}

// Whether kolmu.bmp itself was changed in place before call `index`
// failed, or by it (a partial write), its length set or its first bytes
// written (a file that grows grows as it is written): from then on a
// failure may leave it damaged, the one loss the last resort may cause
// (README).
bool changed_in_place(const std::vector<win_faults::Entry>& log, std::size_t index, Fault fault) {
  const std::size_t last = fault == Fault::partial ? index + 1 : index;
  for (std::size_t i = 0; i < last; ++i)
    if ((log[i].call == Call::end || log[i].call == Call::set_end || log[i].call == Call::write) &&
        log[i].target == win_faults::Target::output)
      return true;
  return false;
}

TEST(WindowsFaultInjection, EachCallFailingAloneAndWithAllLaterOnesOnEveryPath) {
  int points = 0;
  for (const bool xp : {false, true}) {
    for (const PathCase& path : paths) {
      const bool with_old_output = path.path != Path::first_output;
      const std::vector<win_faults::Steer> steer = steering(path.path, xp);
      // The path's own calls, from a clean job down it.
      std::vector<win_faults::Entry> log;
      {
        ScratchDir dir("clean");
        lay_out(with_old_output);
        win_faults::Plan plan;
        plan.xp = xp;
        plan.steer = steering(path.path, xp);
        win_faults::arm(plan);
        ASSERT_EQ(run(job), "OK: .") << path.name << (xp ? ", XP" : "");
        ASSERT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24)) << path.name;
        log = win_faults::state().log;
      }
      for (std::size_t index = 0; index < log.size(); ++index) {
        // A failed clean-up by name (XP) is the one way a temporary file
        // stays behind; it is let through here, and only ever follows the
        // job's answer.
        if (is_steered(log[index].call, steer) || log[index].call == Call::remove) continue;
        for (const Fault fault : faults_for(log[index].call)) {
          for (const bool later : {false, true}) {
            SCOPED_TRACE(std::string("call ") + std::to_string(index) + " (" +
                         win_faults::name_of(log[index].call) + ") " + win_faults::name_of(fault) +
                         (later ? " and all later, " : " alone, ") + path.name + (xp ? ", XP" : ""));
            ScratchDir dir("fault");
            lay_out(with_old_output);
            win_faults::Plan plan;
            plan.at = static_cast<int>(index);
            plan.fault = fault;
            plan.later = later;
            plan.xp = xp;
            plan.steer = steering(path.path, xp);
            win_faults::arm(plan);
            const Outcome want = expected(log, index, fault, later, with_old_output);
            EXPECT_EQ(run(job), text_of(want));
            ++points;

            const win_faults::State& s = win_faults::state();
            EXPECT_GE(s.injected, 1) << "the fault was never reached";
            EXPECT_EQ(s.allocated, s.released) << "a window leaked";
            EXPECT_TRUE(s.open_handles.empty()) << "a handle leaked";
            EXPECT_EQ(s.foreign_closes, 0) << "closed a handle it did not open";
            if (want == Outcome::ok) {
              EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
            } else if (!with_old_output) {
              EXPECT_FALSE(fs::exists("kolmu.bmp"));
            } else if (!changed_in_place(log, index, fault)) {
              EXPECT_EQ(read_file("kolmu.bmp"), old_output);
            }
            EXPECT_EQ(read_file("first.bmp"), first);
            EXPECT_EQ(read_file("second.bmp"), second);
            EXPECT_EQ(read_file(stranger), stranger_bytes);
            EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
          }
        }
      }
    }
  }
  // The figure quoted in the README.
  std::cout << "[ figures  ] fault points tried: " << points << '\n';
}

// A folder that takes a new file but refuses its rename, with no kolmu.bmp
// there (so no reader to wait for): the rename is tried once, not for two
// seconds, and the temporary file goes.
TEST(WindowsFaultInjection, RefusedRenameWithNothingToWaitForIsTriedOnce) {
  ScratchDir dir("refused");
  lay_out(false);
  win_faults::Plan plan;
  plan.steer = {{Call::rename, Fault::denied}};  // every rename, should there be more
  win_faults::arm(plan);
  EXPECT_EQ(run(job), text_of(Outcome::write_failed));
  int renames = 0;
  for (const win_faults::Entry& entry : win_faults::state().log) renames += entry.call == Call::rename;
  EXPECT_EQ(renames, 1);
  EXPECT_FALSE(fs::exists("kolmu.bmp"));
  EXPECT_EQ(dir.others({"first.bmp", "second.bmp", stranger}), std::vector<std::string>{});
}

// ---- Other programs between two calls, and writes that move less --------

// In a folder that takes no new file, another program puts a file of its
// own at kolmu.bmp after the job looked at the old one: the last resort
// writes only the file looked at, known by its index (README, Windows),
// so the job answers the write text and the newcomer keeps every byte.
TEST(WindowsSeam, InPlaceRefusesAFilePutAtTheNameAfterTheLook) {
  for (const bool xp : {false, true}) {
    SCOPED_TRACE(xp ? "XP" : "Windows");
    ScratchDir dir("swapped");
    lay_out(true);
    const Bytes newcomer = {'n', 'e', 'w', 'c', 'o', 'm', 'e', 'r'};
    win_faults::Plan plan;
    plan.xp = xp;
    plan.steer = {{Call::create, Fault::denied}};
    plan.events = {{Call::create, 1, [&] {
                      write_file("newcomer.bmp", newcomer);  // made while the old file stands
                      fs::rename("newcomer.bmp", "kolmu.bmp");
                    }}};
    win_faults::arm(plan);
    EXPECT_EQ(run(job), text_of(Outcome::write_failed));
    EXPECT_EQ(win_faults::state().events, 1);
    EXPECT_EQ(read_file("kolmu.bmp"), newcomer);
    EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
  }
}

// The job's temporary file in this folder, found by its name's form; the
// stranger is another job's.
fs::path temporary_here() {
  for (const auto& entry : fs::directory_iterator(fs::current_path())) {
    const std::string name = entry.path().filename().string();
    if (name != stranger && name.rfind(".kolmu-", 0) == 0 && name.size() > 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0)
      return entry.path();
  }
  return {};
}

// What another program gets when it opens the job's temporary file to read
// or to write it, sharing everything: refused, each time, whatever the
// reason (on Windows as it is, the delete mark refuses it too; between the
// mark's clearing and the rename, and on XP throughout, only the
// temporary's sharing does).
std::vector<std::string> opened_by_another(const char* when) {
  std::vector<std::string> opened;
  const fs::path temporary = temporary_here();
  if (temporary.empty()) return {std::string(when) + ": no temporary file"};
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}}) {
    HANDLE file = CreateFileW(temporary.wstring().c_str(), access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      opened.push_back(std::string(when) + ": opened for " +
                       (access == GENERIC_READ ? "reading" : "writing"));
    }
  }
  return opened;
}

// Another program tries the temporary file before each window is written
// and just before it takes kolmu.bmp's name: a private output is seen by
// no one until it is in place (README, output).
TEST(WindowsSeam, TemporaryIsOpenToNoOtherProgramWhileTheJobWritesIt) {
  for (const bool xp : {false, true}) {
    for (const bool with_old_output : {true, false}) {
      SCOPED_TRACE(where(with_old_output, xp));
      ScratchDir dir("private");
      lay_out(with_old_output);
      std::vector<std::string> opened;
      auto attempt = [&](const char* when) {
        return [&opened, when] {
          for (const std::string& what : opened_by_another(when)) opened.push_back(what);
        };
      };
      win_faults::Plan plan;
      plan.xp = xp;
      const Call commit = xp ? Call::move : Call::rename;
      plan.events = {{Call::write, 1, attempt("first window")},
                     {Call::write, 2, attempt("second window")},
                     {commit, 1, attempt("rename")}};
      win_faults::arm(plan);
      EXPECT_EQ(run(job), "OK: .");
      EXPECT_EQ(win_faults::state().events, 3);
      EXPECT_EQ(opened, std::vector<std::string>{});
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
      EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
    }
  }
}

// "C:first.bmp" on the job folder's own drive is the job folder's file,
// whichever case its letter or the folder's is in, even when the host
// changes the current directory after the job began (here, just after the
// folder was taken): the drive's current directory is then elsewhere.
TEST(WindowsSeam, DriveRelativeNamesKeepToTheJobFolderInEitherCase) {
  ScratchDir dir("drive");
  const std::wstring folder = dir.path().wstring();
  ASSERT_EQ(folder[1], L':') << "the scratch folder is not on a drive";
  fs::create_directory("elsewhere");
  // Another pair of the same shape: read by mistake, it gives another mix.
  write_file("elsewhere/first.bmp", second);
  write_file("elsewhere/second.bmp", first);
  const auto lower = [](wchar_t c) { return static_cast<wchar_t>(c | 0x20); };
  const auto upper = [](wchar_t c) { return static_cast<wchar_t>(c & ~0x20); };
  for (const bool lower_folder : {false, true}) {
    for (const bool lower_name : {false, true}) {
      const std::wstring current = (lower_folder ? lower(folder[0]) : upper(folder[0])) + folder.substr(1);
      const char letter = static_cast<char>(lower_name ? lower(folder[0]) : upper(folder[0]));
      const std::string text = std::string(1, letter) + ":first.bmp " + letter + ":second.bmp 30";
      SCOPED_TRACE(text + (lower_folder ? " in a folder of a lower-case drive" : ""));
      ASSERT_TRUE(SetCurrentDirectoryW(current.c_str())) << GetLastError();
      lay_out(false);
      win_faults::Plan plan;
      plan.events = {{Call::widen, 1, [&] {
                        SetCurrentDirectoryW((folder + L"\\elsewhere").c_str());
                      }}};
      win_faults::arm(plan);
      const std::string answer = run(text.c_str());
      SetCurrentDirectoryW(current.c_str());
      EXPECT_EQ(win_faults::state().events, 1);
      EXPECT_EQ(answer, "OK: .");
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
      EXPECT_EQ(others_in("elsewhere", {"first.bmp", "second.bmp"}), std::vector<std::string>{});
      fs::remove("kolmu.bmp");
    }
  }
}

// On XP the rename is MoveFileExW by name. A reader that holds kolmu.bmp
// open when it is tried is waited for as on later systems: the refused move
// is tried again once the reader lets go, within the wait bound, and the
// job ends with its own output.
TEST(WindowsSeam, RenameByNameOnXpWaitsForAReaderOfTheOutput) {
  ScratchDir dir("xp-reader");
  lay_out(true);
  HANDLE reader = INVALID_HANDLE_VALUE;
  win_faults::Plan plan;
  plan.xp = true;
  plan.events = {{Call::move, 1, [&] {
                    reader = CreateFileW(L"kolmu.bmp", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
                  }},
                 // The job has looked for the reader twice and found it.
                 {Call::probe, 3, [&] {
                    CloseHandle(reader);
                    reader = INVALID_HANDLE_VALUE;
                  }}};
  win_faults::arm(plan);
  const std::string answer = run(job);
  const bool held = win_faults::state().events == 2;
  if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
  ASSERT_TRUE(held) << "the reader was never let go: " << win_faults::state().events << " events";
  EXPECT_EQ(answer, "OK: .");
  int moves = 0;
  for (const win_faults::Entry& entry : win_faults::state().log) moves += entry.call == Call::move;
  EXPECT_EQ(moves, 2) << "one refused while the reader held kolmu.bmp, one after";
  EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
  EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
}

// Where the system has the rename by handle but the file system cannot do
// it (a network share, an old driver), the error says so in one of several
// ways; each is the fallback's cue: MoveFileExW by name, once, and the job
// ends with its own output.
TEST(WindowsSeam, RenameFallsBackToMoveFileWhereTheFileSystemCannotRenameByHandle) {
  const DWORD cannot[] = {ERROR_CALL_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION, ERROR_NOT_SUPPORTED,
                          ERROR_INVALID_PARAMETER};
  for (const DWORD error : cannot) {
    for (const bool with_old_output : {true, false}) {
      SCOPED_TRACE(std::string("error ") + std::to_string(error) + ", " + where(with_old_output, false));
      ScratchDir dir("fallback");
      lay_out(with_old_output);
      win_faults::Plan plan;
      plan.steer.push_back({Call::rename, Fault::error, 0, error});
      win_faults::arm(plan);
      EXPECT_EQ(run(job), "OK: .");
      int renames = 0, moves = 0;
      for (const win_faults::Entry& entry : win_faults::state().log) {
        renames += entry.call == Call::rename;
        moves += entry.call == Call::move;
      }
      EXPECT_EQ(renames, 1);
      EXPECT_EQ(moves, 1);
      EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
      EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
    }
  }
}

// WriteFile may move fewer bytes than asked and still say TRUE: the rest is
// written by the calls that follow, never taken as written. One that moves
// nothing, saying TRUE or FALSE, is a device that takes no more: the job
// answers the write text, never tries for ever, and keeps the old output.
struct ShortWrite {
  const char* name;
  Fault fault;
  int nth;  // 0: every write
  bool ok;
};

const ShortWrite short_writes[] = {
    {"half of the first write", Fault::partial, 1, true},
    {"half of every write", Fault::partial, 0, true},
    {"nothing, said TRUE, on the first write", Fault::zero, 1, false},
    {"nothing, said TRUE, on the second window", Fault::zero, 2, false},
    {"nothing, said TRUE, on every write", Fault::zero, 0, false},
    {"nothing, said FALSE, on the first write", Fault::error, 1, false},
};

TEST(WindowsFaultInjection, WritesThatMoveFewerBytesThanAsked) {
  for (const ShortWrite& c : short_writes) {
    for (const bool with_old_output : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + ", " + where(with_old_output, false));
      ScratchDir dir("short");
      lay_out(with_old_output);
      win_faults::Plan plan;
      plan.steer.push_back({Call::write, c.fault, c.nth});
      win_faults::arm(plan);
      EXPECT_EQ(run(job), c.ok ? "OK: ." : text_of(Outcome::write_failed));
      const win_faults::State& s = win_faults::state();
      EXPECT_FALSE(s.runaway) << win_faults::runaway_writes << " writes in a row moved nothing";
      EXPECT_TRUE(s.open_handles.empty()) << "a handle leaked";
      EXPECT_EQ(s.allocated, s.released) << "a window leaked";
      if (c.ok) {
        EXPECT_EQ(read_file("kolmu.bmp"), expected_mix(first, second, 30, 24));
      } else if (with_old_output) {
        EXPECT_EQ(read_file("kolmu.bmp"), old_output);
      } else {
        EXPECT_FALSE(fs::exists("kolmu.bmp"));
      }
      EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
    }
  }
}

// kolmu.bmp as the first input, on both ways to the write in place: a
// folder that takes no new file, met while the inputs are still being
// read, refuses it; a refused rename, met once both are read and closed,
// writes it, as the replacement would have.
TEST(WindowsFaultInjection, AnOutputThatIsAnInputIsWrittenInPlaceOnlyOnceClosed) {
  struct Case {
    const char* name;
    std::vector<win_faults::Steer> steer;
    bool ok;
  };
  const Case cases[] = {
      {"no new file", {{Call::create, Fault::denied}}, false},
      {"refused rename", {{Call::rename, Fault::denied}, {Call::probe, Fault::denied}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir("own-input");
    lay_out(false);
    write_file("kolmu.bmp", first);
    win_faults::Plan plan;
    plan.steer = c.steer;
    win_faults::arm(plan);
    const std::string answer = run("kolmu.bmp second.bmp 30");
    EXPECT_EQ(answer, c.ok ? "OK: ." : text_of(Outcome::write_failed, "kolmu.bmp", "second.bmp"));
    EXPECT_EQ(read_file("kolmu.bmp"), c.ok ? expected_mix(first, second, 30, 24) : first);
    EXPECT_TRUE(win_faults::state().open_handles.empty()) << "a handle leaked";
    EXPECT_EQ(leftovers(dir, job_files), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kolmu_impl::test
