#pragma once

// Test-only definitions of platform/posix_calls.h that pass every call
// through to the system, record it, and fail the ones a test asks for.
// Linked only into kolmu_fault_tests; single-threaded use only.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kolmu_impl::test::faults {

// What the file layer asked for. An open with O_CREAT is a create.
enum class Call { open, create, fstat, allocate, read, write, close, rename, unlink };

const char* name_of(Call call);

enum class Fault {
  error,      // the call fails outright (-1 and an errno, or no memory)
  partial,    // read or write moves only half of what was asked, then succeeds
  zero,       // read or write returns 0: end of file, or a write that stalls
  interrupt,  // the call fails with EINTR and does nothing
  collide,    // a create finds the name taken (EEXIST)
  shrink,     // fstat succeeds, then the file is cut to half its length
  huge,       // fstat reports 2 GiB
  not_regular // fstat reports a FIFO
};

const char* name_of(Fault fault);

struct Plan {
  int at = -1;                // index of the first call to fail; -1: none
  Fault fault = Fault::error;
  bool later = false;         // every call after `at` fails too,
  Fault later_fault = Fault::error;  // ... in this way
  bool spare_unlink = true;   // ... but the clean-up unlink is let through
};

// Starts a new record with `plan`: the log and counters are emptied.
void arm(const Plan& plan);

struct State {
  std::vector<Call> log;           // every call since arm, in order
  int allocated = 0, released = 0;
  std::set<int> open_descriptors;  // opened and not yet closed
  int foreign_closes = 0;          // closes of descriptors the layer never got
  int injected = 0;                // calls that were made to fail
};

const State& state();

}  // namespace kolmu_impl::test::faults
