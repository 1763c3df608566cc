// The Linux file layer: the job's folder, its inputs, and the primitives
// that output.cpp makes kolmu.bmp of. Every system call goes through
// linux/linux_calls.h.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "file.h"
#include "linux/linux_calls.h"
#include "primitives.h"

namespace kolmu_impl::platform {
namespace {

using primitive::Answer;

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

// The way to an open file that linkat can follow to name it: the calling
// thread's own descriptor table. /proc/self is the process's main thread's,
// which a host thread that called unshare(CLONE_FILES) does not share: its
// N there may be another file altogether.
// Written by hand, as the temporary's name is: snprintf parses its format
// on every call, the most of what a small job's own code costs outside
// its calls.
void proc_path(int fd, char (&path)[40]) noexcept {
  constexpr char prefix[] = "/proc/thread-self/fd/";
  std::memcpy(path, prefix, sizeof prefix - 1);
  char digits[12];
  int count = 0;
  auto left = static_cast<unsigned>(fd);  // never negative: an open descriptor
  do {
    digits[count++] = static_cast<char>('0' + left % 10);
    left /= 10;
  } while (left != 0);
  char* at = path + sizeof prefix - 1;
  while (count > 0) *at++ = digits[--count];
  *at = '\0';
}

// Whether linkat names an unnamed file from its own descriptor
// (AT_EMPTY_PATH) for this process: a kernel from 6.10 allows it to the
// credentials that opened the file, an older one only to a caller with
// CAP_DAC_READ_SEARCH. Learnt from the first try and kept for the process,
// so that an older kernel pays no failed call per job. Remembering a
// refusal that was the folder's after all (removed meanwhile) only sends
// later jobs the /proc way, which is sound wherever this one is.
enum : int { empty_link_unknown, empty_link_allowed, empty_link_refused };
std::atomic<int> empty_link{empty_link_unknown};

// What linkat answers an AT_EMPTY_PATH it does not allow: ENOENT (a
// kernel before 6.10), EPERM or ENOSYS (a sandbox), EINVAL (a kernel or a
// sandbox that knows no such flag). Each may also be the folder's or the
// file system's (removed, no hard links): the /proc way then says which.
bool refuses_empty_path(int error) noexcept {
  return error == ENOENT || error == EPERM || error == ENOSYS || error == EINVAL;
}

// Whether a link through `path` that failed with `error` found no way
// there: /proc is not mounted, or is another one, where this thread is not
// (ENOENT, ENOTDIR). A path that resolves after all means the error was
// the folder's (removed meanwhile, say).
bool unreachable(const char* path, int error) noexcept {
  if (error != ENOENT && error != ENOTDIR) return false;
  struct stat seen {};
  return sys::fstatat(AT_FDCWD, path, &seen, 0) != 0;
}

// Names the unnamed file `fd` is open on as `name`: from the descriptor
// itself where the kernel allows it, else through the thread's /proc entry
// for it, whose path is then left in `path` (empty where it was not
// taken). The answer and errno of the last linkat.
int link_unnamed(int fd, int folder, const char* name, char (&path)[40]) noexcept {
  path[0] = '\0';
  const int known = empty_link.load(std::memory_order_relaxed);
  if (known != empty_link_refused) {
    if (sys::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) {
      if (known == empty_link_unknown)
        empty_link.store(empty_link_allowed, std::memory_order_relaxed);
      return 0;
    }
    if (!refuses_empty_path(errno)) return -1;
  }
  proc_path(fd, path);
  const int linked = sys::linkat(AT_FDCWD, path, folder, name, AT_SYMLINK_FOLLOW);
  const int error = errno;
  // Refused where the /proc way worked, or found no /proc: a file system
  // without hard links refuses that way too, and is not remembered.
  if (known == empty_link_unknown && (linked == 0 || error == ENOENT || error == ENOTDIR))
    empty_link.store(empty_link_refused, std::memory_order_relaxed);
  errno = error;
  return linked;
}

// Whether the kernel links from a descriptor, asked where no job of this
// process has learnt it yet: a link of the folder's own descriptor, opened
// by this job, to "." meets the name taken (EEXIST) and makes nothing
// where the kernel allows the empty path, and is refused as the link
// itself would be where it does not. Any other answer tells nothing.
int links_from_descriptor(int folder) noexcept {
  const int known = empty_link.load(std::memory_order_relaxed);
  if (known != empty_link_unknown) return known;
  if (sys::linkat(folder, "", folder, ".", AT_EMPTY_PATH) == 0) return empty_link_unknown;
  const int learnt = errno == EEXIST               ? empty_link_allowed
                     : refuses_empty_path(errno) ? empty_link_refused
                                                 : empty_link_unknown;
  if (learnt != empty_link_unknown) empty_link.store(learnt, std::memory_order_relaxed);
  return learnt;
}

// Refusals that another way round may not meet: a folder that takes no new
// file or no replacement, a read-only file system.
bool is_refusal(int error) noexcept {
  return error == EACCES || error == EPERM || error == EROFS || error == EBUSY;
}

// statfs's f_type of a FUSE file system (linux/magic.h, FUSE_SUPER_MAGIC).
constexpr decltype(statfs::f_type) fuse_magic = 0x65735546;

// A lease on the file is being broken: the same open may work a moment
// later.
bool is_lease(int error) noexcept { return error == EWOULDBLOCK; }

// What a file system without hard links answers a linkat.
bool lacks_links(int error) noexcept {
  return error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS;
}

// A call the kernel does not have, or a sandbox that does not know it.
bool lacks_call(int error) noexcept {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == EINVAL;
}

// ".kolmu-" and 16 hex digits: a name no other program would choose.
void temporary_name(std::uint64_t bits, char (&name)[32]) noexcept {
  constexpr char prefix[] = ".kolmu-", suffix[] = ".tmp", hex[] = "0123456789abcdef";
  std::memcpy(name, prefix, sizeof prefix - 1);
  for (std::size_t i = 0; i < 16; ++i) name[sizeof prefix - 1 + i] = hex[bits >> (60 - 4 * i) & 15];
  std::memcpy(name + sizeof prefix - 1 + 16, suffix, sizeof suffix);
}

// The access ACL as the kernel stores it: a version word, then entries of
// a tag, permission bits and an id, little-endian.
constexpr char acl_name[] = "system.posix_acl_access";
constexpr unsigned char acl_version = 2;
constexpr unsigned acl_user_obj = 0x01, acl_group_obj = 0x04, acl_mask = 0x10, acl_other = 0x20;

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

// The ACL's bytes of the file `fd` is open on, through the thread's /proc
// entry for it: an O_PATH descriptor, which no file system sees opened.
// -1 with ENOENT where /proc is not there.
ssize_t acl_by_proc(int fd, FileAccess& access) noexcept {
  char path[40];
  proc_path(fd, path);
  return retry([&] { return sys::getxattr(path, acl_name, access.acl, sizeof access.acl); });
}

// The same through a descriptor opened for reading, never blocking and
// never through a link.
ssize_t acl_by_open(int folder, const char* name, const FileId& id, FileAccess& access) noexcept {
  const int fd = retry([&] {
    return sys::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return -1;
  struct stat info {};
  ssize_t got = -1;
  errno = EIO;
  if (sys::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && id_of(info) == id)
    got = retry([&] { return sys::fgetxattr(fd, acl_name, access.acl, sizeof access.acl); });
  const int error = errno;
  sys::close(fd);
  errno = error;
  return got;
}

// Reads the ACL of the old file, which `place` (an O_PATH descriptor, the
// one look_at saw it through) is open on: through the thread's /proc entry
// for it, or where there is no /proc through a descriptor opened for
// reading and checked to be that file. The first way opens nothing a file
// system sees (fusefat loses an input named kolmu.bmp that is opened
// twice), the second needs no /proc. With an ACL the mode's group bits are
// its mask, which may grant more than the group's own entry: the mode
// given on takes the group's own bits, so that access is never widened
// when the ACL itself cannot be set. busy while a lease on the file is
// being broken (only the second way opens it).
Answer read_acl(const FolderPlace& at, const char* name, int place, const FileId& id,
                FileAccess& access) noexcept {
  const int folder = at.folder.get();
  ssize_t got = acl_by_proc(place, access);
  int error = errno;
  if (got < 0 && error == ENOENT) {
    at.without_proc = true;
    auto by_open = [&]() noexcept {
      got = acl_by_open(folder, name, id, access);
      error = errno;
      return got < 0 && is_lease(error) ? Answer::busy : Answer::ok;
    };
    if (policy::while_busy(by_open) == Answer::busy) return Answer::busy;
  }
  if (got < 0 && (error == ENODATA || error == EOPNOTSUPP)) return Answer::ok;  // none to copy
  const int group = got > 0 ? acl_group_bits(access.acl, static_cast<std::size_t>(got)) : -1;
  if (group < 0) {
    // Unreadable (the file may be write-only to us), too long, or swapped:
    // the group bits may be a mask, so they are not given on.
    access.mode &= ~070u;
    return Answer::ok;
  }
  access.acl_length = static_cast<std::size_t>(got);
  access.mode = (access.mode & ~070u) | static_cast<unsigned>(group) << 3;
  return Answer::ok;
}

}  // namespace

void forget_kernel() noexcept { empty_link.store(empty_link_unknown, std::memory_order_relaxed); }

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

void FreeBlock::operator()(unsigned char* bytes) const noexcept { sys::release(bytes); }

HeapBlock allocate_block(std::size_t length) noexcept { return HeapBlock(sys::allocate(length)); }

// O_PATH: the folder is only a place to resolve names in, so it opens
// whatever its permissions.
Folder::Folder() noexcept
    : place_{Handle(retry([] {
        return sys::openat(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      }))} {}

bool Folder::usable() const noexcept { return place_.folder.valid(); }

bool Input::open(const Folder& folder, const char* name) noexcept {
  if (!folder.usable()) return false;
  Handle file;
  auto attempt = [&]() noexcept { return primitive::open_input(folder.place(), name, file); };
  if (policy::while_busy(attempt) != Answer::ok) return false;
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
  return file_.valid() && primitive::read_all_at(file_, offset, bytes, count) == Answer::ok;
}

// Nothing read can be lost, so a failed close is of no consequence.
void Input::close() noexcept { file_.close(); }

namespace primitive {

std::uint64_t clock_ms() noexcept { return sys::clock_ms(); }

void pause() noexcept { sys::pause(); }

// How an input is opened, all in one place:
// - O_NONBLOCK: a FIFO with no writer must not hang the host (the regular-
//   file check after the open then refuses it), and a regular file on
//   which another process holds a lease, as file servers hold them, is
//   answered busy (EWOULDBLOCK) while the lease is broken, never waited on
//   by a blocking open: whatever is put at the name meanwhile is met by
//   this same non-blocking open;
// - O_NOCTTY: a terminal named as input must not become the host's
//   controlling one.
Answer open_input(const FolderPlace& folder, const char* name, Handle& file) noexcept {
  const int fd = retry([&] {
    return sys::openat(folder.folder.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd >= 0) {
    file = Handle(fd);
    return Answer::ok;
  }
  return is_lease(errno) ? Answer::busy : Answer::failed;
}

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

// The look is an O_PATH descriptor of the name, never through a link, and
// what fstat says of it: the same two calls give the file whose ACL is
// read, so that no third one is needed to check it is the file looked at.
Answer look_at(const FolderPlace& folder, const char* name, OldFile& old) noexcept {
  const int at = folder.folder.get();
  const Handle place(retry([&] {
    return sys::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  }));
  // ELOOP: the name is a link, where a kernel refuses O_PATH on one.
  if (!place.valid()) return errno == ENOENT || errno == ELOOP ? Answer::ok : Answer::failed;
  struct stat info {};
  if (sys::fstat(place.get(), &info) != 0) return Answer::failed;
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
  if (const Answer read = read_acl(folder, name, place.get(), old.id, old.access); read != Answer::ok)
    return read;
  // The effective ids, as an open for writing would judge: a host running
  // set-user-id is refused what its real user may not write, and the
  // reverse. Asked of the descriptor looked through, so that the answer is
  // of the very file whose access is copied; by name where the kernel
  // takes no empty path there (EINVAL: before 5.8, whose glibc turns it
  // into the old call, which has no flags for it).
  int checked = retry([&] { return sys::faccessat(place.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH); });
  if (checked != 0 && errno == EINVAL)
    checked = retry([&] { return sys::faccessat(at, name, W_OK, AT_EACCESS); });
  if (checked == 0) {
    old.writable = true;
    return Answer::ok;
  }
  // A sandbox that does not know the call (faccessat2 under a strict
  // seccomp profile), or a kernel without it.
  if (errno == ENOSYS || errno == EPERM) return Answer::lacking;
  return is_refusal(errno) || errno == ETXTBSY ? Answer::ok : Answer::failed;
}

// Root writes any file; anyone else as the class of the mode they fall in,
// the owner's, the group's (the effective group or a supplementary one) or
// everyone else's, as the kernel judges an open for writing.
namespace {

// Whether `group` is one of the caller's supplementary groups. Most users
// have a few, which fit on the stack; the kernel allows 65,536, whose list
// is asked again into the heap.
Answer in_supplementary_group(gid_t group, bool& member) noexcept {
  gid_t few[64];
  gid_t* groups = few;
  int count = sys::getgroups(64, few);
  HeapBlock more;
  if (count < 0 && errno == EINVAL) {
    const int needed = sys::getgroups(0, nullptr);
    if (needed < 0) return Answer::failed;
    more = allocate_block(static_cast<std::size_t>(needed) * sizeof(gid_t));
    if (!more) return Answer::failed;
    groups = reinterpret_cast<gid_t*>(more.get());
    // A group added meanwhile makes this EINVAL too: the job then fails.
    count = sys::getgroups(needed, groups);
  }
  if (count < 0) return Answer::failed;
  member = std::find(groups, groups + count, group) != groups + count;
  return Answer::ok;
}

}  // namespace

Answer writable_by_ids(OldFile& old) noexcept {
  const uid_t user = sys::geteuid();
  if (user == 0) {
    old.writable = true;
    return Answer::ok;
  }
  unsigned bit = 0002;
  if (user == old.access.owner) {
    bit = 0200;
  } else {
    bool in_group = sys::getegid() == old.access.group;
    if (!in_group) {
      const Answer member = in_supplementary_group(old.access.group, in_group);
      if (member != Answer::ok) return member;
    }
    if (in_group) bit = 0020;
  }
  // old.access.mode holds the group's own bits where an ACL was read; an
  // ACL's named entries are not judged, and refuse where they would allow.
  old.writable = (old.access.mode & bit) != 0;
  return Answer::ok;
}

// One statx on the folder's descriptor. lacking where the kernel has no
// statx, a sandbox refuses it, or the file system says nothing of the
// attribute.
Answer keeps_every_entry(const FolderPlace& folder, bool& keeps) noexcept {
  std::uint64_t attributes = 0, known = 0;
  if (sys::attributes(folder.folder.get(), &attributes, &known) != 0)
    return lacks_call(errno) ? Answer::lacking : Answer::failed;
  if ((known & STATX_ATTR_APPEND) == 0) return Answer::lacking;
  keeps = (attributes & STATX_ATTR_APPEND) != 0;
  return Answer::ok;
}

// FS_IOC_GETFLAGS needs a descriptor that is more than a place: the folder
// is opened for reading for the one call.
Answer keeps_every_entry_by_flags(const FolderPlace& folder, bool& keeps) noexcept {
  const int fd = retry([&] {
    return sys::openat(folder.folder.get(), ".",
                       O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  });
  if (fd < 0) return Answer::failed;
  unsigned flags = 0;
  const int asked = sys::inode_flags(fd, &flags);
  const int error = errno;
  sys::close(fd);
  // ENOTTY (the kernel's), EINVAL (ntfs-3g's) or EOPNOTSUPP: a file system
  // that keeps no such flags, so none that keeps every entry. ENOSYS or
  // EPERM is a sandbox refusing the call, and EIO an error: they tell
  // nothing of the folder.
  if (asked != 0)
    return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP ? Answer::lacking
                                                                      : Answer::failed;
  keeps = (flags & FS_APPEND_FL) != 0;
  return Answer::ok;
}

std::uint64_t draw_name() noexcept { return sys::clock_mix(); }

// Unnamed, so that a killed job leaves nothing: no other process can open
// it, so a first output may be made with the folder's defaults at once, and
// a replacement with the old file's mode, which is then often what the
// umask and the folder leave it and need not be set again. It
// is named from its descriptor where the kernel allows that, else through
// the calling thread's /proc entry, which must then be there: a
// replacement knows from its look at the old file's ACL, which went the
// same way, and a first output asks once, here. Neither checks that the
// entry is this very file: it is the kernel's own link to this thread's
// descriptor. Where /proc is not known to be there (a first output, or a
// replacement whose ACL read found none), the kernel is asked first, once
// a process, whether it links from a descriptor: a refusal known before
// the file is written costs no copy of its bytes to a named one. A link
// that finds no way after all (a /proc that went meanwhile) is answered
// unreachable, and the policy moves the bytes to a named file.
Answer make_unnamed(const FolderPlace& folder, const FileAccess* access,
                    Temporary& temporary) noexcept {
  const int at = folder.folder.get();
  if (folder.without_proc && links_from_descriptor(at) != empty_link_allowed) return Answer::lacking;
  temporary.folder = at;
  const bool first = access == nullptr;
  const mode_t mode = first ? 0666 : access->mode & 0777u;
  Handle file(retry([&] { return sys::openat(at, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); }));
  if (!file.valid()) {
    if (is_refusal(errno)) return Answer::refused;
    // What a file system or kernel without O_TMPFILE gives.
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? Answer::lacking
                                                                     : Answer::failed;
  }
  // A first output asks once the file is there: a file system without
  // unnamed files never needs the answer.
  if (first && links_from_descriptor(at) != empty_link_allowed) {
    char path[40];
    proc_path(file.get(), path);
    struct stat seen {};
    if (sys::fstatat(AT_FDCWD, path, &seen, 0) != 0) return Answer::lacking;
  }
  temporary.file = std::move(file);
  temporary.unnamed = true;
  return Answer::ok;
}

// O_EXCL and a fresh name: concurrent jobs never share a file, and a job
// never opens, and so never deletes, a file it did not create. A first
// output keeps the mode it is made with, the folder's defaults, which are
// what anyone may see of it once it is in place.
Answer make_named(const FolderPlace& folder, std::uint64_t bits, bool private_mode,
                  Temporary& temporary) noexcept {
  const int at = folder.folder.get();
  temporary.folder = at;
  char name[32];
  temporary_name(bits, name);
  const int fd = retry([&] {
    return sys::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       private_mode ? 0600 : 0666);
  });
  if (fd < 0) {
    if (errno == EEXIST) return Answer::taken;
    return is_refusal(errno) ? Answer::refused : Answer::failed;
  }
  temporary.file = Handle(fd);
  temporary.unnamed = false;
  std::memcpy(temporary.name, name, sizeof name);
  return Answer::ok;
}

// A link from the descriptor itself, or from the thread's /proc entry, the
// kernel's own link to this thread's descriptor: no other thread can
// change what this one's table holds. unreachable where the kernel refuses
// the first and there is no such entry.
Answer name_unnamed(const FolderPlace& folder, std::uint64_t bits, Temporary& temporary) noexcept {
  if (!temporary.unnamed || temporary.name[0] != '\0') return Answer::failed;
  char own[32];
  temporary_name(bits, own);
  char path[40];
  if (link_unnamed(temporary.file.get(), folder.folder.get(), own, path) == 0) {
    std::memcpy(temporary.name, own, sizeof own);
    return Answer::ok;
  }
  if (errno == EEXIST) return Answer::taken;
  if (path[0] != '\0' && unreachable(path, errno)) return Answer::unreachable;
  if (errno == EACCES || errno == EROFS) return Answer::refused;
  return lacks_links(errno) ? Answer::lacking : Answer::failed;
}

// A FUSE file system cannot be trusted with an open file that has no
// name: libfuse keeps it under a .fuse_hidden name of its own, and fusefat
// drops its data. There the name stays until the job ends.
Answer give_up_name(Temporary& temporary) noexcept {
  if (temporary.name[0] == '\0') return Answer::ok;
  struct statfs info {};
  // A file system that cannot be asked what it is may be one of those.
  if (retry([&] { return sys::fstatfs(temporary.file.get(), &info); }) != 0 ||
      info.f_type == fuse_magic)
    return Answer::lacking;
  if (sys::unlinkat(temporary.folder, temporary.name) != 0)
    return is_refusal(errno) ? Answer::refused : Answer::failed;
  temporary.name[0] = '\0';
  return Answer::ok;
}

namespace {

// Past the file-size limit the kernel would send SIGXFSZ, which ends the
// host: the job fails first, with its write text.
bool within_size_limit(std::size_t length) noexcept {
  struct rlimit limit {};
  if (sys::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  return limit.rlim_cur == RLIM_INFINITY || length <= limit.rlim_cur;
}

// Never posix_fallocate: where the file system cannot reserve, glibc
// emulates it by writing zeros. Reserving also spares a flush: ext4
// writes a file renamed over another out at once if its blocks are not
// yet allocated.
Answer allocate(const Handle& file, int mode, std::size_t length) noexcept {
  if (length == 0) return Answer::ok;
  if (!within_size_limit(length)) return Answer::failed;
  if (retry([&] { return sys::fallocate(file.get(), mode, static_cast<off_t>(length)); }) == 0)
    return Answer::ok;
  // EPERM: a sandbox that refuses the call (an append-only file, the
  // other cause, never opens for writing here).
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EPERM ? Answer::lacking
                                                                  : Answer::failed;
}

}  // namespace

Answer reserve(const Handle& file, std::size_t length) noexcept {
  return allocate(file, 0, length);
}

// Blocks got past the end before the disk filled stay with the file
// unless it is cut to its own length again.
Answer reserve_in_place(const Handle& file, std::size_t length, std::int64_t old_length) noexcept {
  const Answer reserved = allocate(file, FALLOC_FL_KEEP_SIZE, length);
  if (reserved == Answer::failed) cut_back(file, static_cast<std::size_t>(old_length));
  return reserved;
}

Answer has_room(const Handle& file, std::size_t growth) noexcept {
  struct statfs info {};
  if (retry([&] { return sys::fstatfs(file.get(), &info); }) != 0) return Answer::failed;
  // A file system that gives no figures at all (some FUSE ones, fusefat)
  // cannot show room.
  if (info.f_blocks == 0) return Answer::lacking;
  const auto unit = static_cast<unsigned long long>(info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
  // With a block to spare: the last one of the growth may be partly used.
  return static_cast<unsigned long long>(info.f_bavail) * unit >= growth + unit
             ? Answer::ok
             : Answer::refused;
}

// The folder's own descriptor, an O_PATH one, answers fstatfs.
Answer fits(const FolderPlace& folder, std::size_t length) noexcept {
  if (!within_size_limit(length)) return Answer::refused;
  const Answer room = has_room(folder.folder, length);
  return room == Answer::failed ? Answer::lacking : room;
}

// close(dup): every close of an open file description runs the file
// system's flush, which is where NFS, SMB and FUSE report a write they
// could not make; the job's own descriptor stays for the commit.
Answer flush(const Handle& file) noexcept {
  const int copy = sys::dup(file.get());
  if (copy < 0) return Answer::failed;
  return sys::close(copy) == 0 ? Answer::ok : Answer::failed;
}

namespace {

// Whether the file has an access ACL: one the folder's default gave it, say.
// A file system without ACLs has none; an error may hide one.
bool has_acl(int fd) noexcept {
  if (retry([&] { return sys::fgetxattr(fd, acl_name, nullptr, 0); }) >= 0) return true;
  return errno != ENODATA && errno != EOPNOTSUPP;
}

// What a file system that keeps no modes (FAT, exFAT, some FUSE) answers
// a change of mode or owner on a file of the caller's own.
bool keeps_no_modes(int error) noexcept {
  return error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

}  // namespace

Answer give_access(Temporary& temporary, const FileAccess& access) noexcept {
  const int fd = temporary.file.get();
  // The temporary's owner and group, as the system gave them (the caller's,
  // or a setgid folder's group): a file that has the old owner and group
  // already, as a caller's own kolmu.bmp in its own folder has, needs no
  // change of owner. Giving a file away is root's alone, and even root may
  // be refused (an owner the user namespace does not map): the file then
  // stays the caller's, whatever the reason; but the group alone may still
  // be given, as a member of it may, so a group-shared file stays shared.
  // Any other group gets nothing: the old group's bits, or its ACL, would
  // go to users who had none of them. A file that cannot be looked at is
  // taken to have another group.
  struct stat info {};
  const bool seen = sys::fstat(fd, &info) == 0;
  bool same_group = seen && info.st_gid == access.group;
  if (!seen || info.st_uid != access.owner || !same_group) {
    same_group = sys::fchown(fd, access.owner, access.group) == 0 ||
                 sys::fchown(fd, static_cast<uid_t>(-1), access.group) == 0 || same_group;
  }
  const unsigned mode = same_group ? access.mode : access.mode & ~070u;
  const bool copy_acl = same_group && access.acl_length > 0;
  // An unnamed temporary is made with the old mode: where the umask took
  // nothing from it and the folder gave it no ACL of its own, it has the
  // access it is to have already, and a change (a write of the inode in
  // the file system's journal) would set what is there.
  if (!copy_acl && seen && (info.st_mode & 07777u) == mode && !has_acl(fd)) return Answer::ok;
  // Where the file system keeps ACLs, setting the access ACL sets all nine
  // mode bits from it (the owner's, the mask's, everyone else's) and puts
  // it in place of any the file inherited from the folder's default: one
  // call gives the old file's ACL, or, where it had none, an ACL of the
  // three classes alone, which the kernel keeps as the mode itself and no
  // ACL at all. So an inherited ACL never outlives the call, and its named
  // users never get, through the mask the mode sets, what they could not
  // have of the old file.
  unsigned char bare[4 + 3 * 8] = {acl_version};
  const unsigned char* acl = access.acl;
  std::size_t acl_length = access.acl_length;
  if (!copy_acl) {
    const unsigned classes[3][2] = {{acl_user_obj, mode >> 6 & 7},
                                    {acl_group_obj, mode >> 3 & 7},
                                    {acl_other, mode & 7}};
    for (int i = 0; i < 3; ++i) {
      unsigned char* entry = bare + 4 + 8 * i;
      entry[0] = static_cast<unsigned char>(classes[i][0]);
      entry[2] = static_cast<unsigned char>(classes[i][1]);
      std::memset(entry + 4, 0xff, 4);  // no id
    }
    acl = bare;
    acl_length = sizeof bare;
  }
  if (sys::fsetxattr(fd, acl_name, acl, acl_length, 0) == 0) return Answer::ok;
  // No ACLs here (EOPNOTSUPP), or not this one (no room for it, an id the
  // namespace does not map): whatever was inherited goes, and the mode is
  // set as it is, the group's own bits, never widened.
  if (sys::fremovexattr(fd, acl_name) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
    return Answer::failed;
  if (retry([&] { return sys::fchmod(fd, mode); }) != 0)
    return keeps_no_modes(errno) ? Answer::lacking : Answer::failed;
  return Answer::ok;
}

// As the file system reports it, measured after the changes it refused:
// no class of user may do more with the new file than with the old, and a
// group other than the old file's gets nothing.
Answer access_not_wider(const Temporary& temporary, const FileAccess& access) noexcept {
  struct stat info {};
  if (sys::fstat(temporary.file.get(), &info) != 0) return Answer::failed;
  const unsigned now = info.st_mode & 0777u;
  if ((now & ~access.mode) != 0) return Answer::refused;
  if (info.st_gid != access.group && (now & 070u) != 0) return Answer::refused;
  return Answer::ok;
}

Answer name_first(const FolderPlace& folder, Temporary& temporary, const char* name) noexcept {
  const int at = folder.folder.get();
  int linked = -1;
  char path[40] = {};
  if (temporary.unnamed && temporary.name[0] == '\0') {
    linked = link_unnamed(temporary.file.get(), at, name, path);
  } else {
    linked = sys::linkat(at, temporary.name, at, name, 0);
  }
  if (linked == 0) return Answer::ok;  // a named temporary's own name goes as it dies
  if (errno == EEXIST) return Answer::taken;
  if (path[0] != '\0' && unreachable(path, errno)) return Answer::unreachable;
  if (errno == EACCES || errno == EROFS) return Answer::refused;
  return lacks_links(errno) ? Answer::lacking : Answer::failed;
}

// EINVAL: a file system that cannot keep from replacing.
Answer name_first_by_rename(const FolderPlace& folder, Temporary& temporary,
                            const char* name) noexcept {
  if (temporary.name[0] == '\0') return Answer::failed;
  if (retry([&] { return sys::rename_noreplace(folder.folder.get(), temporary.name, name); }) ==
      0) {
    temporary.name[0] = '\0';
    return Answer::ok;
  }
  if (errno == EEXIST) return Answer::taken;
  return lacks_call(errno) ? Answer::lacking : Answer::failed;
}

Answer replace(const FolderPlace& folder, Temporary& temporary, const char* name) noexcept {
  if (temporary.name[0] == '\0') return Answer::failed;
  if (retry([&] { return sys::renameat(folder.folder.get(), temporary.name, name); }) == 0) {
    temporary.name[0] = '\0';
    return Answer::ok;
  }
  // EPERM: another user's kolmu.bmp in a sticky folder; EBUSY: a mount point.
  if (errno == EPERM || errno == EBUSY) return Answer::refused;
  return is_lease(errno) ? Answer::busy : Answer::failed;
}

namespace {

// Only the regular file looked at, with no other name: a hard link would
// carry the mix into another file.
Answer check_in_place(int fd, const FileId& id, const FileId* avoid, std::size_t avoid_count,
                      std::int64_t* length) noexcept {
  struct stat info {};
  if (sys::fstat(fd, &info) != 0) return Answer::failed;
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || !(id_of(info) == id))
    return Answer::refused;
  for (std::size_t i = 0; i < avoid_count; ++i)
    if (id_of(info) == avoid[i]) return Answer::refused;
  if (length != nullptr) *length = info.st_size;
  return Answer::ok;
}

}  // namespace

// O_NOFOLLOW, and O_NONBLOCK so that a FIFO put there meanwhile, with a
// reader or without, never blocks, and a lease is answered busy, never
// waited on.
Answer open_in_place(const FolderPlace& folder, const char* name, OldFile& old,
                     const FileId* avoid, std::size_t avoid_count, Handle& file) noexcept {
  Handle held(retry([&] {
    return sys::openat(folder.folder.get(), name,
                       O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  }));
  if (!held.valid()) {
    if (is_lease(errno)) return Answer::busy;
    return is_refusal(errno) || errno == ELOOP || errno == ENXIO ? Answer::refused
                                                                  : Answer::failed;
  }
  if (const Answer checked = check_in_place(held.get(), old.id, avoid, avoid_count, nullptr);
      checked != Answer::ok)
    return checked;
  file = std::move(held);
  return Answer::ok;
}

// Checked again once the lock is held, as a link may be made meanwhile,
// and the length measured then.
Answer lock_in_place(const Handle& file, OldFile& old, const FileId* avoid,
                     std::size_t avoid_count) noexcept {
  if (retry([&] { return sys::lock(file.get()); }) != 0)
    return errno == EAGAIN || errno == EACCES ? Answer::busy : Answer::failed;
  return check_in_place(file.get(), old.id, avoid, avoid_count, &old.length);
}

Answer unlock(const Handle& file) noexcept {
  return sys::unlock(file.get()) == 0 ? Answer::ok : Answer::failed;
}

Answer make_output(const FolderPlace& folder, const char* name, Handle& file) noexcept {
  const int fd = retry([&] {
    return sys::openat(folder.folder.get(), name,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  });
  if (fd < 0) {
    if (errno == EEXIST) return Answer::taken;
    return is_refusal(errno) ? Answer::refused : Answer::failed;
  }
  file = Handle(fd);
  return Answer::ok;
}

// Judged once moved, under a name that only this job knows: what is judged
// then is what is removed. A file system that cannot rename without
// replacing (EINVAL) moves nothing, and the file stays, empty.
Answer take_away(const FolderPlace& folder, const char* name, const Handle& file,
                 std::uint64_t bits) noexcept {
  const int at = folder.folder.get();
  char aside[32];
  temporary_name(bits, aside);
  if (retry([&] { return sys::rename_noreplace(at, name, aside); }) != 0) {
    if (errno == EEXIST) return Answer::taken;
    return errno == EPERM ? Answer::refused : Answer::failed;
  }
  struct stat own {}, moved {};
  if (sys::fstat(file.get(), &own) == 0 &&
      sys::fstatat(at, aside, &moved, AT_SYMLINK_NOFOLLOW) == 0 && id_of(moved) == id_of(own) &&
      sys::unlinkat(at, aside) == 0)
    return Answer::ok;
  // Another program's file, put at the name meanwhile, or the job's that
  // would not go: back where it was, unless the name was taken again.
  retry([&] { return sys::rename_noreplace(at, aside, name); });
  return Answer::failed;
}

Answer extend_with_zeros(const Handle& file, std::int64_t from, std::size_t to) noexcept {
  static const unsigned char zeros[16384] = {};
  auto at = static_cast<std::size_t>(from);
  while (at < to) {
    const std::size_t count = to - at < sizeof zeros ? to - at : sizeof zeros;
    const ssize_t n = retry([&] {
      return sys::pwrite(file.get(), zeros, count, static_cast<off_t>(at));
    });
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      cut_back(file, static_cast<std::size_t>(from));
      // fusefat writes a file from its start on only.
      return error == EPERM || error == EOPNOTSUPP || error == EINVAL ? Answer::lacking
                                                                      : Answer::failed;
    }
    at += static_cast<std::size_t>(n);
  }
  return Answer::ok;
}

Answer set_length(const Handle& file, std::size_t length) noexcept {
  return retry([&] { return sys::ftruncate(file.get(), static_cast<off_t>(length)); }) == 0
             ? Answer::ok
             : Answer::failed;
}

// A cut to the length the file already has still frees the blocks a
// failed reservation got past its end. Past the file-size limit nothing is
// cut: the job never wrote there, and a file another program cut between
// the look and the cut would be grown, and SIGXFSZ end the host.
Answer cut_back(const Handle& file, std::size_t length) noexcept {
  if (!within_size_limit(length)) return Answer::ok;
  struct stat info {};
  if (sys::fstat(file.get(), &info) != 0) return Answer::failed;
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) < length) return Answer::ok;
  return set_length(file, length);
}

Answer finish(Handle& file) noexcept { return file.close() ? Answer::ok : Answer::failed; }

}  // namespace primitive

}  // namespace kolmu_impl::platform
