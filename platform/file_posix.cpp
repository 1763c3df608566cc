#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "file.h"
#include "posix_calls.h"

namespace kolmu_impl::platform {
namespace {

// The last resort copies the finished temporary file through this much
// memory at a time.
constexpr std::size_t copy_window = std::size_t{256} << 10;

FileId id_of(const struct stat& info) noexcept {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// An interrupted or partial transfer is carried on; only one that makes no
// progress fails.
bool read_all_at(int fd, unsigned char* bytes, std::size_t length, std::size_t offset) noexcept {
  while (length > 0) {
    const ssize_t n = sys::pread(fd, bytes, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // End of file before `length`: the file shrank after it was measured.
    if (n <= 0) return false;
    bytes += n;
    offset += static_cast<std::size_t>(n);
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const unsigned char* bytes, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t n = sys::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reserving the whole length before the first write finds a full disk (or
// quota, or file-size limit) before anything is written. It also spares the
// job a flush: ext4 writes a file that is renamed over another out to disk
// at once if its blocks are not yet allocated. Never posix_fallocate: where
// the file system cannot reserve, glibc emulates it by writing zeros. With
// `keep_size` the file's length stays as it was, even when a reservation
// fails part-way.
bool reserve(int fd, std::size_t length, bool keep_size = false) noexcept {
  if (length == 0) return true;
  const int mode = keep_size ? FALLOC_FL_KEEP_SIZE : 0;
  for (;;) {
    if (sys::fallocate(fd, mode, static_cast<off_t>(length)) == 0) return true;
    if (errno == EINTR) continue;
    return errno == EOPNOTSUPP || errno == ENOSYS;
  }
}

// A name no other program would choose: ".kolmu-" and 16 hex digits.
void make_temporary_name(char (&name)[32]) noexcept {
  unsigned long long r = 0;
  if (!sys::random(&r, sizeof r)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    r = static_cast<unsigned long long>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^
        static_cast<unsigned long long>(now.tv_sec) ^
        static_cast<unsigned long long>(::getpid()) << 32 ^
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&name));
  }
  std::snprintf(name, sizeof name, ".kolmu-%016llx.tmp", r);
}

// How an input is opened, all in one place:
// - O_NONBLOCK: a FIFO with no writer must not hang the host (the regular-
//   file check after the open then refuses it);
// - O_NOCTTY: a terminal named as input must not become the host's
//   controlling one;
// - EWOULDBLOCK: a regular file on which another process holds a lease, as
//   file servers hold them. Opened once more without O_NONBLOCK, the open
//   waits for the lease to be given up, as any program's open would. A FIFO
//   never gets here: its non-blocking open for reading succeeds at once.
// - EINTR during that wait: a signal the host's thread takes meanwhile (a
//   timer without SA_RESTART) ends the wait, not the job; the open is made
//   again and waits on.
int open_input(int folder, const char* name) noexcept {
  constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  const int fd = sys::openat(folder, name, flags | O_NONBLOCK, 0);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  for (;;) {
    const int waited = sys::openat(folder, name, flags, 0);
    if (waited >= 0 || errno != EINTR) return waited;
  }
}

}  // namespace

void FreeWindow::operator()(unsigned char* bytes) const noexcept { sys::release(bytes); }

Window allocate_window(std::size_t length) noexcept { return Window(sys::allocate(length)); }

// O_PATH: the folder is only a place to resolve names in, so it opens
// whatever its permissions. Should it not open at all, names are resolved
// as they come, as before folders were fixed.
Folder::Folder() noexcept
    : fd_(sys::openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0)) {
  if (fd_ < 0) fd_ = AT_FDCWD;
}

Folder::~Folder() {
  if (fd_ >= 0) sys::close(fd_);
}

Input::~Input() {
  if (fd_ >= 0) sys::close(fd_);
}

bool Input::open(const Folder& folder, const char* name) noexcept {
  const int fd = open_input(folder.fd_, name);
  if (fd < 0) return false;
  struct stat info {};
  if (sys::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      info.st_size >= max_file_length) {
    sys::close(fd);
    return false;
  }
  fd_ = fd;
  length_ = static_cast<std::int32_t>(info.st_size);
  id_ = id_of(info);
  return true;
}

bool Input::read_at(std::size_t offset, unsigned char* bytes, std::size_t count) noexcept {
  return fd_ >= 0 && read_all_at(fd_, bytes, count, offset);
}

// Nothing read can be lost, so a failed close is of no consequence.
void Input::close() noexcept {
  if (fd_ >= 0) sys::close(std::exchange(fd_, -1));
}

Output::~Output() {
  if (fd_ >= 0) sys::close(fd_);
  if (temporary_[0] != '\0') sys::unlinkat(folder_, temporary_);
}

bool Output::create(const Folder& folder, const char* name, std::size_t length,
                    const Input& first, const Input& second) noexcept {
  folder_ = folder.fd_;
  name_ = name;
  length_ = length;
  inputs_[0] = first.id();
  inputs_[1] = second.id();
  struct stat old {};
  if (sys::fstatat(folder_, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    // A kolmu.bmp the caller may not write is refused, as opening it for
    // writing would be. Root may write it, as root may any file.
    if (sys::faccessat(folder_, name, W_OK, AT_EACCESS) != 0) return false;
    old_regular_ = true;
    old_mode_ = old.st_mode & 0777u;
    old_owner_ = old.st_uid;
    old_group_ = old.st_gid;
  }
  // O_EXCL and a fresh random name: concurrent jobs never share a file, and
  // a job never opens, and so never deletes, a file it did not create.
  for (int attempt = 0; attempt < 16; ++attempt) {
    make_temporary_name(temporary_);
    fd_ = sys::openat(folder_, temporary_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0) return reserve(fd_, length_);
    const int error = errno;
    if (error == EEXIST) continue;
    temporary_[0] = '\0';
    // A folder that takes no new files, such as a program's install folder.
    if (error == EACCES || error == EPERM) return open_in_place();
    return false;
  }
  temporary_[0] = '\0';
  return false;
}

bool Output::write(const unsigned char* bytes, std::size_t count) noexcept {
  return fd_ >= 0 && write_all(fd_, bytes, count);
}

bool Output::commit() noexcept {
  if (fd_ < 0) return false;
  if (in_place_) return sys::close(std::exchange(fd_, -1)) == 0;
  if (old_regular_) {
    // The new file takes the old one's place, and so its owner and mode: a
    // private kolmu.bmp stays private. Giving a file away is root's alone;
    // for anyone else EPERM leaves the new file the caller's own.
    if (sys::fchown(fd_, old_owner_, old_group_) != 0 && errno != EPERM) return false;
    if (sys::fchmod(fd_, old_mode_) != 0) return false;
  }
  if (sys::close(std::exchange(fd_, -1)) != 0) return false;
  if (sys::renameat(folder_, temporary_, name_) == 0) {
    temporary_[0] = '\0';
    return true;
  }
  // A folder that refuses to have this entry replaced: kolmu.bmp belongs to
  // another user in a sticky folder (EPERM), or is a mount point (EBUSY).
  if (errno == EPERM || errno == EBUSY) return copy_in_place();
  return false;
}

// The last resort, where the folder refuses new files or the replacement
// of kolmu.bmp but kolmu.bmp itself may be written, as it may by anyone who
// opens it for writing. It is the one path on which a failed job can leave
// a damaged kolmu.bmp, so it takes only an existing regular file that the
// caller may write, never through a link, and never one of the job's own
// inputs, which is still being read (a job may name its previous output).
// The length is reserved, the old file's own length kept, before the first
// byte is changed: a full disk then still leaves the old file as it was.
bool Output::open_in_place() noexcept {
  if (!old_regular_) return false;
  const int fd = sys::openat(folder_, name_,
                             O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  fd_ = fd;
  in_place_ = true;
  struct stat info {};
  return sys::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && !(id_of(info) == inputs_[0]) &&
         !(id_of(info) == inputs_[1]) && reserve(fd_, length_, true) &&
         sys::ftruncate(fd_, static_cast<off_t>(length_)) == 0;
}

// The rename was refused after the temporary file was written: it is read
// back into kolmu.bmp, then removed.
bool Output::copy_in_place() noexcept {
  Window window = allocate_window(copy_window);
  if (!window) return false;
  const int from = sys::openat(folder_, temporary_, O_RDONLY | O_CLOEXEC, 0);
  if (from < 0) return false;
  bool copied = open_in_place();
  for (std::size_t at = 0; copied && at < length_; at += copy_window) {
    const std::size_t count = length_ - at < copy_window ? length_ - at : copy_window;
    copied = read_all_at(from, window.get(), count, at) && write_all(fd_, window.get(), count);
  }
  sys::close(from);
  return copied && commit();
}

}  // namespace kolmu_impl::platform
