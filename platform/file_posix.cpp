// The POSIX file layer: the job's folder, its inputs, and the primitives
// that output.cpp makes kolmu.bmp of. Every system call goes through
// posix_calls.h.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "file.h"
#include "posix_calls.h"
#include "primitives.h"

namespace kolmu_impl::platform {
namespace {

// A call a signal interrupted (EINTR, from a host's timer without
// SA_RESTART, say) did nothing, and is made again; the one place this rule
// is written.
template <typename Call>
auto retry(Call call) noexcept -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

FileId id_of(const struct stat& info) noexcept {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The way to an open file that linkat can follow to name it.
void proc_path(int fd, char (&path)[32]) noexcept {
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
}

// Refusals that another way round may not meet: a folder that takes no new
// file or no replacement, a read-only file system.
bool is_refusal(int error) noexcept {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

// A name no other program would choose: ".kolmu-" and 16 hex digits.
void make_temporary_name(char (&name)[32]) noexcept {
  unsigned long long bits = 0;
  if (!sys::random(&bits, sizeof bits)) bits = static_cast<unsigned long long>(::getpid());
  std::snprintf(name, sizeof name, ".kolmu-%016llx.tmp", bits);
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
int open_leased(int folder, const char* name, int flags) noexcept {
  const int fd = retry([&] { return sys::openat(folder, name, flags | O_NONBLOCK, 0); });
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  return retry([&] { return sys::openat(folder, name, flags, 0); });
}

// The access ACL as the kernel stores it: a version word, then entries of
// a tag, permission bits and an id, little-endian.
constexpr char acl_name[] = "system.posix_acl_access";
constexpr unsigned acl_group_obj = 0x04, acl_mask = 0x10;

// The group's own bits from an ACL, as far as its mask lets them apply;
// -1 if there is no group entry.
int acl_group_bits(const unsigned char* acl, std::size_t length) noexcept {
  int group = -1, mask = 7;
  for (std::size_t at = 4; at + 8 <= length; at += 8) {
    const unsigned tag = acl[at] | acl[at + 1] << 8;
    const int bits = (acl[at + 2] | acl[at + 3] << 8) & 7;
    if (tag == acl_group_obj) group = bits;
    if (tag == acl_mask) mask = bits;
  }
  return group < 0 ? -1 : group & mask;
}

// Reads the old file's ACL through the folder's /proc entry, since the
// folder's descriptor is only a place (O_PATH) and the file is not opened.
// With an ACL the mode's group bits are its mask, which may grant more than
// the group's own entry: the mode given on takes the group's own bits, so
// that access is never widened when the ACL itself cannot be set.
void read_acl(int folder, const char* name, FileAccess& access) noexcept {
  char path[128];  // kolmu.bmp's name is short; a longer one is an unknown ACL
  const int n = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", folder, name);
  ssize_t got = -1;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof path)
    got = retry([&] { return sys::lgetxattr(path, acl_name, access.acl, sizeof access.acl); });
  if (got < 0 && (errno == ENODATA || errno == EOPNOTSUPP)) return;  // none to copy
  const int group = got > 0 ? acl_group_bits(access.acl, static_cast<std::size_t>(got)) : -1;
  if (group < 0) {
    // Unreadable, too long, or no /proc: the group bits may be a mask.
    access.acl_unknown = true;
    access.mode &= ~070u;
    return;
  }
  access.acl_length = static_cast<std::size_t>(got);
  access.mode = (access.mode & ~070u) | static_cast<unsigned>(group) << 3;
}

}  // namespace

Handle::~Handle() {
  if (fd_ >= 0) sys::close(fd_);
}

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) sys::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

bool Handle::close() noexcept { return fd_ < 0 || sys::close(release()) == 0; }

Temporary::~Temporary() {
  if (name[0] != '\0') sys::unlinkat(folder, name);
}

void FreeWindow::operator()(unsigned char* bytes) const noexcept { sys::release(bytes); }

Window allocate_window(std::size_t length) noexcept { return Window(sys::allocate(length)); }

// O_PATH: the folder is only a place to resolve names in, so it opens
// whatever its permissions.
Folder::Folder() noexcept
    : place_{Handle(retry([] {
        return sys::openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      }))} {}

bool Folder::usable() const noexcept { return place_.folder.valid(); }

bool Input::open(const Folder& folder, const char* name) noexcept {
  if (!folder.usable()) return false;
  Handle file(open_leased(folder.place().folder.get(), name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return false;
  struct stat info {};
  if (sys::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      info.st_size >= max_file_length)
    return false;
  file_ = std::move(file);
  length_ = static_cast<std::int32_t>(info.st_size);
  id_ = id_of(info);
  return true;
}

bool Input::read_at(std::size_t offset, unsigned char* bytes, std::size_t count) noexcept {
  return file_.valid() &&
         primitive::read_all_at(file_, offset, bytes, count) == primitive::Answer::ok;
}

// Nothing read can be lost, so a failed close is of no consequence.
void Input::close() noexcept { file_.close(); }

namespace primitive {

Answer read_all_at(const Handle& file, std::size_t offset, unsigned char* bytes,
                   std::size_t count) noexcept {
  while (count > 0) {
    const ssize_t n = retry(
        [&] { return sys::pread(file.get(), bytes, count, static_cast<off_t>(offset)); });
    // End of file before `count`: the file shrank after it was measured.
    if (n <= 0) return Answer::failed;
    bytes += n;
    offset += static_cast<std::size_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return Answer::ok;
}

Answer write_all(const Handle& file, const unsigned char* bytes, std::size_t count) noexcept {
  while (count > 0) {
    const ssize_t n = retry([&] { return sys::write(file.get(), bytes, count); });
    if (n <= 0) return Answer::failed;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return Answer::ok;
}

Answer look_at(const FolderPlace& folder, const char* name, OldFile& old) noexcept {
  const int at = folder.folder.get();
  struct stat info {};
  if (retry([&] { return sys::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW); }) != 0)
    return errno == ENOENT ? Answer::ok : Answer::failed;
  // A link named kolmu.bmp is replaced, never written through.
  if (S_ISLNK(info.st_mode)) return Answer::ok;
  if (!S_ISREG(info.st_mode)) {
    old.kind = OldKind::other;
    return Answer::ok;
  }
  old.kind = OldKind::regular;
  old.id = id_of(info);
  old.length = info.st_size;
  old.access.mode = info.st_mode & 0777u;
  old.access.owner = info.st_uid;
  old.access.group = info.st_gid;
  // The effective ids, as an open for writing would judge: a host running
  // set-user-id is refused what its real user may not write, and the
  // reverse.
  if (retry([&] { return sys::faccessat(at, name, W_OK, AT_EACCESS); }) == 0) {
    old.writable = true;
  } else if (!is_refusal(errno) && errno != ETXTBSY) {
    return Answer::failed;
  }
  read_acl(at, name, old.access);
  return Answer::ok;
}

// One statx on the folder's descriptor; a kernel or file system that says
// nothing of the attribute is taken to have an ordinary folder.
bool keeps_every_entry(const FolderPlace& folder) noexcept {
  std::uint64_t attributes = 0;
  return sys::attributes(folder.folder.get(), &attributes) == 0 &&
         (attributes & STATX_ATTR_APPEND) != 0;
}

Answer make_temporary(const FolderPlace& folder, bool private_mode, Temporary& temporary) noexcept {
  const int at = folder.folder.get();
  temporary.folder = at;
  // Unnamed, so that a killed job leaves nothing: no other process can open
  // it, so a first output may be made with the folder's defaults at once.
  const mode_t mode = private_mode ? 0600 : 0666;
  Handle file(retry([&] { return sys::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); }));
  if (file.valid()) {
    // It is named through /proc when it is done: without /proc it could
    // never be, and a named file is made instead.
    char path[32];
    proc_path(file.get(), path);
    struct stat seen {};
    if (sys::fstatat(AT_FDCWD, path, &seen, 0) == 0) {
      temporary.file = std::move(file);
      temporary.unnamed = true;
      return Answer::ok;
    }
    file.close();
  } else if (is_refusal(errno)) {
    return Answer::refused;
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Answer::failed;  // a file system without O_TMPFILE gives one of these
  }
  // O_EXCL and a fresh name: concurrent jobs never share a file, and a job
  // never opens, and so never deletes, a file it did not create. A first
  // output keeps the mode it is made with, the folder's defaults, which are
  // what anyone may see of it once it is in place.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[32];
    make_temporary_name(name);
    const int fd = retry([&] {
      return sys::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd >= 0) {
      temporary.file = Handle(fd);
      std::memcpy(temporary.name, name, sizeof name);
      return Answer::ok;
    }
    if (errno == EEXIST) continue;
    return is_refusal(errno) ? Answer::refused : Answer::failed;
  }
  return Answer::failed;
}

Answer reserve(const Handle& file, std::size_t length, bool keep_size,
               std::int64_t old_length) noexcept {
  if (length == 0) return Answer::ok;
  // Past the file-size limit the kernel would send SIGXFSZ, which ends the
  // host: the job fails first, with its write text.
  struct rlimit limit {};
  if (sys::getrlimit(RLIMIT_FSIZE, &limit) != 0) return Answer::failed;
  if (limit.rlim_cur != RLIM_INFINITY && length > limit.rlim_cur) return Answer::failed;
  // Never posix_fallocate: where the file system cannot reserve, glibc
  // emulates it by writing zeros. Reserving also spares a flush: ext4
  // writes a file renamed over another out at once if its blocks are not
  // yet allocated.
  const int mode = keep_size ? FALLOC_FL_KEEP_SIZE : 0;
  if (retry([&] { return sys::fallocate(file.get(), mode, static_cast<off_t>(length)); }) == 0)
    return Answer::ok;
  if (errno == EOPNOTSUPP || errno == ENOSYS) return Answer::ok;  // written as it comes
  // Blocks got past the end before the disk filled stay with the file
  // unless it is cut to its own length again.
  if (keep_size)
    retry([&] { return sys::ftruncate(file.get(), static_cast<off_t>(old_length)); });
  return Answer::failed;
}

Answer give_access(Temporary& temporary, const FileAccess& access) noexcept {
  const int fd = temporary.file.get();
  // Giving a file away is root's alone, and even root may be refused (an
  // owner the user namespace does not map): the file then stays the
  // caller's, whatever the reason.
  sys::fchown(fd, access.owner, access.group);
  if (retry([&] { return sys::fchmod(fd, access.mode); }) != 0) return Answer::failed;
  // The ACL sets the group bits to its mask again. Where it cannot be set,
  // the mode stands as it is: the group's own bits, never widened.
  if (access.acl_length > 0)
    sys::fsetxattr(fd, acl_name, access.acl, access.acl_length, 0);
  return Answer::ok;
}

Answer put_in_place(const FolderPlace& folder, Temporary& temporary, const char* name,
                    bool replace) noexcept {
  const int at = folder.folder.get();
  char path[32];
  proc_path(temporary.file.get(), path);
  if (!replace) {
    const int linked =
        temporary.unnamed
            ? sys::linkat(AT_FDCWD, path, at, name, AT_SYMLINK_FOLLOW)
            : sys::linkat(at, temporary.name, at, name, 0);
    if (linked == 0) return Answer::ok;  // a named temporary goes as this dies
    if (errno == EEXIST) return Answer::taken;
    return is_refusal(errno) ? Answer::refused : Answer::failed;
  }
  // rename takes a name, so an unnamed temporary gets one of its own now,
  // for as short a while as can be: a job killed before the rename leaves it.
  for (int attempt = 0; temporary.unnamed && temporary.name[0] == '\0'; ++attempt) {
    if (attempt == 16) return Answer::failed;
    char own[32];
    make_temporary_name(own);
    if (sys::linkat(AT_FDCWD, path, at, own, AT_SYMLINK_FOLLOW) == 0) {
      std::memcpy(temporary.name, own, sizeof own);
    } else if (errno != EEXIST) {
      return is_refusal(errno) ? Answer::refused : Answer::failed;
    }
  }
  if (retry([&] { return sys::renameat(at, temporary.name, name); }) == 0) {
    temporary.name[0] = '\0';
    return Answer::ok;
  }
  const int error = errno;
  // A copy back reads the file through its descriptor, so the name it got
  // a moment ago goes at once: left for the length of the copy, another
  // user who may rename entries here could put a file of hers in its place,
  // to be removed as ours when the job ends.
  if (temporary.unnamed && sys::unlinkat(at, temporary.name) == 0) temporary.name[0] = '\0';
  // EPERM: another user's kolmu.bmp in a sticky folder; EBUSY: a mount point.
  return error == EPERM || error == EBUSY ? Answer::refused : Answer::failed;
}

// O_NOFOLLOW, and O_NONBLOCK so that a FIFO put there meanwhile, with a
// reader or without, never blocks; the lease wait is the inputs'.
Answer open_in_place(const FolderPlace& folder, const char* name, OldFile& old,
                     const FileId* avoid, std::size_t avoid_count, Handle& file) noexcept {
  Handle held(open_leased(folder.folder.get(), name,
                          O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!held.valid())
    return is_refusal(errno) || errno == ELOOP || errno == ENXIO ? Answer::refused
                                                                  : Answer::failed;
  // Only the regular file looked at, with no other name: a hard link would
  // carry the mix into another file. Checked again once the lock is held,
  // as a link may be made meanwhile, and the length measured then.
  const auto check = [&]() noexcept {
    struct stat info {};
    if (sys::fstat(held.get(), &info) != 0) return Answer::failed;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || !(id_of(info) == old.id))
      return Answer::refused;
    for (std::size_t i = 0; i < avoid_count; ++i)
      if (id_of(info) == avoid[i]) return Answer::refused;
    old.length = info.st_size;
    return Answer::ok;
  };
  if (const Answer first = check(); first != Answer::ok) return first;
  // Racing jobs take turns: each writes the whole file while it holds it.
  if (retry([&] { return sys::lock(held.get()); }) != 0) return Answer::failed;
  if (const Answer second = check(); second != Answer::ok) return second;
  file = std::move(held);
  return Answer::ok;
}

Answer set_length(const Handle& file, std::size_t length) noexcept {
  return retry([&] { return sys::ftruncate(file.get(), static_cast<off_t>(length)); }) == 0
             ? Answer::ok
             : Answer::failed;
}

Answer finish(Handle& file) noexcept { return file.close() ? Answer::ok : Answer::failed; }

}  // namespace primitive

}  // namespace kolmu_impl::platform
