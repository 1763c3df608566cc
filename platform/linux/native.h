#pragma once

// What the Linux file layer holds for the types of platform/file.h. Found
// through the include directory CMake picks for this platform; nothing
// above platform/ looks inside these.

#include <cstddef>
#include <cstdint>

namespace kolmu_impl::platform {

// The one owning descriptor: move-only, closed when it dies.
class Handle {
 public:
  Handle() noexcept = default;
  explicit Handle(int fd) noexcept : fd_(fd) {}
  ~Handle();
  Handle(Handle&& other) noexcept : fd_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, and says whether the close reported an error.
  bool close() noexcept;

 private:
  int fd_ = -1;
};

// Forgets what jobs learnt of the kernel (whether linkat names a file from
// its own descriptor), so that the next job tries again: for the tests,
// whose simulated kernels differ from one job to the next.
void forget_kernel() noexcept;

// The job's folder: a descriptor opened on "." when the job began, or
// invalid when "." would not open (the job then opens nothing at all).
struct FolderPlace {
  Handle folder;
  // Found by a job's look at the old kolmu.bmp, whose ACL is read through
  // /proc: no /proc here, so no unnamed file could be named. Asked of
  // nothing else: it saves the job a temporary that would have to be
  // copied into a named one.
  mutable bool without_proc = false;
};

// The temporary output. Unnamed (O_TMPFILE) where the system allows, so a
// killed job leaves nothing; `name` is set only while a name of ours stands
// in the folder, and is removed when this dies.
struct Temporary {
  Temporary() noexcept = default;
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  Handle file;
  int folder = -1;  // not owned: the Folder outlives the Output
  char name[32] = {};
  // O_TMPFILE: linked through the calling thread's /proc/thread-self/fd
  // entry, the kernel's own link to this very descriptor.
  bool unnamed = false;
};

// What the new kolmu.bmp takes over from the old one: mode, owner and the
// access ACL's bytes as the kernel stores them.
struct FileAccess {
  unsigned int mode = 0;
  unsigned int owner = 0;
  unsigned int group = 0;
  // The system.posix_acl_access value; acl_length 0 when there is none.
  // Longer ACLs than this are not copied (the group bits then narrow).
  unsigned char acl[1024] = {};
  std::size_t acl_length = 0;
};

}  // namespace kolmu_impl::platform
