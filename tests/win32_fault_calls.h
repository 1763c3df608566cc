#pragma once

// Test-only definitions of platform/win32/win32_calls.h that pass every call
// through to the system, record it, and fail the ones a test asks for.
// Linked only into kolmu_windows_fault_tests; single-threaded use only.

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace kolmu_impl::test::win_faults {

// What the file layer asked for. SetFileInformationByHandle is logged by
// what it sets (dispose: the delete mark set, keep: cleared); an open for
// DELETE alone is a probe; name is the look-up of an open file's path,
// attributes its attributes alone, id its index alone; the
// clock and the pauses between retries are not logged.
enum class Call {
  folder, full_path, widen, open, create, type, info, size, read, write, dispose, reserve,
  rename, end, pointer, set_end, close, remove, move, allocate, keep, probe, name, attributes, id
};

// The file a call was made on, by its name or its handle's.
enum class Target { none, first, second, output, temporary };

// What a handle was opened for: kolmu.bmp for writing (the in-place last
// resort) is the one whose close is the last word.
struct Entry {
  Call call;
  Target target = Target::none;
  bool writes = false;
  bool operator==(const Entry& other) const { return call == other.call; }
};

const char* name_of(Call call);

enum class Fault {
  error,        // the call fails outright, with an error no fallback takes
  partial,      // read or write moves only half of what was asked
  zero,         // read or write says TRUE and moves no byte at all
  denied,       // ERROR_ACCESS_DENIED: the folder or file says no
  collide,      // a create finds the name taken (ERROR_FILE_EXISTS)
  busy,         // ERROR_SHARING_VIOLATION: another handle is in the way
  absent,       // ERROR_CALL_NOT_IMPLEMENTED, as on XP
  unsupported,  // ERROR_INVALID_PARAMETER: the file system cannot do it
};

const char* name_of(Fault fault);

// A fault every call of one kind meets, to steer a job down one path: a
// folder that takes no new files, or refuses the replacement; or only the
// `nth` call of that kind (counted from 1), where nth is not 0. A failing
// call's error is its fault's, or `error` where that is not 0.
struct Steer {
  Call call;
  Fault fault;
  int nth = 0;
  unsigned long error = 0;
};

// Another program's action (a file made, opened, removed; the current
// directory changed) taken just before the `nth` call of kind `call`
// (counted from 1 since arm) is made: between that call and the one before.
struct Event {
  Call call;
  int nth = 1;
  std::function<void()> act;
};

struct Plan {
  int at = -1;                  // index of the first call to fail; -1: none
  Fault fault = Fault::error;
  bool later = false;           // every call after `at` fails too, outright,
  bool spare_remove = true;     // ... but the clean-up by name is let through
  bool xp = false;              // SetFileInformationByHandle is not there
  std::vector<Steer> steer;
  std::vector<Event> events;
};

// Writes in a row that moved nothing: past this many the seam fails the
// write itself and says so (State::runaway), so that a layer that would
// loop for ever on them fails its test instead of hanging it.
inline constexpr int runaway_writes = 1000;

// Starts a new record with `plan`: the log and counters are emptied.
void arm(const Plan& plan);

struct State {
  std::vector<Entry> log;        // every logged call since arm, in order
  int allocated = 0, released = 0;
  std::set<void*> open_handles;  // opened and not yet closed
  int foreign_closes = 0;        // closes of handles the layer never got
  int injected = 0;              // calls that were made to fail
  std::map<Call, int> seen;      // calls of each kind, logged or not
  int events = 0;                // events taken
  int empty_writes = 0;          // writes in a row that moved nothing
  bool runaway = false;          // runaway_writes of them were met
};

const State& state();

}  // namespace kolmu_impl::test::win_faults
