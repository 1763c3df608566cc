#pragma once

// Test-only definitions of platform/linux/linux_calls.h that pass every call
// through to the system, record it, and fail the ones a test asks for.
// Linked only into kolmu_fault_tests; single-threaded use only.

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kolmu_impl::test::faults {

// What the file layer asked for. An open with O_CREAT or O_TMPFILE is a
// create, one with O_PATH or O_DIRECTORY the folder's. lstat is any stat by
// name, with or without following a link.
enum class Call {
  folder, open, create, fstat, lstat, access, allocate, read, write, reserve,
  truncate, chmod, chown, close, rename, unlink, mix,
  link, get_acl, set_acl, lock, flags, limit,
  dup, rename2, remove_acl, unlock, inode_flags, room, ids, groups, clock, pause
};

const char* name_of(Call call);

enum class Fault {
  error,       // the call fails outright (-1 and an errno, or no memory)
  partial,     // read or write moves only half of what was asked, then succeeds
  zero,        // read or write returns 0: end of file, or a write that stalls
  interrupt,   // the call fails with EINTR and does nothing
  collide,     // a create finds the name taken (EEXIST)
  denied,      // the call is refused by permissions (EACCES for a create, EPERM otherwise)
  unsupported, // a reservation the file system cannot make (EOPNOTSUPP)
  shrink,      // the file is really cut: to half its length once fstat has
               // measured it, or half-way into a read, which then gets the rest
  huge,        // fstat reports 2 GiB
  not_regular, // fstat reports a FIFO
  forbidden,   // EPERM, for calls whose `denied` is EACCES (a create)
  read_only,   // EROFS
  busy,        // EBUSY: a rename over a mount point
  append_only, // the folder's attributes report STATX_ATTR_APPEND (the call succeeds)
  limited,     // getrlimit reports a file-size limit of one byte
  linked,      // fstat reports a second link to the file
  absent,      // ENOSYS: a kernel without the call, or a sandbox that answers so
  held,        // EWOULDBLOCK for an open or rename (a lease being broken),
               // EAGAIN for a lock (another holder)
  full,        // statvfs reports no room at all
  late,        // the clock jumps an hour on
  no_links,    // EPERM for a link (a file system without hard links), EINVAL
               // for a rename that cannot keep from replacing
  keeps_entries, // the inode flags report FS_APPEND_FL (the call succeeds)
  not_the_file,  // a stat by path reports another file than the one held
  old_kernel     // what a kernel before 6.10 answers a link from a descriptor
                 // (AT_EMPTY_PATH), ENOENT, and one before 5.8 an access
                 // check of one, EINVAL as glibc gives it; the same calls by
                 // path are let through
};

const char* name_of(Fault fault);

struct Plan {
  int at = -1;                // index of the first call to fail; -1: none
  Fault fault = Fault::error;
  bool later = false;         // every call after `at` fails too,
  Fault later_fault = Fault::error;  // ... in this way
  bool spare_unlink = true;   // ... but the clean-up unlink is let through
  // What the random source gives, draw by draw; the system's own once these
  // run out.
  std::vector<unsigned long long> draws;
  // Further calls that meet a fault of their own, whatever `at` is, found
  // by their kind: what steers a job onto a path (a folder that refuses)
  // before `at` is tried on it.
  struct Steer {
    Call call;
    int nth = 0;  // 0: the first call of this kind
    Fault fault = Fault::error;
  };
  std::vector<Steer> also;
  // Run just before call `act_at` is made: another process's doing, such as
  // a file swapped at a name between two calls.
  int act_at = -1;
  void (*action)() = nullptr;
  // Every call of this kind (on this name, with these access flags, where
  // given) meets `fault`: a lease or lock that is never let go, a call the
  // kernel never has.
  struct Always {
    Call call;
    Fault fault = Fault::error;
    std::string name;
    int access = -1;  // O_RDONLY, O_WRONLY or O_RDWR; -1: any
  };
  std::vector<Always> always;
};

// Starts a new record with `plan`: the log and counters are emptied.
void arm(const Plan& plan);

struct State {
  std::vector<Call> log;           // every call since arm, in order
  int allocated = 0, released = 0;
  std::set<int> open_descriptors;  // opened and not yet closed
  int foreign_closes = 0;          // closes of descriptors the layer never got
  int injected = 0;                // calls that were made to fail
  std::vector<int> create_flags;   // the flags of every create asked for
  // Beside each entry of `log`: the name it was given (or the name its
  // descriptor was opened by, or a stat's path) and its flags or mode (for
  // an fstat or a close, the flags its descriptor was opened with).
  std::vector<std::string> names;
  std::vector<int> flags;
  std::vector<bool> failed;  // ... and whether it was made to fail
};

const State& state();

}  // namespace kolmu_impl::test::faults
