// Replaces platform/posix_calls.cpp in kolmu_fault_tests: every definition
// that file holds is here, so the linker never pulls the real one in.

#include "fault_calls.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "platform/posix_calls.h"

namespace kolmu_impl::test::faults {
namespace {

Plan current;
State record;
std::size_t draws_taken = 0;
std::map<int, std::string> names;  // descriptor -> name opened, for shrink

// Logs `call` and says whether it is to fail, and how.
bool should_fail(Call call, Fault& fault) {
  const int index = static_cast<int>(record.log.size());
  record.log.push_back(call);
  if (current.at < 0 || index < current.at) return false;
  if (index == current.at) {
    fault = current.fault;
  } else if (current.later && !(call == Call::unlink && current.spare_unlink)) {
    fault = current.later_fault;
  } else {
    return false;
  }
  ++record.injected;
  return true;
}

}  // namespace

const char* name_of(Call call) {
  constexpr const char* names_[] = {"folder",   "open",     "create", "fstat", "lstat",   "access",
                                    "allocate", "read",     "write",  "reserve", "truncate",
                                    "chmod",    "chown",    "close",  "rename", "unlink", "random"};
  return names_[static_cast<int>(call)];
}

const char* name_of(Fault fault) {
  constexpr const char* names_[] = {"error",  "partial",     "zero", "interrupt", "collide",
                                    "denied", "unsupported", "shrink", "huge",    "not_regular"};
  return names_[static_cast<int>(fault)];
}

void arm(const Plan& plan) {
  current = plan;
  record = State{};
  draws_taken = 0;
  names.clear();
}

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
  errno = fault == Fault::interrupt ? EINTR
          : fault == Fault::denied  ? EPERM
          : fault == Fault::unsupported ? EOPNOTSUPP
                                    : otherwise;
  return -1;
}

}  // namespace

int openat(int folder, const char* name, int flags, mode_t mode) noexcept {
  const bool create = (flags & O_CREAT) != 0;
  if (create) record.create_flags.push_back(flags);
  Fault fault{};
  if (should_fail(create ? Call::create : (flags & O_PATH) != 0 ? Call::folder : Call::open, fault)) {
    if (fault == Fault::collide) {
      errno = EEXIST;
    } else if (fault == Fault::denied) {
      errno = create ? EACCES : EPERM;
    } else {
      errno = create ? ENOSPC : EACCES;
    }
    return -1;
  }
  const int fd = ::openat(folder, name, flags, mode);
  if (fd >= 0) {
    record.open_descriptors.insert(fd);
    test::faults::names[fd] = name;
  }
  return fd;
}

int fstat(int fd, struct stat* info) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::fstat, fault);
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
      info->st_size = off_t{1} << 31;
    } else if (fault == Fault::not_regular) {
      info->st_mode = (info->st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFIFO;
    }
  }
  return result;
}

int fstatat(int folder, const char* name, struct stat* info, int flags) noexcept {
  Fault fault{};
  if (should_fail(Call::lstat, fault)) return refuse(fault, EIO);
  return ::fstatat(folder, name, info, flags);
}

int faccessat(int folder, const char* name, int mode, int flags) noexcept {
  Fault fault{};
  if (should_fail(Call::access, fault)) return refuse(fault, EACCES);
  return ::faccessat(folder, name, mode, flags);
}

ssize_t pread(int fd, void* bytes, std::size_t length, off_t offset) noexcept {
  Fault fault{};
  if (should_fail(Call::read, fault)) {
    switch (fault) {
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
  if (should_fail(Call::write, fault)) {
    switch (fault) {
      case Fault::partial: return ::write(fd, bytes, length > 1 ? length / 2 : length);
      case Fault::zero: return 0;
      case Fault::interrupt: errno = EINTR; return -1;
      default: errno = ENOSPC; return -1;
    }
  }
  return ::write(fd, bytes, length);
}

int fallocate(int fd, int mode, off_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::reserve, fault)) return refuse(fault, ENOSPC);
  return ::fallocate(fd, mode, 0, length);
}

int ftruncate(int fd, off_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::truncate, fault)) return refuse(fault, EIO);
  return ::ftruncate(fd, length);
}

int fchmod(int fd, mode_t mode) noexcept {
  Fault fault{};
  if (should_fail(Call::chmod, fault)) return refuse(fault, EIO);
  return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  Fault fault{};
  if (should_fail(Call::chown, fault)) return refuse(fault, EIO);
  return ::fchown(fd, owner, group);
}

int close(int fd) noexcept {
  Fault fault{};
  const bool fail = should_fail(Call::close, fault);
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
  if (should_fail(Call::rename, fault)) return refuse(fault, EXDEV);
  return ::renameat(folder, from, folder, to);
}

int unlinkat(int folder, const char* name) noexcept {
  Fault fault{};
  if (should_fail(Call::unlink, fault)) return refuse(fault, EACCES);
  return ::unlinkat(folder, name, 0);
}

bool random(void* bytes, std::size_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::random, fault)) return false;
  auto& draws = test::faults::current.draws;
  if (test::faults::draws_taken < draws.size() && length == sizeof draws[0]) {
    std::memcpy(bytes, &draws[test::faults::draws_taken++], length);
    return true;
  }
  return ::getrandom(bytes, length, GRND_NONBLOCK) == static_cast<ssize_t>(length);
}

unsigned char* allocate(std::size_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::allocate, fault)) return nullptr;
  unsigned char* bytes = new (std::nothrow) unsigned char[length];
  if (bytes != nullptr) ++record.allocated;
  return bytes;
}

void release(unsigned char* bytes) noexcept {
  if (bytes != nullptr) ++record.released;
  delete[] bytes;
}

}  // namespace kolmu_impl::platform::sys
