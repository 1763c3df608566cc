#pragma once

// A file system in memory behind platform/linux/linux_calls.h: linked in place of
// platform/linux/linux_calls.cpp (as tests/fault_calls.cpp is), it answers every
// call the file layer makes from a world a test or fuzzer sets up. One
// folder, the current one, holds the entries; files are byte vectors.
// What the real disk cannot arrange for a test running as root is a
// setting here: another caller, owners and modes, ACLs, sticky and
// append-only folders, read-only mounts, file systems without hard links,
// O_TMPFILE or permissions, a missing /proc, a thread whose descriptor
// table is its own, file-size limits, a full disk, leases and locks held
// by other programs. Events scheduled by the kind of call (the third lock,
// the first rename) fail that call or act as another program would just
// before it is made. Single-threaded use only.

#include <sys/types.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kolmu_impl::test::sim {

using Bytes = std::vector<unsigned char>;

// The kinds of call the file layer makes, as events are aimed at them. An
// open with O_CREAT or O_TMPFILE is a create, one with O_PATH or
// O_DIRECTORY the folder's; lstat is any stat by name.
enum class Call {
  folder, open, create, fstat, lstat, access, read, write, reserve, truncate, chmod, chown,
  close, rename, unlink, link, get_acl, set_acl, lock, flags, limit, mix, allocate,
  dup, rename2, remove_acl, unlock, inode_flags, room, ids, groups, clock, pause,
  count
};
const char* name_of(Call call);

enum class Kind { regular, folder, fifo, terminal, link };

// What a file system can do; the defaults are ext4's.
struct Capabilities {
  bool hard_links = true;
  bool tmpfile = true;
  bool permissions = true;  // false: modes and owners are fixed (FAT, exFAT)
  bool xattrs = true;       // ACLs
  bool reserve = true;      // fallocate
  bool rename_noreplace = true;  // renameat2's RENAME_NOREPLACE (not NFS)
  bool attributes = true;   // statx reports STATX_ATTR_APPEND
  bool inode_flags = true;  // FS_IOC_GETFLAGS; false: it answers ENOTTY
  bool figures = true;      // statfs gives its blocks (not some FUSE ones)
};

struct World {
  uid_t uid = 0, gid = 0;  // the caller's effective ids
  std::vector<gid_t> groups;  // its supplementary groups
  uid_t folder_owner = 0;
  gid_t folder_group = 0;
  mode_t folder_mode = 0755;  // with S_ISVTX for a sticky folder
  bool append_only = false;   // the folder's attribute: only where can.inode_flags
  bool read_only = false;     // the mount
  Capabilities can;
  mode_t fixed_mode = 0755;   // every file's mode where !can.permissions
  long magic = 0xEF53;        // statfs's f_type: ext4's
  bool proc = true;           // /proc is mounted
  // The caller runs in a thread that unshared its descriptor table:
  // /proc/self/fd/N then names the process leader's descriptor N.
  bool own_table = false;
  // A sandbox (a strict seccomp profile) that refuses faccessat2: EPERM.
  bool access_refused = false;
  // faccessat2 with AT_EMPTY_PATH, asked of a descriptor (5.8 on); false:
  // EINVAL, as glibc answers where the kernel has no faccessat2.
  bool access_by_descriptor = true;
  // What linkat answers a link from a descriptor (AT_EMPTY_PATH): ENOENT,
  // as a kernel before 6.10 answers any caller without
  // CAP_DAC_READ_SEARCH; EPERM or ENOSYS, a sandbox; 0, allowed to the
  // credentials that opened the file, as from 6.10.
  int empty_link_error = ENOENT;
  mode_t umask = 022;
  // Not 0: what fchmod answers on any file, as a file system that takes no
  // mode change answers (a FUSE one without the call: ENOSYS), its files'
  // modes still kept and shown.
  int chmod_error = 0;
  Bytes default_acl;          // the folder's, given to new files
  std::uint64_t size_limit = ~std::uint64_t{0};  // RLIMIT_FSIZE
  std::uint64_t free_bytes = std::uint64_t{1} << 40;
};

// What another program does, or how a call fails, just before a call of
// kind `call` is made for the `nth` time (0: the first).
enum class Act {
  fail,          // the call fails with `error` and does nothing
  short_io,      // a read or write moves half of what was asked
  swap_fifo,     // `name` is replaced by a FIFO
  swap_folder,   // ... by a folder
  swap_link,     // ... by a symbolic link to `target`
  swap_foreign,  // ... by another user's file of the same length
  swap_hard,     // ... by a second name of `target`
  grow,          // `name` grows by 17 bytes
  cut,           // `name` is cut to half its length
  remove,        // `name` is removed
  create,        // `name` is made anew: another job's output, 100 bytes
  link_more,     // `name` gets a second name, "other.bmp"
  take_lock,     // another program locks `name` and writes 17 bytes over its start
  take_lease,    // another program takes a lease on `name`
  read_only,     // `name` loses its write bits
  swap_terminal, // `name` is replaced by a terminal
  grow_huge,     // `name` shows 2 GiB, as a sparse file grown that far would
  hide_proc,     // /proc goes: none from then on
  count
};
const char* name_of(Act act);

struct Event {
  Call call = Call::open;
  int nth = 0;
  Act act = Act::fail;
  int error = 5;  // EIO
  std::string name = "kolmu.bmp";
  std::string target = "a";
};

// A file's bytes: its own, or, from put_shared, the caller's own vector
// lent until the first change, which takes a copy. A fuzzer lays out
// megabytes on every job that hardly any job writes: copied, they were a
// fifth of its time. Every change goes through edit() or the calls below
// it, so that lent bytes are never written. A copy lends the same bytes.
class Content {
 public:
  using value_type = unsigned char;
  using const_iterator = Bytes::const_iterator;
  using iterator = const_iterator;

  const Bytes& get() const { return lent_ != nullptr ? *lent_ : own_; }
  operator const Bytes&() const { return get(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const unsigned char* data() const { return get().data(); }
  unsigned char operator[](std::size_t i) const { return get()[i]; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  // Whether these are `bytes` themselves, lent and not changed since.
  bool lent_from(const Bytes& bytes) const { return lent_ == &bytes; }

  Bytes& edit();
  unsigned char* writable() { return edit().data(); }
  void resize(std::size_t length, unsigned char value = 0) { edit().resize(length, value); }
  void assign(std::size_t length, unsigned char value) {
    lent_ = nullptr;
    own_.assign(length, value);
  }
  void clear() {
    lent_ = nullptr;
    own_.clear();
  }
  Content& operator=(const Bytes& bytes) {
    lent_ = nullptr;
    own_ = bytes;
    return *this;
  }
  // The caller's `bytes`, which must stay as they are and where they are
  // until the file is changed or the next reset.
  void lend(const Bytes& bytes) {
    own_.clear();
    lent_ = &bytes;
  }
  // Its own vector, for another file to write over: none while lent.
  Bytes& own() { return own_; }

 private:
  Bytes own_;
  const Bytes* lent_ = nullptr;
};

inline bool operator==(const Content& a, const Bytes& b) { return &a.get() == &b || a.get() == b; }
inline bool operator==(const Bytes& a, const Content& b) { return b == a; }
inline bool operator!=(const Content& a, const Bytes& b) { return !(a == b); }
inline bool operator!=(const Bytes& a, const Content& b) { return !(b == a); }

struct Node {
  std::uint64_t id = 0;
  Kind kind = Kind::regular;
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
  int links = 1;      // names in the folder
  int opened = 0;     // descriptors open on it
  Content bytes;
  std::uint64_t reserved = 0;  // bytes allocated past what is written
  Bytes acl;          // system.posix_acl_access; empty: none
  bool acl_broken = false;     // reading it fails (EIO)
  bool bound = false;          // a mount point: never renamed over or removed
  // Another program's lease, broken this many milliseconds after the
  // first open that conflicts with it (never: ~0); 0 when there is none.
  std::uint64_t lease = 0;
  std::uint64_t lease_ends = 0;  // once a break has begun
  // The OFD lock: 0 free, -1 another program's (until `lock_ends` on the
  // simulated clock), else the open file description that holds it.
  int lock_owner = 0;
  std::uint64_t lock_ends = 0;
  bool excl_tmpfile = false;   // made O_TMPFILE | O_EXCL: never to be named
  bool foreign_fs = false;     // not on the folder's file system
  std::string target;          // a link's
  bool made_by_job = false;
  std::uint64_t changes = 0;   // writes, cuts and mode changes
  std::uint64_t shown_length = 0;  // stat's size where not 0, past the bytes kept
};

// true: every call goes to the real system instead (tests/sim_disk.cpp),
// in the current directory, still recorded, and failed where a `fail`
// event says; other programs' actions are the simulation's alone. The
// world stays as it is until the next reset.
void use_disk(bool disk);

// Empties the file system and sets its world: the folder alone.
void reset(const World& world);
const World& world();

// Lays out an entry; returns its node.
Node& put(const std::string& name, const Bytes& bytes, mode_t mode = 0644);
Node& put(const std::string& name, Kind kind, mode_t mode = 0644);
// The same, lending `bytes` rather than copying them (Content): they
// must stay unchanged, and alive, until the next reset.
Node& put_shared(const std::string& name, const Bytes& bytes, mode_t mode = 0644);
// A second name for the node at `existing`.
void link_name(const std::string& existing, const std::string& name);
// The node at `name`, or null.
Node* at(const std::string& name);
std::vector<std::string> names();

// Whether an inode-flags call failing with `error` says the file system
// keeps no such flags (ENOTTY, the kernel's; EINVAL, ntfs-3g's;
// EOPNOTSUPP), as the file layer reads it. No file system that says so
// has an append-only folder: the world cannot pair the two.
bool disowns_flags(int error);

// Aborts on an event that would make a world that cannot be (an
// append-only folder whose file system disowns the flag).
void schedule(const Event& event);

struct Record {
  std::vector<Call> log;
  std::vector<std::string> names;  // beside each call: its name, as fault_calls records it
  std::vector<int> flags;          // ... and its flags or mode
  std::vector<int> errors;         // ... and the errno it failed with, 0 where it did not
  std::vector<unsigned> create_modes;  // the mode every create asked for
  std::vector<int> fired;          // indices in `log` before which an event acted
  std::vector<Event> events;       // those events, in the same order
  int open_descriptors = 0;
  int foreign_closes = 0;
  int allocated = 0, released = 0;
  bool took_terminal = false;      // a terminal opened without O_NOCTTY
  std::string broken;              // what the caller did that the kernel would punish
  Call broken_by = Call::count;    // ... in which call
  std::uint64_t broken_length = 0; // ... growing a file to this length
};
const Record& record();

// Every node alive, by id: what changed, and what is left.
const std::map<std::uint64_t, Node>& nodes();

// The kernel's ACL value: a version word, then entries of tag, bits, id.
Bytes acl(mode_t mode, bool with_mask = false, unsigned mask = 7);

}  // namespace kolmu_impl::test::sim
