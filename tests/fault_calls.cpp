// Replaces platform/linux/linux_calls.cpp in kolmu_fault_tests: every definition
// that file holds is here, so the linker never pulls the real one in.

#include "fault_calls.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "platform/linux/linux_calls.h"
#include "platform/linux/native.h"

namespace kolmu_impl::test::faults {
namespace {

// The wrappers in platform::sys, release apart, go through should_fail, which logs the call and
// looks in the plan for a fault. They then fail with a chosen errno, alter a real result, or make
// the plain system call. arm installs a plan and empties the record, so it comes before the job
// under test, and state shows afterwards what was called and injected. All of this is global and
// unlocked, so only one thread at a time may use it.
Plan current;
State record;
std::size_t draws_taken = 0;
// Not reset by arm, so the generated draws go on differing from one plan to the next within a
// process.
unsigned long long own_draws = 0;
// Entries stay after a close and are overwritten when the kernel hands the number out again. The
// name is kept as it was passed to openat, so truncating by it resolves against the working
// directory.
std::map<int, std::string> names;  // descriptor -> name opened, for shrink
std::map<int, int> open_flags;     // descriptor -> the flags it was opened with

int flags_of_fd(int fd) {
  const auto found = open_flags.find(fd);
  return found == open_flags.end() ? 0 : found->second;
}

std::string name_of_fd(int fd) {
  const auto found = names.find(fd);
  return found == names.end() ? std::string() : found->second;
}

// Logs `call` and says whether it is to fail, and how.
bool should_fail(Call call, Fault& fault, const std::string& name = {}, int flags = 0) {
  // The position in the whole log, counted from 0 over every kind of call, is what act_at and at
  // refer to.
  const int index = static_cast<int>(record.log.size());
  record.log.push_back(call);
  record.names.push_back(name);
  record.flags.push_back(flags);
  record.failed.push_back(false);
  // Runs after the call is logged but before its fault is chosen and before the real call. The
  // action must not come back through these wrappers: nested entries would make failed.back() mark
  // the wrong call.
  if (index == current.act_at && current.action != nullptr) current.action();
  // Counts calls of this kind only, from 0, the current one included in the log already. With
  // open, fstat, open logged, the second open has index 2 but nth 1.
  const int nth = static_cast<int>(std::count(record.log.begin(), record.log.end(), call)) - 1;
  // The first match wins: standing rules, then single steered calls, then the position. A rule
  // with an empty name fits any name, and a negative access fits any flags.
  for (const Plan::Always& always : current.always) {
    if (always.call != call || (!always.name.empty() && always.name != name) ||
        (always.access >= 0 && (flags & O_ACCMODE) != always.access))
      continue;
    fault = always.fault;
    ++record.injected;
    record.failed.back() = true;
    return true;
  }
  for (const Plan::Steer& steer : current.also) {
    if (steer.call != call || steer.nth != nth) continue;
    fault = steer.fault;
    ++record.injected;
    record.failed.back() = true;
    return true;
  }
  // A negative position turns this last rule off, so a plan can work through always and also
  // alone.
  if (current.at < 0 || index < current.at) return false;
  if (index == current.at) {
    // With at 4 and later set, call 4 gets fault and calls 5 onward get later_fault. With
    // spare_unlink, unlinks after call 4 still work, so files can be removed while the rest fails.
    fault = current.fault;
  } else if (current.later && !(call == Call::unlink && current.spare_unlink)) {
    fault = current.later_fault;
  } else {
    return false;
  }
  ++record.injected;
  record.failed.back() = true;
  return true;
}

}  // namespace

const char* name_of(Call call) {
  constexpr const char* names_[] = {
      "folder", "open",  "create", "fstat",   "lstat",   "access",  "allocate", "read",
      "write",  "reserve", "truncate", "chmod", "chown", "close",   "rename",   "unlink",
      "mix",    "link",  "get_acl", "set_acl", "lock",   "flags",   "limit",
      "dup",    "rename2", "remove_acl", "unlock", "inode_flags", "room", "ids", "groups",
      "clock",  "pause"};
  // Stops the build when the table and the enum differ in length, provided pause stays the last
  // enumerator. It does not check the order, so a new name must go at the same place as its
  // enumerator.
  static_assert(sizeof names_ / sizeof names_[0] == static_cast<int>(Call::pause) + 1);
  return names_[static_cast<int>(call)];
}

const char* name_of(Fault fault) {
  constexpr const char* names_[] = {"error",     "partial",   "zero",        "interrupt",
                                    "collide",   "denied",    "unsupported", "shrink",
                                    "huge",      "not_regular", "forbidden", "read_only",
                                    "busy",      "append_only", "limited",   "linked",
                                    "absent",    "held",      "full",        "late",
                                    "no_links",  "keeps_entries", "not_the_file", "old_kernel"};
  static_assert(sizeof names_ / sizeof names_[0] == static_cast<int>(Fault::old_kernel) + 1);
  return names_[static_cast<int>(fault)];
}

// Replacing the record also forgets which descriptors are open. One opened before arm and closed
// after it is counted as a foreign close.
void arm(const Plan& plan) {
  platform::forget_kernel();
  current = plan;
  record = State{};
  draws_taken = 0;
  names.clear();
  open_flags.clear();
}

// A reference to the live record, not a copy: later calls add to it and the next arm empties it.
const State& state() { return record; }

}  // namespace kolmu_impl::test::faults

namespace kolmu_impl::platform::sys {

using test::faults::Call;
using test::faults::Fault;
using test::faults::record;
using test::faults::should_fail;

namespace {

// A failed call: -1 with the errno its kind of fault stands for.
int refuse(Fault fault, int otherwise) {
  // Faults with a fixed meaning give the same errno in each wrapper that comes here. The rest,
  // such as error, give the caller's otherwise: a plain error on renameat is EXDEV, on unlinkat
  // EACCES.
  switch (fault) {
    case Fault::interrupt: errno = EINTR; break;
    case Fault::denied: errno = EPERM; break;
    case Fault::unsupported: errno = EOPNOTSUPP; break;
    case Fault::collide: errno = EEXIST; break;
    case Fault::forbidden: errno = EPERM; break;
    case Fault::read_only: errno = EROFS; break;
    case Fault::busy: errno = EBUSY; break;
    case Fault::absent: errno = ENOSYS; break;
    case Fault::held: errno = EWOULDBLOCK; break;
    case Fault::no_links: errno = EPERM; break;
    default: errno = otherwise;
  }
  return -1;
}

}  // namespace

int openat(int folder, const char* name, int flags, mode_t mode) noexcept {
  // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; testing for any shared
  // bit would take a plain folder open for a creation. For the same reason create is decided
  // before folder below.
  const bool create = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  // Noted before the fault is chosen, so refused attempts to create are listed too.
  if (create) record.create_flags.push_back(flags);
  const Call call = create ? Call::create
                    : (flags & (O_PATH | O_DIRECTORY)) != 0 ? Call::folder
                                                            : Call::open;
  Fault fault{};
  if (should_fail(call, fault, name, flags)) {
    if (fault == Fault::denied) {
      // Handled here because refuse would give EPERM for both, while a denied creation is to show
      // EACCES.
      errno = create ? EACCES : EPERM;
      return -1;
    }
    return refuse(fault, create ? ENOSPC : EACCES);
  }
  const int fd = ::openat(folder, name, flags, mode);
  if (fd >= 0) {
    // Only successful opens are entered; close takes them out again, so what remains in the set is
    // still open.
    record.open_descriptors.insert(fd);
    test::faults::names[fd] = name;
    test::faults::open_flags[fd] = flags;
  }
  return fd;
}

int fstat(int fd, struct stat* info) noexcept {
  Fault fault{};
  const bool fail =
      should_fail(Call::fstat, fault, test::faults::name_of_fd(fd), test::faults::flags_of_fd(fd));
  // Only a plain error skips the real call. The other faults need its result first, and change the
  // answer or the file afterwards.
  if (fail && fault == Fault::error) {
    errno = EIO;
    return -1;
  }
  const int result = ::fstat(fd, info);
  if (fail && result == 0) {
    if (fault == Fault::shrink) {
      // A real shrink after the length was measured, by another writer.
      if (::truncate(test::faults::names[fd].c_str(), info->st_size / 2) != 0) return -1;
    } else if (fault == Fault::huge) {
      // 2147483648 bytes, one more than a signed 32-bit integer holds; the file itself is
      // untouched.
      info->st_size = off_t{1} << 31;
    } else if (fault == Fault::not_regular) {
      // Swaps the file type bits only, so the permission bits stay those of the real file.
      info->st_mode = (info->st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFIFO;
    } else if (fault == Fault::linked) {
      info->st_nlink = 2;
    }
  }
  return result;
}

int fstatat(int folder, const char* name, struct stat* info, int flags) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::lstat, fault, name, flags);
  if (fail && fault != Fault::not_the_file) return refuse(fault, EIO);
  const int result = ::fstatat(folder, name, info, flags);
  // XOR with a nonzero mask gives an inode number that surely differs from the real one, while the
  // device and the rest stay true.
  if (fail && result == 0) info->st_ino ^= 0x5a5a;
  return result;
}

int faccessat(int folder, const char* name, int mode, int flags) noexcept {
  Fault fault{};
  // Of a descriptor: recorded under the name it was opened by.
  const bool of_fd = (flags & AT_EMPTY_PATH) != 0 && name[0] == '\0';
  if (should_fail(Call::access, fault, of_fd ? test::faults::name_of_fd(folder) : name, flags)) {
    // old_kernel refuses only the check on a descriptor, with EINVAL. A check by name goes on to
    // the real call, though the log marks it as failed.
    if (fault != Fault::old_kernel) return refuse(fault, EACCES);
    if (of_fd) return refuse(fault, EINVAL);
  }
  return ::faccessat(folder, name, mode, flags);
}

ssize_t pread(int fd, void* bytes, std::size_t length, off_t offset) noexcept {
  Fault fault{};
  if (should_fail(Call::read, fault, test::faults::name_of_fd(fd))) {
    switch (fault) {
      // Half the length, but a one-byte request is passed whole: half of 1 is 0, which would read
      // as the end of the file. A caller that loops therefore still gets to the end.
      case Fault::partial: return ::pread(fd, bytes, length > 1 ? length / 2 : length, offset);
      case Fault::zero: return 0;
      case Fault::interrupt: errno = EINTR; return -1;
      case Fault::shrink:
        // Another writer cuts the file half-way into this read: the read
        // gets what is left, the next one the end of the file.
        if (::truncate(test::faults::names[fd].c_str(),
                       offset + static_cast<off_t>(length / 2)) != 0) return -1;
        return ::pread(fd, bytes, length, offset);
      default: errno = EIO; return -1;
    }
  }
  return ::pread(fd, bytes, length, offset);
}

ssize_t write(int fd, const void* bytes, std::size_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::write, fault, test::faults::name_of_fd(fd))) {
    switch (fault) {
      // The bytes of the shortened write really reach the file, so the caller must go on from the
      // returned count, not start again.
      case Fault::partial: return ::write(fd, bytes, length > 1 ? length / 2 : length);
      case Fault::zero: return 0;
      case Fault::interrupt: errno = EINTR; return -1;
      default: errno = ENOSPC; return -1;
    }
  }
  return ::write(fd, bytes, length);
}

ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) noexcept {
  Fault fault{};
  // The offset is logged in the flags place. An always rule for writes should leave access
  // negative, or it would compare the offset's low two bits with an access mode.
  if (should_fail(Call::write, fault, test::faults::name_of_fd(fd), static_cast<int>(offset))) {
    switch (fault) {
      case Fault::partial: return ::pwrite(fd, bytes, length > 1 ? length / 2 : length, offset);
      case Fault::zero: return 0;
      case Fault::interrupt: errno = EINTR; return -1;
      default: errno = ENOSPC; return -1;
    }
  }
  return ::pwrite(fd, bytes, length, offset);
}

int fallocate(int fd, int mode, off_t length) noexcept {
  Fault fault{};
  // The plain fault is a full disk. unsupported gives EOPNOTSUPP and absent ENOSYS, which let a
  // test play a file system or kernel without reservation.
  if (should_fail(Call::reserve, fault, test::faults::name_of_fd(fd), mode))
    return refuse(fault, ENOSPC);
  return ::fallocate(fd, mode, 0, length);
}

int ftruncate(int fd, off_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::truncate, fault, test::faults::name_of_fd(fd), static_cast<int>(length)))
    return refuse(fault, EIO);
  return ::ftruncate(fd, length);
}

int fchmod(int fd, mode_t mode) noexcept {
  Fault fault{};
  if (should_fail(Call::chmod, fault, test::faults::name_of_fd(fd), static_cast<int>(mode)))
    return refuse(fault, EIO);
  return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  Fault fault{};
  if (should_fail(Call::chown, fault, test::faults::name_of_fd(fd))) return refuse(fault, EIO);
  return ::fchown(fd, owner, group);
}

int dup(int fd) noexcept {
  Fault fault{};
  if (should_fail(Call::dup, fault, test::faults::name_of_fd(fd))) return refuse(fault, EMFILE);
  // Takes the lowest free number and sets close-on-exec in one step, which plain dup would not do.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    record.open_descriptors.insert(copy);
    // The copy takes over name and flags, so a fault aimed at a name also meets calls made through
    // the copy. It counts as a descriptor of its own and needs its own close.
    test::faults::names[copy] = test::faults::name_of_fd(fd);
    test::faults::open_flags[copy] = test::faults::flags_of_fd(fd);
  }
  return copy;
}

int close(int fd) noexcept {
  Fault fault{};
  const bool fail =
      should_fail(Call::close, fault, test::faults::name_of_fd(fd), test::faults::flags_of_fd(fd));
  // Counts a second close of the same number as well as the close of a descriptor not opened
  // through these wrappers.
  if (record.open_descriptors.erase(fd) == 0) ++record.foreign_closes;
  // A failed close on Linux has still released the descriptor (as after EIO
  // from a delayed write error), so the descriptor is closed either way.
  const int result = ::close(fd);
  if (fail) {
    errno = EIO;
    return -1;
  }
  return result;
}

int renameat(int folder, const char* from, const char* to) noexcept {
  Fault fault{};
  // Logged under the target name, so a rule that names the final file catches the rename onto it.
  if (should_fail(Call::rename, fault, to)) return refuse(fault, EXDEV);
  return ::renameat(folder, from, folder, to);
}

int rename_noreplace(int folder, const char* from, const char* to) noexcept {
  Fault fault{};
  if (should_fail(Call::rename2, fault, to)) {
    // EINVAL is what renameat2 answers where the file system does not support the flag; refuse
    // would give EPERM, the answer for linkat under the same fault.
    if (fault == Fault::no_links) {
      errno = EINVAL;
      return -1;
    }
    return refuse(fault, EIO);
  }
  return ::renameat2(folder, from, folder, to, RENAME_NOREPLACE);
}

int unlinkat(int folder, const char* name) noexcept {
  Fault fault{};
  if (should_fail(Call::unlink, fault, name)) return refuse(fault, EACCES);
  return ::unlinkat(folder, name, 0);
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
  Fault fault{};
  if (should_fail(Call::link, fault, to, flags)) {
    if (fault != Fault::old_kernel) return refuse(fault, EIO);
    // Only a link made straight from a descriptor gets ENOENT. Without AT_EMPTY_PATH the real
    // linkat runs, so another way of linking can still succeed.
    if ((flags & AT_EMPTY_PATH) != 0) return refuse(fault, ENOENT);
  }
  return ::linkat(from_folder, from, to_folder, to, flags);
}

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) noexcept {
  Fault fault{};
  // Shares get_acl with fgetxattr, so nth counts the look-ups by path and by descriptor together.
  if (should_fail(Call::get_acl, fault, path)) return refuse(fault, EIO);
  return ::getxattr(path, name, value, size);
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept {
  Fault fault{};
  if (should_fail(Call::get_acl, fault, test::faults::name_of_fd(fd))) return refuse(fault, EIO);
  return ::fgetxattr(fd, name, value, size);
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept {
  Fault fault{};
  if (should_fail(Call::set_acl, fault, test::faults::name_of_fd(fd))) return refuse(fault, EIO);
  return ::fsetxattr(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) noexcept {
  Fault fault{};
  if (should_fail(Call::remove_acl, fault, test::faults::name_of_fd(fd)))
    return refuse(fault, EIO);
  return ::fremovexattr(fd, name);
}

namespace {

int set_lock(int fd, short type) {
  // Zeroed start and length cover the file to its end, however far it grows, and l_pid must be 0
  // for this kind of lock. The lock belongs to the open file description, so a dup shares it.
  // F_OFD_SETLK does not wait: a conflict fails at once.
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole);
}

}  // namespace

int lock(int fd) noexcept {
  Fault fault{};
  if (should_fail(Call::lock, fault, test::faults::name_of_fd(fd))) {
    if (fault == Fault::held) {
      errno = EAGAIN;
      return -1;
    }
    return refuse(fault, EIO);
  }
  return set_lock(fd, F_WRLCK);
}

int unlock(int fd) noexcept {
  Fault fault{};
  if (should_fail(Call::unlock, fault, test::faults::name_of_fd(fd))) return refuse(fault, EIO);
  return set_lock(fd, F_UNLCK);
}

int attributes(int fd, std::uint64_t* attributes, std::uint64_t* known) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::flags, fault, test::faults::name_of_fd(fd));
  // append_only is the one fault that still asks the kernel, and then adds the flag to the true
  // answer.
  if (fail && fault != Fault::append_only) return refuse(fault, ENOSYS);
  struct statx info {};
  const int result = ::statx(fd, "", AT_EMPTY_PATH, 0, &info);
  *attributes = info.stx_attributes & info.stx_attributes_mask;
  *known = info.stx_attributes_mask;
  // The bit goes into both words, since an attribute counts only where the mask says the file
  // system reports it.
  if (fail && result == 0) {
    *attributes |= STATX_ATTR_APPEND;
    *known |= STATX_ATTR_APPEND;
  }
  return result;
}

int inode_flags(int fd, unsigned* flags) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::inode_flags, fault, test::faults::name_of_fd(fd));
  if (fail && fault != Fault::keeps_entries) return refuse(fault, ENOTTY);
  int bits = 0;
  const int result = ::ioctl(fd, FS_IOC_GETFLAGS, &bits);
  *flags = static_cast<unsigned>(bits);
  if (fail && result == 0) *flags |= FS_APPEND_FL;
  return result;
}

int fstatfs(int fd, struct statfs* info) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::room, fault, test::faults::name_of_fd(fd));
  if (fail && fault != Fault::full) return refuse(fault, EIO);
  const int result = ::fstatfs(fd, info);
  // Zeroes only the blocks open to unprivileged users; the other figures stay real.
  if (fail && result == 0) info->f_bavail = 0;
  return result;
}

int getrlimit(int resource, struct rlimit* limit) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::limit, fault);
  if (fail && fault != Fault::limited) return refuse(fault, EINVAL);
  const int result = ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
  // Lowers the soft limit in the answer only. The process's real limit does not change, so the
  // kernel enforces nothing new.
  if (fail && result == 0) limit->rlim_cur = 1;
  return result;
}

uid_t geteuid() noexcept {
  Fault fault{};
  // The answer is dropped, but the call still takes a place in the log and so shifts the positions
  // that at and act_at count.
  should_fail(Call::ids, fault);  // cannot fail
  return ::geteuid();
}

gid_t getegid() noexcept {
  Fault fault{};
  should_fail(Call::ids, fault);
  return ::getegid();
}

int getgroups(int count, gid_t* groups) noexcept {
  Fault fault{};
  if (should_fail(Call::groups, fault)) return refuse(fault, EINVAL);
  return ::getgroups(count, groups);
}

std::uint64_t clock_ms() noexcept {
  Fault fault{};
  // should_fail stands first so that the call is logged in any case; faults other than late leave
  // the reading true.
  const bool late = should_fail(Call::clock, fault) && fault == Fault::late;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 500000000 ns give 2500. A late reading is 3600000 ms, one hour, ahead, which lets a
  // deadline pass without waiting.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u + (late ? 3600000u : 0u);
}

void pause() noexcept {
  Fault fault{};
  should_fail(Call::pause, fault);  // a pause that fails has simply not paused
  timespec one{0, 1000000};
  ::nanosleep(&one, nullptr);
}

std::uint64_t clock_mix() noexcept {
  Fault fault{};
  should_fail(Call::mix, fault);  // cannot fail
  auto& draws = test::faults::current.draws;
  // The plan's draws are used up in order, repeats included, before any generated ones.
  if (test::faults::draws_taken < draws.size()) return draws[test::faults::draws_taken++];
  // Distinct draws, different from any test's fixed ones.
  return 0x5eed000000000000ull ^ static_cast<unsigned long long>(::getpid()) << 20 ^
         ++test::faults::own_draws;
}

unsigned char* allocate(std::size_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::allocate, fault)) return nullptr;
  unsigned char* bytes = new (std::nothrow) unsigned char[length];
  // Counts successful allocations only, and release skips null, so the two counters match when
  // each block has been given back.
  if (bytes != nullptr) ++record.allocated;
  return bytes;
}

void release(unsigned char* bytes) noexcept {
  if (bytes != nullptr) ++record.released;
  delete[] bytes;
}

}  // namespace kolmu_impl::platform::sys
