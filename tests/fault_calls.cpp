// Replaces platform/posix_calls.cpp in kolmu_fault_tests: every definition
// that file holds is here, so the linker never pulls the real one in.

#include "fault_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <new>

#include "platform/posix_calls.h"

namespace kolmu_impl::test::faults {
namespace {

Plan current;
State record;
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
  constexpr const char* names_[] = {"open", "create", "fstat", "allocate", "read",
                                    "write", "close", "rename", "unlink"};
  return names_[static_cast<int>(call)];
}

const char* name_of(Fault fault) {
  constexpr const char* names_[] = {"error", "partial", "zero", "interrupt",
                                    "collide", "shrink", "huge", "not_regular"};
  return names_[static_cast<int>(fault)];
}

void arm(const Plan& plan) {
  current = plan;
  record = State{};
  names.clear();
}

const State& state() { return record; }

}  // namespace kolmu_impl::test::faults

namespace kolmu_impl::platform::sys {

using test::faults::Call;
using test::faults::Fault;
using test::faults::record;
using test::faults::should_fail;

int open(const char* name, int flags, mode_t mode) noexcept {
  const bool create = (flags & O_CREAT) != 0;
  Fault fault{};
  if (should_fail(create ? Call::create : Call::open, fault)) {
    errno = fault == Fault::collide ? EEXIST : create ? ENOSPC : EACCES;
    return -1;
  }
  const int fd = ::open(name, flags, mode);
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
      // A real shrink between the length and the read, by another writer.
      if (::truncate(test::faults::names[fd].c_str(), info->st_size / 2) != 0) return -1;
    } else if (fault == Fault::huge) {
      info->st_size = off_t{1} << 31;
    } else if (fault == Fault::not_regular) {
      info->st_mode = (info->st_mode & ~static_cast<mode_t>(S_IFMT)) | S_IFIFO;
    }
  }
  return result;
}

ssize_t read(int fd, void* bytes, std::size_t length) noexcept {
  Fault fault{};
  if (should_fail(Call::read, fault)) {
    switch (fault) {
      case Fault::partial: return ::read(fd, bytes, length > 1 ? length / 2 : length);
      case Fault::zero: return 0;
      case Fault::interrupt: errno = EINTR; return -1;
      default: errno = EIO; return -1;
    }
  }
  return ::read(fd, bytes, length);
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

int rename(const char* from, const char* to) noexcept {
  Fault fault{};
  if (should_fail(Call::rename, fault)) {
    errno = EXDEV;
    return -1;
  }
  return std::rename(from, to);
}

int unlink(const char* name) noexcept {
  Fault fault{};
  if (should_fail(Call::unlink, fault)) {
    errno = EACCES;
    return -1;
  }
  return ::unlink(name);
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
