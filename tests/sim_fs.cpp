// Replaces platform/linux/linux_calls.cpp where the simulated file system is
// linked (tests/sim_fs.h): every definition that file holds is here.
//
// The rules are the kernel's as far as the file layer can tell them apart:
// search permission on the folder for every name, write and search to add
// or remove one, the sticky folder's owner rule, the append-only folder's
// refusal to remove or replace, EROFS before permissions on a read-only
// mount, an unnamed file named only through /proc with AT_SYMLINK_FOLLOW,
// SIGXFSZ for a write or a growth past the file-size limit.

#include "sim_fs.h"

#include "native.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/linux/linux_calls.h"
#include "tests/sim_disk.h"

// KOLMU_SIM_ASAN: the windows are poisoned between jobs. Set by the
// build where this file is not instrumented but the program it is linked
// into is (fuzz/CMakeLists.txt), so the runtime's calls are there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOLMU_SIM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KOLMU_SIM_ASAN 1
#endif
#ifdef KOLMU_SIM_ASAN
#include <sanitizer/asan_interface.h>
// The runtime's own calls: the header's macros are empty where this file
// is not instrumented.
#define KOLMU_POISON(at, length) __asan_poison_memory_region((at), (length))
#define KOLMU_UNPOISON(at, length) __asan_unpoison_memory_region((at), (length))
#endif

namespace kolmu_impl::test::sim {
namespace {

// An open file description: what dup shares, with its offset and its OFD
// lock.
struct Descriptor {
  std::uint64_t node = 0;
  int flags = 0;
  int description = 0;
};
struct Description {
  std::uint64_t offset = 0;
  int count = 0;  // descriptors on it
};

constexpr std::uint64_t folder_id = 1;

struct State {
  World world;
  std::map<std::uint64_t, Node> nodes;
  std::map<std::string, std::uint64_t> entries;
  std::map<int, Descriptor> table;
  std::map<int, Descriptor> leader;  // the process leader's, for own_table
  std::map<int, Description> descriptions;
  int next_description = 1;
  std::uint64_t now = 1000;  // the simulated clock, in milliseconds
  std::uint64_t next_id = 2;
  std::uint64_t draws = 0;
  std::vector<Event> events;
  std::vector<bool> done;
  int counts[static_cast<int>(Call::count)] = {};
  Record record;
  bool disk = false;
} s;

// Windows given back are kept for the next job, poisoned meanwhile:
// fresh megabytes from the allocator cost page faults on every job.
struct Pool {
  std::vector<std::pair<std::size_t, unsigned char*>> free;
  std::map<unsigned char*, std::size_t> lent;
  static void drop(const std::pair<std::size_t, unsigned char*>& kept) {
#ifdef KOLMU_SIM_ASAN
    KOLMU_UNPOISON(kept.second, kept.first);
#endif
    delete[] kept.second;
  }
  ~Pool() {
    for (const auto& kept : free) drop(kept);
  }
} pool;

// The byte vectors of nodes gone, kept for the next nodes: a fuzzer lays
// out megabytes on every job, and fresh ones cost page faults.
std::vector<Bytes> spares;

// A spare keeps its length and its last bytes until it is taken: put()
// writes over them whole, so that only what grows is cleared first.
void keep_bytes(Node& gone) {
  Bytes& own = gone.bytes.own();
  if (own.capacity() >= 4096 && spares.size() < 8) spares.push_back(std::move(own));
}

Node& node(std::uint64_t id) { return s.nodes.at(id); }

}  // namespace

Bytes& Content::edit() {
  if (lent_ != nullptr) {
    // Into a spare's memory, by memcpy, as put() copies (below).
    if (own_.capacity() < lent_->size() && !spares.empty()) {
      own_ = std::move(spares.back());
      spares.pop_back();
    }
    own_.resize(lent_->size());
    if (!lent_->empty()) std::memcpy(own_.data(), lent_->data(), lent_->size());
    lent_ = nullptr;
  }
  return own_;
}

namespace {
Node& folder() { return node(folder_id); }

// A node of `kind`; `spare`: its bytes in a spare's memory, cleared unless
// they are to be written over whole.
enum class Spare { cleared, overwritten, none };
Node& make(Kind kind, mode_t mode, Spare spare = Spare::cleared) {
  Node& made = s.nodes[s.next_id];
  made.id = s.next_id++;
  made.kind = kind;
  made.mode = mode & 07777;
  made.uid = s.world.uid;
  made.gid = s.world.gid;
  made.links = 0;
  if (spare != Spare::none && !spares.empty()) {
    made.bytes.own() = std::move(spares.back());
    spares.pop_back();
    if (spare == Spare::cleared) made.bytes.clear();
  }
  return made;
}

void forget_if_unused(std::uint64_t id) {
  const auto found = s.nodes.find(id);
  if (found != s.nodes.end() && id != folder_id && found->second.links <= 0 && found->second.opened <= 0) {
    keep_bytes(found->second);
    s.nodes.erase(found);
  }
}

bool is_root() { return s.world.uid == 0; }

// The permission class's bits of `n` for the caller: 4 read, 2 write, 1 search.
unsigned class_bits(const Node& n) {
  const mode_t mode = s.world.can.permissions ? n.mode : s.world.fixed_mode;
  const uid_t owner = s.world.can.permissions ? n.uid : s.world.uid;
  if (s.world.uid == owner) return mode >> 6 & 7;
  if (s.world.gid == n.gid || std::count(s.world.groups.begin(), s.world.groups.end(), n.gid) > 0)
    return mode >> 3 & 7;
  return mode & 7;
}

bool may(const Node& n, unsigned bits) {
  if (is_root()) return (bits & 1) == 0 || n.kind == Kind::folder || (n.mode & 0111) != 0;
  return (class_bits(n) & bits) == bits;
}

// A name in the folder may be added or removed.
int may_change_folder() {
  if (s.world.read_only) return EROFS;
  if (!may(folder(), 3)) return EACCES;
  return 0;
}

// The sticky rule, and the append-only one, for removing or replacing `n`.
int may_remove(const Node& n) {
  if (s.world.append_only) return EPERM;
  if (n.bound) return EBUSY;
  if ((folder().mode & S_ISVTX) != 0 && !is_root() && s.world.uid != folder().uid && s.world.uid != n.uid)
    return EPERM;
  return 0;
}

struct Resolved {
  std::uint64_t id = 0;   // 0: no such entry
  std::string name;       // its name in the folder, when it is in the folder
  bool in_folder = false;
  bool magic = false;     // a /proc/self/fd link, not followed
};

std::uint64_t follow_links(std::uint64_t id, int& error) {
  for (int depth = 0; id != 0 && node(id).kind == Kind::link; ++depth) {
    if (depth == 8) {
      error = ELOOP;
      return 0;
    }
    const auto found = s.entries.find(node(id).target);
    id = found == s.entries.end() ? 0 : found->second;
  }
  return id;
}

// Resolves `name` from `dirfd`; 0 or an errno. A missing last name is 0
// with r.id 0 and r.name set, so that a create can make it.
int resolve(int dirfd, const char* name, bool follow, Resolved& r) {
  std::string path = name;
  if (path.rfind("/proc/", 0) == 0) {
    if (!s.world.proc) return ENOENT;
    int fd = -1;
    char kind[16] = {};
    int used = 0;
    if (std::sscanf(path.c_str(), "/proc/%15[a-z-]/fd/%d%n", kind, &fd, &used) < 2) return ENOENT;
    const std::string self = kind;
    if (self != "self" && self != "thread-self") return ENOENT;
    const auto& table = self == "self" && s.world.own_table ? s.leader : s.table;
    const auto found = table.find(fd);
    if (found == table.end()) return ENOENT;
    const std::string rest = path.substr(static_cast<std::size_t>(used));
    if (rest.empty()) {
      r.id = found->second.node;
      r.magic = !follow;
      return 0;
    }
    if (rest[0] != '/' || found->second.node != folder_id) return ENOTDIR;
    dirfd = AT_FDCWD;
    path = rest.substr(1);
  } else if (!path.empty() && path[0] == '/') {
    return ENOENT;  // nothing outside the folder
  }
  if (dirfd != AT_FDCWD) {
    const auto found = s.table.find(dirfd);
    if (found == s.table.end()) return EBADF;
    if (found->second.node != folder_id) return ENOTDIR;
  }
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  if (path.empty()) return ENOENT;
  if (path == "." || path == "..") {
    if (!is_root() && !may(folder(), 1)) return EACCES;
    r.id = folder_id;
    return 0;
  }
  if (path.find('/') != std::string::npos) return ENOENT;
  if (path.size() > 255) return ENAMETOOLONG;
  if (!may(folder(), 1)) return EACCES;
  r.name = path;
  r.in_folder = true;
  const auto found = s.entries.find(path);
  r.id = found == s.entries.end() ? 0 : found->second;
  if (follow && r.id != 0 && node(r.id).kind == Kind::link) {
    int error = 0;
    r.id = follow_links(r.id, error);
    r.in_folder = false;
    if (error != 0) return error;
    if (r.id == 0) return ENOENT;
  }
  return 0;
}

// Fills `info` as fstat would.
void describe(const Node& n, struct stat* info) {
  std::memset(info, 0, sizeof *info);
  info->st_dev = n.foreign_fs ? 2 : 1;
  info->st_ino = n.id;
  const mode_t kind = n.kind == Kind::regular    ? S_IFREG
                      : n.kind == Kind::folder   ? S_IFDIR
                      : n.kind == Kind::fifo     ? S_IFIFO
                      : n.kind == Kind::terminal ? S_IFCHR
                                                 : S_IFLNK;
  const bool fixed = !s.world.can.permissions && n.kind != Kind::link;
  info->st_mode = kind | (fixed ? s.world.fixed_mode : n.mode);
  info->st_uid = fixed ? s.world.uid : n.uid;
  info->st_gid = fixed ? s.world.gid : n.gid;
  info->st_nlink = static_cast<nlink_t>(n.kind == Kind::folder ? 2 : n.links);
  info->st_size = n.kind == Kind::link ? static_cast<off_t>(n.target.size()) : static_cast<off_t>(n.bytes.size());
  if (n.shown_length != 0) info->st_size = static_cast<off_t>(n.shown_length);
  info->st_blksize = 4096;
  info->st_blocks = static_cast<blkcnt_t>((n.bytes.size() + n.reserved + 511) / 512);
}

std::uint64_t used_bytes() {
  std::uint64_t used = 0;
  for (const auto& [id, n] : s.nodes) used += n.bytes.size() + n.reserved;
  return used;
}

std::uint64_t room() {
  const std::uint64_t used = used_bytes();
  return used >= s.world.free_bytes ? 0 : s.world.free_bytes - used;
}

// The byte length `n` may grow to before the kernel would send SIGXFSZ,
// which ends the host: recorded as broken, the growth refused.
bool past_limit(std::uint64_t length) {
  if (length <= s.world.size_limit) return false;
  s.record.broken = "grew a file past the file-size limit: SIGXFSZ would end the host";
  s.record.broken_by = s.record.log.empty() ? Call::count : s.record.log.back();
  s.record.broken_length = length;
  return true;
}

void name_entry(const std::string& name, std::uint64_t id) {
  const auto old = s.entries.find(name);
  if (old != s.entries.end()) {
    const std::uint64_t was = old->second;
    if (was == id) return;
    --node(was).links;
    s.entries.erase(old);
    forget_if_unused(was);
  }
  s.entries[name] = id;
  ++node(id).links;
}

void drop_entry(const std::string& name) {
  const auto found = s.entries.find(name);
  if (found == s.entries.end()) return;
  const std::uint64_t id = found->second;
  s.entries.erase(found);
  --node(id).links;
  forget_if_unused(id);
}

// Another program's doing, just before a call.
void act(const Event& e) {
  const auto found = s.entries.find(e.name);
  Node* there = found == s.entries.end() ? nullptr : &node(found->second);
  const std::size_t length = there != nullptr ? there->bytes.size() : 0;
  auto replace_with = [&](Kind kind) -> Node& {
    Node& made = make(kind, kind == Kind::folder ? 0755 : 0644);
    name_entry(e.name, made.id);
    return made;
  };
  switch (e.act) {
    case Act::fail:
    case Act::short_io:
    case Act::count: break;
    case Act::hide_proc: s.world.proc = false; break;
    case Act::swap_fifo: replace_with(Kind::fifo); break;
    case Act::swap_folder: replace_with(Kind::folder); break;
    case Act::swap_link: replace_with(Kind::link).target = e.target; break;
    case Act::swap_foreign: {
      Node& made = replace_with(Kind::regular);
      made.uid = s.world.uid + 1000;
      made.gid = s.world.gid + 1000;
      made.mode = 0666;
      made.bytes.assign(length, 0xEE);
      break;
    }
    case Act::swap_hard: {
      const auto target = s.entries.find(e.target);
      if (target != s.entries.end()) name_entry(e.name, target->second);
      break;
    }
    case Act::grow:
      if (there != nullptr) there->bytes.resize(length + 17, 0x17), ++there->changes;
      break;
    case Act::cut:
      if (there != nullptr) there->bytes.resize(length / 2), ++there->changes;
      break;
    case Act::remove: drop_entry(e.name); break;
    case Act::create: {
      Node& made = replace_with(Kind::regular);
      made.bytes.assign(100, 0xC1);
      break;
    }
    case Act::link_more:
      if (there != nullptr) name_entry("other.bmp", there->id);
      break;
    case Act::take_lock:
      // Held for 30 ms, within any wait the layer allows.
      if (there != nullptr && there->lock_owner == 0) there->lock_owner = -1, there->lock_ends = s.now + 30;
      break;
    case Act::take_lease:
      if (there != nullptr) there->lease = 30, there->lease_ends = 0;
      break;
    case Act::read_only:
      if (there != nullptr) there->mode &= ~0222u, ++there->changes;
      break;
    case Act::swap_terminal: replace_with(Kind::terminal).mode = 0666; break;
    case Act::grow_huge:
      if (there != nullptr) there->shown_length = std::uint64_t{1} << 31, ++there->changes;
      break;
  }
}

// Logs a call and runs what is scheduled before it; an errno when the call
// is to fail, 0 otherwise. `short_io` is set for a read or write to be cut.
int enter(Call call, const std::string& name, int flags, bool* short_io = nullptr) {
  const int index = static_cast<int>(s.record.log.size());
  s.record.log.push_back(call);
  s.record.names.push_back(name);
  s.record.flags.push_back(flags);
  s.record.errors.push_back(0);
  const int nth = s.counts[static_cast<int>(call)]++;
  int error = 0;
  for (std::size_t i = 0; i < s.events.size(); ++i) {
    const Event& e = s.events[i];
    if (s.done[i] || e.call != call || e.nth != nth) continue;
    s.done[i] = true;
    s.record.fired.push_back(index);
    s.record.events.push_back(e);
    if (e.act == Act::fail) {
      error = e.error;
    } else if (e.act == Act::short_io) {
      if (short_io != nullptr) *short_io = true;
    } else {
      act(e);
    }
  }
  return error;
}

int fail(int error) {
  if (!s.record.errors.empty()) s.record.errors.back() = error;
  errno = error;
  return -1;
}

std::string name_of_fd(int fd) {
  const auto found = s.table.find(fd);
  if (found == s.table.end()) return {};
  for (const auto& [name, id] : s.entries)
    if (id == found->second.node) return name;
  return {};
}

int lowest_free() {
  int fd = 3;
  while (s.table.count(fd) != 0) ++fd;
  return fd;
}

int open_node(std::uint64_t id, int flags) {
  const int fd = lowest_free();
  const int description = s.next_description++;
  s.descriptions[description].count = 1;
  s.table[fd] = Descriptor{id, flags, description};
  ++node(id).opened;
  ++s.record.open_descriptors;
  return fd;
}

Descriptor* descriptor(int fd) {
  const auto found = s.table.find(fd);
  return found == s.table.end() ? nullptr : &found->second;
}

bool writes(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

// The mode a new file gets: the folder's default ACL narrows it as the
// umask would otherwise.
void new_file_access(Node& made, mode_t asked) {
  if (!s.world.default_acl.empty() && s.world.can.xattrs) {
    made.acl = s.world.default_acl;
    made.mode = asked & 0777;
    // With a default ACL the umask is not applied; the group bits become the
    // ACL's mask, narrowed by what was asked.
    unsigned user = 7, mask = 7, other = 7;
    for (std::size_t at = 4; at + 8 <= made.acl.size(); at += 8) {
      const unsigned tag = made.acl[at] | unsigned{made.acl[at + 1]} << 8;
      const unsigned bits = made.acl[at + 2] & 7u;
      if (tag == 0x01) user = bits;
      if (tag == 0x10 || (tag == 0x04 && mask == 7)) mask = bits;
      if (tag == 0x20) other = bits;
    }
    made.mode = (asked & 0700 & user << 6) | (asked & 070 & mask << 3) | (asked & 07 & other);
  } else {
    made.mode = asked & 0777 & ~s.world.umask;
  }
}

// A lease held by another program meets a conflicting call: the break
// begins, and until the holder lets go the call is refused with
// EWOULDBLOCK; 0 once the lease is gone.
int meet_lease(Node& n) {
  if (n.lease == 0) return 0;
  if (n.lease_ends == 0) n.lease_ends = n.lease == ~std::uint64_t{0} ? n.lease : s.now + n.lease;
  if (s.now < n.lease_ends) return EWOULDBLOCK;
  n.lease = n.lease_ends = 0;
  return 0;
}

// What rename and renameat2 share, once the call is let through.
int move_entry(int dirfd, const char* from, const char* to) {
  Resolved source, target;
  if (const int error = resolve(dirfd, from, false, source); error != 0) return fail(error);
  if (const int error = resolve(dirfd, to, false, target); error != 0) return fail(error);
  if (source.id == 0 || !source.in_folder) return fail(ENOENT);
  if (!target.in_folder) return fail(EINVAL);
  if (const int error = may_change_folder(); error != 0) return fail(error);
  if (source.id == target.id) return 0;
  if (const int error = may_remove(node(source.id)); error != 0) return fail(error);
  if (target.id != 0) {
    Node& old = node(target.id);
    if (const int error = may_remove(old); error != 0) return fail(error);
    if (old.kind == Kind::folder && node(source.id).kind != Kind::folder) return fail(EISDIR);
    if (const int error = meet_lease(old); error != 0) return fail(error);
  }
  const std::uint64_t id = source.id;
  ++node(id).opened;  // held while its names move
  drop_entry(source.name);
  name_entry(target.name, id);
  --node(id).opened;
  return 0;
}

}  // namespace

const char* name_of(Call call) {
  constexpr const char* names_[] = {
      "folder", "open",    "create",  "fstat",      "lstat",       "access", "read",  "write",
      "reserve", "truncate", "chmod", "chown",      "close",       "rename", "unlink", "link",
      "get_acl", "set_acl", "lock",   "flags",      "limit",       "mix",    "allocate", "dup",
      "rename2", "remove_acl", "unlock", "inode_flags", "room",    "ids",    "groups", "clock", "pause"};
  static_assert(sizeof names_ / sizeof names_[0] == static_cast<int>(Call::count));
  return names_[static_cast<int>(call)];
}

const char* name_of(Act act) {
  constexpr const char* names_[] = {"fail",      "short_io", "swap_fifo", "swap_folder", "swap_link",
                                    "swap_foreign", "swap_hard", "grow",  "cut",         "remove",
                                    "create",    "link_more", "take_lock", "take_lease",  "read_only",
                                    "swap_terminal", "grow_huge", "hide_proc"};
  static_assert(sizeof names_ / sizeof names_[0] == static_cast<int>(Act::count));
  return names_[static_cast<int>(act)];
}

void use_disk(bool disk) { s.disk = disk; }

void reset(const World& world) {
  if (world.append_only && !world.can.inode_flags) {
    std::fprintf(stderr, "sim_fs: an append-only folder on a file system without the flag\n");
    std::abort();
  }
  platform::forget_kernel();
  for (auto& [id, gone] : s.nodes) keep_bytes(gone);
  s.nodes.clear();
  s.entries.clear();
  s.table.clear();
  s.leader.clear();
  s.descriptions.clear();
  s.next_description = 1;
  s.now = 1000;
  s.events.clear();
  s.done.clear();
  // Emptied, its vectors' memory kept: a fuzzer resets the world on every
  // job, and growing them again took a dozen allocations each time.
  {
    Record& r = s.record;
    auto log = std::move(r.log);
    auto names = std::move(r.names);
    auto flags = std::move(r.flags);
    auto fired = std::move(r.fired);
    auto errors = std::move(r.errors);
    r = Record{};
    log.clear();
    names.clear();
    flags.clear();
    fired.clear();
    errors.clear();
    r.log = std::move(log);
    r.names = std::move(names);
    r.flags = std::move(flags);
    r.fired = std::move(fired);
    r.errors = std::move(errors);
  }
  std::fill(std::begin(s.counts), std::end(s.counts), 0);
  s.world = world;
  s.next_id = 2;
  s.draws = 0;
  Node& dir = s.nodes[folder_id];
  dir = Node{};
  dir.id = folder_id;
  dir.kind = Kind::folder;
  dir.mode = world.folder_mode & 07777;
  dir.uid = world.folder_owner;
  dir.gid = world.folder_group;
  dir.links = 1;
  if (world.own_table) {
    // The leader's descriptors: each names a file of the host's own,
    // elsewhere on the same file system.
    Node& host_file = make(Kind::regular, 0644);
    host_file.links = 1;
    host_file.bytes.assign(64, 'h');
    for (int fd = 0; fd < 64; ++fd) s.leader[fd] = Descriptor{host_file.id, O_RDWR, 0};
    host_file.opened = 64;
  }
}

const World& world() { return s.world; }

Node& put(const std::string& name, const Bytes& bytes, mode_t mode) {
  Node& made = make(Kind::regular, mode, Spare::overwritten);
  // By memcpy over a spare's old bytes, not vector::assign's memmove:
  // under the address sanitizer memmove is a slower copy of its own.
  Bytes& own = made.bytes.edit();
  own.resize(bytes.size());
  if (!bytes.empty()) std::memcpy(own.data(), bytes.data(), bytes.size());
  name_entry(name, made.id);
  return node(made.id);
}

Node& put_shared(const std::string& name, const Bytes& bytes, mode_t mode) {
  Node& made = make(Kind::regular, mode, Spare::none);
  made.bytes.lend(bytes);
  name_entry(name, made.id);
  return node(made.id);
}

Node& put(const std::string& name, Kind kind, mode_t mode) {
  Node& made = make(kind, mode);
  name_entry(name, made.id);
  return node(made.id);
}

void link_name(const std::string& existing, const std::string& name) {
  name_entry(name, s.entries.at(existing));
}

Node* at(const std::string& name) {
  const auto found = s.entries.find(name);
  return found == s.entries.end() ? nullptr : &node(found->second);
}

std::vector<std::string> names() {
  std::vector<std::string> all;
  for (const auto& entry : s.entries) all.push_back(entry.first);
  return all;
}

bool disowns_flags(int error) { return error == ENOTTY || error == EINVAL || error == EOPNOTSUPP; }

void schedule(const Event& event) {
  if (s.world.append_only && event.call == Call::inode_flags && event.act == Act::fail && disowns_flags(event.error)) {
    std::fprintf(stderr, "sim_fs: an append-only folder on a file system without the flag\n");
    std::abort();
  }
  s.events.push_back(event);
  s.done.push_back(false);
}

const Record& record() { return s.record; }
const std::map<std::uint64_t, Node>& nodes() { return s.nodes; }

Bytes acl(mode_t mode, bool with_mask, unsigned mask) {
  Bytes value = {2, 0, 0, 0};
  auto entry = [&](unsigned tag, unsigned bits, std::uint32_t id) {
    const unsigned char e[8] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                static_cast<unsigned char>(bits), 0,
                                static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
    value.insert(value.end(), e, e + 8);
  };
  entry(0x01, mode >> 6 & 7, ~0u);
  if (with_mask) entry(0x02, 7, 4242);  // a named user, so the mask matters
  entry(0x04, mode >> 3 & 7, ~0u);
  if (with_mask) entry(0x10, mask, ~0u);
  entry(0x20, mode & 7, ~0u);
  return value;
}

}  // namespace kolmu_impl::test::sim

namespace kolmu_impl::platform::sys {

using test::sim::Call;
using test::sim::Kind;
using test::sim::Node;
using namespace test::sim;

int openat(int dirfd, const char* name, int flags, mode_t mode) noexcept {
  const bool tmpfile = (flags & O_TMPFILE) == O_TMPFILE;
  const bool create = (flags & O_CREAT) != 0 || tmpfile;
  const Call call = create ? Call::create : (flags & (O_PATH | O_DIRECTORY)) != 0 ? Call::folder : Call::open;
  if (create) s.record.create_modes.push_back(mode);
  if (const int error = enter(call, name, flags); error != 0) return fail(error);
  if (s.disk) {
    const int fd = disk::openat(dirfd, name, flags, mode);
    if (fd >= 0) ++s.record.open_descriptors;
    return fd;
  }
  Resolved r;
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if (const int error = resolve(dirfd, name, follow && !tmpfile, r); error != 0) return fail(error);
  if (tmpfile) {
    if (r.id != folder_id) return fail(r.id == 0 ? ENOENT : ENOTDIR);
    if (!s.world.can.tmpfile) return fail(EOPNOTSUPP);
    if (!writes(flags)) return fail(EINVAL);
    if (const int error = may_change_folder(); error != 0) return fail(error);
    Node& made = make(Kind::regular, mode);
    new_file_access(made, mode);
    made.made_by_job = true;
    made.excl_tmpfile = (flags & O_EXCL) != 0;
    return open_node(made.id, flags);
  }
  if (r.id == 0) {
    if (!create) return fail(ENOENT);
    if (!r.in_folder) return fail(ENOENT);
    // A link to nothing with O_CREAT and O_NOFOLLOW is ELOOP; followed,
    // it is made at the link's target.
    if (const int error = may_change_folder(); error != 0) return fail(error);
    if (room() == 0) return fail(ENOSPC);
    Node& made = make(Kind::regular, mode);
    new_file_access(made, mode);
    made.made_by_job = true;
    name_entry(r.name, made.id);
    return open_node(made.id, flags);
  }
  Node& n = node(r.id);
  if (create && (flags & O_EXCL) != 0) return fail(EEXIST);
  // Only with O_NOFOLLOW; O_PATH then opens the link itself, as the kernel does.
  if (n.kind == Kind::link && (flags & O_PATH) == 0) return fail(ELOOP);
  if ((flags & O_DIRECTORY) != 0 && n.kind != Kind::folder) return fail(ENOTDIR);
  if ((flags & O_PATH) != 0) return open_node(r.id, flags);
  if (n.kind == Kind::folder && writes(flags)) return fail(EISDIR);
  if (writes(flags) && s.world.read_only && !n.bound) return fail(EROFS);
  const unsigned want = ((flags & O_ACCMODE) != O_WRONLY ? 4u : 0u) | (writes(flags) ? 2u : 0u);
  if (!may(n, want)) return fail(EACCES);
  if (n.kind == Kind::fifo) {
    // No other end: a reader's non-blocking open succeeds, a writer's is
    // ENXIO; a blocking open would wait for ever.
    if ((flags & O_NONBLOCK) == 0) {
      s.record.broken = "opened a FIFO without O_NONBLOCK: the host would hang";
      return fail(EINTR);
    }
    if (writes(flags)) return fail(ENXIO);
  }
  if (n.kind == Kind::terminal && (flags & O_NOCTTY) == 0) s.record.took_terminal = true;
  if (n.lease != 0 && n.kind == Kind::regular) {
    if ((flags & O_NONBLOCK) == 0) {
      // A blocking open waits out the break.
      if (n.lease == ~std::uint64_t{0}) {
        s.record.broken = "a blocking open of a file whose lease is never given up: the host would hang";
        return fail(EINTR);
      }
      meet_lease(n);
      s.now = std::max(s.now, n.lease_ends);
    }
    if (const int error = meet_lease(n); error != 0) return fail(error);
  }
  return open_node(r.id, flags);
}

int fstat(int fd, struct stat* info) noexcept {
  const std::string name = name_of_fd(fd);
  if (const int error = enter(Call::fstat, name, 0); error != 0) return fail(error);
  if (s.disk) return disk::fstat(fd, info);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  describe(node(d->node), info);
  return 0;
}

int fstatat(int dirfd, const char* name, struct stat* info, int flags) noexcept {
  if (const int error = enter(Call::lstat, name, flags); error != 0) return fail(error);
  if (s.disk) return disk::fstatat(dirfd, name, info, flags);
  Resolved r;
  if (const int error = resolve(dirfd, name, (flags & AT_SYMLINK_NOFOLLOW) == 0, r); error != 0)
    return fail(error);
  if (r.id == 0) return fail(ENOENT);
  if (r.magic) {
    Node link;
    link.kind = Kind::link;
    link.mode = 0777;
    link.id = 1u << 30;
    describe(link, info);
    return 0;
  }
  describe(node(r.id), info);
  return 0;
}

int faccessat(int dirfd, const char* name, int mode, int flags) noexcept {
  // Of a descriptor: recorded under the name it was opened by, as events
  // aim at names.
  const bool of_fd = (flags & AT_EMPTY_PATH) != 0 && name[0] == '\0';
  if (const int error = enter(Call::access, of_fd ? name_of_fd(dirfd) : name, flags); error != 0)
    return fail(error);
  if (s.disk) return disk::faccessat(dirfd, name, mode, flags);
  if (s.world.access_refused) return fail(EPERM);
  if ((flags & AT_EMPTY_PATH) != 0 && !s.world.access_by_descriptor) return fail(EINVAL);
  Resolved r;
  if (of_fd) {
    const Descriptor* d = descriptor(dirfd);
    if (d == nullptr) return fail(EBADF);
    r.id = d->node;
  } else if (const int error = resolve(dirfd, name, (flags & AT_SYMLINK_NOFOLLOW) == 0, r);
             error != 0) {
    return fail(error);
  }
  if (r.id == 0) return fail(ENOENT);
  const Node& n = node(r.id);
  if ((mode & W_OK) != 0 && s.world.read_only && !n.bound) return fail(EROFS);
  // Without AT_EACCESS the real ids would be asked: the simulation's caller
  // has the same real and effective ids, so the flag cannot be told apart.
  const unsigned want = ((mode & R_OK) != 0 ? 4u : 0u) | ((mode & W_OK) != 0 ? 2u : 0u) | ((mode & X_OK) != 0 ? 1u : 0u);
  return may(n, want) ? 0 : fail(EACCES);
}

ssize_t pread(int fd, void* bytes, std::size_t length, off_t offset) noexcept {
  bool cut = false;
  if (const int error = enter(Call::read, name_of_fd(fd), 0, &cut); error != 0) return fail(error);
  if (s.disk) return cut ? disk::pread(fd, bytes, length > 1 ? length / 2 : length, offset) : disk::pread(fd, bytes, length, offset);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0 || (d->flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
  const Node& n = node(d->node);
  if (n.kind == Kind::folder) return fail(EISDIR);
  if (n.kind != Kind::regular) return fail(ESPIPE);
  if (offset < 0) return fail(EINVAL);
  const auto at = static_cast<std::size_t>(offset);
  if (at >= n.bytes.size()) return 0;
  std::size_t count = std::min(length, n.bytes.size() - at);
  if (cut && count > 1) count /= 2;
  std::memcpy(bytes, n.bytes.data() + at, count);
  return static_cast<ssize_t>(count);
}

namespace {

// write and pwrite once let through: `count` bytes at `at`, cut short at
// the file-size limit (SIGXFSZ for one that starts at it) and at the room
// left, and by half where an event says.
ssize_t write_at(Node& n, const void* bytes, std::size_t length, std::uint64_t at, bool cut) {
  if (n.kind != Kind::regular) return fail(EINVAL);
  if (length == 0) return 0;
  if (at >= s.world.size_limit) {
    past_limit(at + 1);
    return fail(EFBIG);
  }
  std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(length, s.world.size_limit - at));
  const std::uint64_t end = at + count;
  const std::uint64_t grows = end > n.bytes.size() ? end - n.bytes.size() : 0;
  const std::uint64_t covered = std::min(grows, n.reserved);
  const std::uint64_t space = room() + covered;
  // A write past the end (the file cut by another program meanwhile) grows
  // it by the hole too, as on a file system that fills holes in (FAT): the
  // hole alone may take all the room there is.
  if (grows > space) {
    if (grows - space >= count) return fail(ENOSPC);
    count -= static_cast<std::size_t>(grows - space);
  }
  if (cut && count > 1) count /= 2;
  const std::uint64_t new_end = at + count;
  if (new_end > n.bytes.size()) {
    const std::uint64_t more = new_end - n.bytes.size();
    n.reserved -= std::min(more, n.reserved);
    n.bytes.resize(static_cast<std::size_t>(new_end));
  }
  std::memcpy(n.bytes.writable() + at, bytes, count);
  ++n.changes;
  return static_cast<ssize_t>(count);
}

}  // namespace

ssize_t write(int fd, const void* bytes, std::size_t length) noexcept {
  bool cut = false;
  if (const int error = enter(Call::write, name_of_fd(fd), 0, &cut); error != 0) return fail(error);
  if (s.disk) return disk::write(fd, bytes, cut && length > 1 ? length / 2 : length);
  Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0 || !writes(d->flags)) return fail(EBADF);
  Node& n = node(d->node);
  Description& shared = s.descriptions[d->description];
  const std::uint64_t at = (d->flags & O_APPEND) != 0 ? n.bytes.size() : shared.offset;
  const ssize_t written = write_at(n, bytes, length, at, cut);
  if (written > 0) shared.offset = at + static_cast<std::uint64_t>(written);
  return written;
}

ssize_t pwrite(int fd, const void* bytes, std::size_t length, off_t offset) noexcept {
  bool cut = false;
  if (const int error = enter(Call::write, name_of_fd(fd), 1, &cut); error != 0) return fail(error);
  if (s.disk) return disk::pwrite(fd, bytes, cut && length > 1 ? length / 2 : length, offset);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0 || !writes(d->flags)) return fail(EBADF);
  if (offset < 0) return fail(EINVAL);
  return write_at(node(d->node), bytes, length, static_cast<std::uint64_t>(offset), cut);
}

int fallocate(int fd, int mode, off_t length) noexcept {
  if (const int error = enter(Call::reserve, name_of_fd(fd), mode); error != 0) return fail(error);
  if (s.disk) return disk::fallocate(fd, mode, length);
  Descriptor* d = descriptor(fd);
  if (d == nullptr || !writes(d->flags)) return fail(EBADF);
  if (!s.world.can.reserve) return fail(EOPNOTSUPP);
  if (length <= 0) return fail(EINVAL);
  Node& n = node(d->node);
  const auto want = static_cast<std::uint64_t>(length);
  const bool keep_size = (mode & FALLOC_FL_KEEP_SIZE) != 0;
  if (!keep_size && want > n.bytes.size() && past_limit(want)) return fail(EFBIG);
  const std::uint64_t held = n.bytes.size() + n.reserved;
  if (want <= held) {
    if (!keep_size && want > n.bytes.size()) {
      n.reserved -= want - n.bytes.size();
      n.bytes.resize(static_cast<std::size_t>(want));
      ++n.changes;
    }
    return 0;
  }
  // What fits is kept past the end, as ext4 keeps blocks got before the
  // disk filled.
  const std::uint64_t more = want - held;
  const std::uint64_t got = std::min(more, room());
  n.reserved += got;
  if (got < more) return fail(ENOSPC);
  if (!keep_size) {
    n.reserved -= want - n.bytes.size();
    n.bytes.resize(static_cast<std::size_t>(want));
    ++n.changes;
  }
  return 0;
}

int ftruncate(int fd, off_t length) noexcept {
  if (const int error = enter(Call::truncate, name_of_fd(fd), static_cast<int>(length)); error != 0)
    return fail(error);
  if (s.disk) return disk::ftruncate(fd, length);
  Descriptor* d = descriptor(fd);
  if (d == nullptr || !writes(d->flags)) return fail(EBADF);
  if (length < 0) return fail(EINVAL);
  Node& n = node(d->node);
  const auto want = static_cast<std::uint64_t>(length);
  if (want > n.bytes.size() && past_limit(want)) return fail(EFBIG);
  // A file shown longer than its bytes is sparse past them: a length
  // within what it shows keeps its bytes and takes no room.
  if (n.shown_length != 0 && want > n.bytes.size()) {
    n.shown_length = want;
    ++n.changes;
    return 0;
  }
  n.shown_length = 0;
  const std::uint64_t held = n.bytes.size() + n.reserved;
  if (want > held && want - held > room()) return fail(ENOSPC);
  // Cutting gives back every block past the new end, reserved or written.
  n.reserved = want < n.bytes.size() ? 0 : (held > want ? held - want : 0);
  n.bytes.resize(static_cast<std::size_t>(want));
  ++n.changes;
  return 0;
}

int fchmod(int fd, mode_t mode) noexcept {
  if (const int error = enter(Call::chmod, name_of_fd(fd), static_cast<int>(mode)); error != 0) return fail(error);
  if (s.disk) return disk::fchmod(fd, mode);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  Node& n = node(d->node);
  if (s.world.read_only && !n.bound) return fail(EROFS);
  if (s.world.chmod_error != 0) return fail(s.world.chmod_error);
  if (!s.world.can.permissions) return (mode & 0777) == s.world.fixed_mode ? 0 : fail(EPERM);
  if (!is_root() && s.world.uid != n.uid) return fail(EPERM);
  n.mode = mode & 07777;
  // With an ACL the group bits are its mask.
  for (std::size_t at = 4; at + 8 <= n.acl.size(); at += 8)
    if ((n.acl[at] | n.acl[at + 1] << 8) == 0x10) n.acl[at + 2] = static_cast<unsigned char>(mode >> 3 & 7);
  ++n.changes;
  return 0;
}

int fchown(int fd, uid_t owner, gid_t group) noexcept {
  if (const int error = enter(Call::chown, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::fchown(fd, owner, group);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  Node& n = node(d->node);
  if (s.world.read_only && !n.bound) return fail(EROFS);
  if (!s.world.can.permissions) return fail(EPERM);
  const bool same = (owner == static_cast<uid_t>(-1) || owner == n.uid) &&
                    (group == static_cast<gid_t>(-1) || group == n.gid || group == s.world.gid);
  if (!is_root() && !(same && s.world.uid == n.uid)) return fail(EPERM);
  if (owner != static_cast<uid_t>(-1)) n.uid = owner;
  if (group != static_cast<gid_t>(-1)) n.gid = group;
  if (!is_root()) n.mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  ++n.changes;
  return 0;
}

int close(int fd) noexcept {
  const std::string name = name_of_fd(fd);
  const int error = enter(Call::close, name, 0);
  if (s.disk) {
    const int result = disk::close(fd);
    if (result == 0 || errno != EBADF) --s.record.open_descriptors;
    return error != 0 ? fail(error) : result;
  }
  const auto found = s.table.find(fd);
  if (found == s.table.end()) {
    ++s.record.foreign_closes;
    return fail(EBADF);
  }
  const std::uint64_t id = found->second.node;
  const int description = found->second.description;
  s.table.erase(found);
  if (--s.descriptions[description].count <= 0) {
    s.descriptions.erase(description);
    if (node(id).lock_owner == description) node(id).lock_owner = 0;
  }
  --s.record.open_descriptors;
  --node(id).opened;
  forget_if_unused(id);
  // A failed close has still released the descriptor, as on Linux.
  return error != 0 ? fail(error) : 0;
}

int renameat(int dirfd, const char* from, const char* to) noexcept {
  if (const int error = enter(Call::rename, to, 0); error != 0) return fail(error);
  if (s.disk) return disk::renameat(dirfd, from, to);
  return move_entry(dirfd, from, to);
}

int unlinkat(int dirfd, const char* name) noexcept {
  if (const int error = enter(Call::unlink, name, 0); error != 0) return fail(error);
  if (s.disk) return disk::unlinkat(dirfd, name);
  Resolved r;
  if (const int error = resolve(dirfd, name, false, r); error != 0) return fail(error);
  if (r.id == 0 || !r.in_folder) return fail(ENOENT);
  if (const int error = may_change_folder(); error != 0) return fail(error);
  if (node(r.id).kind == Kind::folder) return fail(EISDIR);
  if (const int error = may_remove(node(r.id)); error != 0) return fail(error);
  drop_entry(r.name);
  return 0;
}

int linkat(int from_folder, const char* from, int to_folder, const char* to, int flags) noexcept {
  if (const int error = enter(Call::link, to, flags); error != 0) return fail(error);
  if (s.disk) return disk::linkat(from_folder, from, to_folder, to, flags);
  Resolved source, target;
  if ((flags & AT_EMPTY_PATH) != 0 && from[0] == '\0') {
    if (s.world.empty_link_error != 0) return fail(s.world.empty_link_error);
    const Descriptor* d = descriptor(from_folder);
    if (d == nullptr) return fail(EBADF);
    source.id = d->node;
  } else if (const int error = resolve(from_folder, from, (flags & AT_SYMLINK_FOLLOW) != 0, source);
             error != 0) {
    return fail(error);
  }
  // The kernel makes the new name after it found the source: "." or ".."
  // is taken whatever the source is.
  if (std::strcmp(to, ".") == 0 || std::strcmp(to, "..") == 0) return fail(EEXIST);
  if (source.id == 0) return fail(ENOENT);
  if (const int error = resolve(to_folder, to, false, target); error != 0) return fail(error);
  if (!target.in_folder) return fail(ENOENT);
  if (target.id != 0) return fail(EEXIST);
  if (s.world.read_only) return fail(EROFS);
  if (source.magic) return fail(EXDEV);  // the /proc link itself
  Node& n = node(source.id);
  if (n.foreign_fs) return fail(EXDEV);
  if (n.kind == Kind::folder) return fail(EPERM);
  if (const int error = may_change_folder(); error != 0) return fail(error);
  if (!s.world.can.hard_links) return fail(EPERM);
  if (n.links == 0 && (!n.made_by_job || n.excl_tmpfile)) return fail(ENOENT);
  name_entry(target.name, n.id);
  return 0;
}

int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) noexcept {
  if (const int error = enter(Call::set_acl, name_of_fd(fd), flags); error != 0) return fail(error);
  if (s.disk) return disk::fsetxattr(fd, name, value, size, flags);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  Node& n = node(d->node);
  if (!s.world.can.xattrs) return fail(EOPNOTSUPP);
  if (s.world.read_only && !n.bound) return fail(EROFS);
  if (!is_root() && s.world.uid != n.uid) return fail(EPERM);
  if (std::strcmp(name, "system.posix_acl_access") != 0 || size < 4 || (size - 4) % 8 != 0) return fail(EINVAL);
  const auto* bytes = static_cast<const unsigned char*>(value);
  // As the kernel sets an access ACL: the mode's bits become the owner's
  // entry, the mask (or the group's entry without one) and everyone
  // else's; an ACL of those three classes alone is kept as the mode
  // itself, and no ACL is left.
  unsigned owner = (n.mode >> 6) & 7, group = (n.mode >> 3) & 7, other = n.mode & 7;
  bool masked = false, extended = false;
  for (std::size_t at = 4; at + 8 <= size; at += 8) {
    const unsigned tag = bytes[at] | unsigned{bytes[at + 1]} << 8;
    const unsigned bits = bytes[at + 2] & 7u;
    if (tag == 0x01) owner = bits;
    if (tag == 0x10) group = bits, masked = true;
    if (tag == 0x04 && !masked) group = bits;
    if (tag == 0x20) other = bits;
    if (tag != 0x01 && tag != 0x04 && tag != 0x20) extended = true;
  }
  if (extended) {
    n.acl.assign(bytes, bytes + size);
  } else {
    n.acl.clear();
  }
  n.mode = (n.mode & ~0777u) | owner << 6 | group << 3 | other;
  ++n.changes;
  return 0;
}

int lock(int fd) noexcept {
  if (const int error = enter(Call::lock, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::lock(fd);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0) return fail(EBADF);
  Node& n = node(d->node);
  if (n.lock_owner == -1) {
    if (s.now < n.lock_ends) return fail(EAGAIN);
    // The other holder is done: it wrote over the start of the file first.
    const std::size_t over = std::min<std::size_t>(17, n.bytes.size());
    if (over > 0) std::memset(n.bytes.writable(), 0x10, over);
    ++n.changes;
    n.lock_owner = 0;
  }
  if (n.lock_owner != 0 && n.lock_owner != d->description) return fail(EAGAIN);
  n.lock_owner = d->description;
  return 0;
}

int unlock(int fd) noexcept {
  if (const int error = enter(Call::unlock, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::unlock(fd);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0) return fail(EBADF);
  Node& n = node(d->node);
  if (n.lock_owner == d->description) n.lock_owner = 0;
  return 0;
}

int dup(int fd) noexcept {
  if (const int error = enter(Call::dup, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) {
    const int copy = disk::dup(fd);
    if (copy >= 0) ++s.record.open_descriptors;
    return copy;
  }
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  const Descriptor copy = *d;
  const int made = lowest_free();
  s.table[made] = copy;
  ++s.descriptions[copy.description].count;
  ++node(copy.node).opened;
  ++s.record.open_descriptors;
  return made;
}

int rename_noreplace(int dirfd, const char* from, const char* to) noexcept {
  if (const int error = enter(Call::rename2, to, 0); error != 0) return fail(error);
  if (s.disk) return disk::rename_noreplace(dirfd, from, to);
  if (!s.world.can.rename_noreplace) return fail(EINVAL);
  Resolved target;
  if (const int error = resolve(dirfd, to, false, target); error != 0) return fail(error);
  if (target.id != 0) return fail(EEXIST);
  return move_entry(dirfd, from, to);
}

ssize_t getxattr(const char* path, const char* name, void* value, std::size_t size) noexcept {
  if (const int error = enter(Call::get_acl, path, 1); error != 0) return fail(error);
  if (s.disk) return disk::getxattr(path, name, value, size);
  Resolved r;
  if (const int error = resolve(AT_FDCWD, path, true, r); error != 0) return fail(error);
  if (r.id == 0) return fail(ENOENT);
  if (!s.world.can.xattrs) return fail(EOPNOTSUPP);
  if (std::strcmp(name, "system.posix_acl_access") != 0) return fail(ENODATA);
  const Node& n = node(r.id);
  if (n.acl_broken) return fail(EIO);
  if (n.acl.empty()) return fail(ENODATA);
  if (size == 0) return static_cast<ssize_t>(n.acl.size());
  if (size < n.acl.size()) return fail(ERANGE);
  std::memcpy(value, n.acl.data(), n.acl.size());
  return static_cast<ssize_t>(n.acl.size());
}

ssize_t fgetxattr(int fd, const char* name, void* value, std::size_t size) noexcept {
  if (const int error = enter(Call::get_acl, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::fgetxattr(fd, name, value, size);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0) return fail(EBADF);
  if (!s.world.can.xattrs) return fail(EOPNOTSUPP);
  if (std::strcmp(name, "system.posix_acl_access") != 0) return fail(ENODATA);
  const Node& n = node(d->node);
  if (n.acl_broken) return fail(EIO);
  if (n.acl.empty()) return fail(ENODATA);
  if (size == 0) return static_cast<ssize_t>(n.acl.size());
  if (size < n.acl.size()) return fail(ERANGE);
  std::memcpy(value, n.acl.data(), n.acl.size());
  return static_cast<ssize_t>(n.acl.size());
}

int fremovexattr(int fd, const char* name) noexcept {
  if (const int error = enter(Call::remove_acl, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::fremovexattr(fd, name);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  if (!s.world.can.xattrs) return fail(EOPNOTSUPP);
  Node& n = node(d->node);
  if (s.world.read_only && !n.bound) return fail(EROFS);
  if (!is_root() && s.world.uid != n.uid) return fail(EPERM);
  if (std::strcmp(name, "system.posix_acl_access") != 0 || n.acl.empty()) return fail(ENODATA);
  n.acl.clear();
  ++n.changes;
  return 0;
}

int attributes(int fd, std::uint64_t* attributes, std::uint64_t* known) noexcept {
  if (const int error = enter(Call::flags, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::attributes(fd, attributes, known);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr) return fail(EBADF);
  *known = s.world.can.attributes ? STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE : 0;
  *attributes = d->node == folder_id && s.world.append_only ? STATX_ATTR_APPEND & *known : 0;
  return 0;
}

int inode_flags(int fd, unsigned* flags) noexcept {
  if (const int error = enter(Call::inode_flags, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::inode_flags(fd, flags);
  const Descriptor* d = descriptor(fd);
  if (d == nullptr || (d->flags & O_PATH) != 0) return fail(EBADF);
  if (!s.world.can.inode_flags) return fail(ENOTTY);
  *flags = d->node == folder_id && s.world.append_only ? 0x00000020u /* FS_APPEND_FL */ : 0u;
  return 0;
}

int fstatfs(int fd, struct statfs* info) noexcept {
  if (const int error = enter(Call::room, name_of_fd(fd), 0); error != 0) return fail(error);
  if (s.disk) return disk::fstatfs(fd, info);
  if (descriptor(fd) == nullptr) return fail(EBADF);
  std::memset(info, 0, sizeof *info);
  info->f_type = static_cast<decltype(info->f_type)>(s.world.magic);
  info->f_bsize = info->f_frsize = 4096;
  info->f_namelen = 255;
  info->f_flags = s.world.read_only ? ST_RDONLY : 0;
  if (!s.world.can.figures) return 0;  // some FUSE file systems give none
  info->f_bavail = info->f_bfree = static_cast<fsblkcnt_t>(room() / 4096);
  info->f_blocks = info->f_bfree + static_cast<fsblkcnt_t>(used_bytes() / 4096);
  return 0;
}

int getrlimit(int resource, struct rlimit* limit) noexcept {
  if (const int error = enter(Call::limit, {}, resource); error != 0) return fail(error);
  if (s.disk) return disk::getrlimit(resource, limit);
  if (resource != RLIMIT_FSIZE) return fail(EINVAL);
  limit->rlim_cur = limit->rlim_max =
      s.world.size_limit == ~std::uint64_t{0} ? RLIM_INFINITY : static_cast<rlim_t>(s.world.size_limit);
  return 0;
}

uid_t geteuid() noexcept {
  enter(Call::ids, {}, 0);
  return s.disk ? disk::geteuid() : s.world.uid;
}

gid_t getegid() noexcept {
  enter(Call::ids, {}, 1);
  return s.disk ? disk::getegid() : s.world.gid;
}

int getgroups(int count, gid_t* groups) noexcept {
  if (const int error = enter(Call::groups, {}, count); error != 0) return fail(error);
  if (s.disk) return disk::getgroups(count, groups);
  const auto n = static_cast<int>(s.world.groups.size());
  if (count == 0) return n;
  if (count < n) return fail(EINVAL);
  std::copy(s.world.groups.begin(), s.world.groups.end(), groups);
  return n;
}

std::uint64_t clock_ms() noexcept {
  enter(Call::clock, {}, 0);
  return s.disk ? disk::clock_ms() : s.now;
}

// A millisecond of the simulated clock: a wait costs no time.
void pause() noexcept {
  enter(Call::pause, {}, 0);
  if (s.disk) {
    disk::pause();
    return;
  }
  ++s.now;
}

std::uint64_t clock_mix() noexcept {
  enter(Call::mix, {}, 0);
  return 0x5eed5eed00000000ull + ++s.draws * 0x9E3779B97F4A7C15ull;
}

unsigned char* allocate(std::size_t length) noexcept {
  if (enter(Call::allocate, {}, static_cast<int>(length)) != 0) return nullptr;
  const std::size_t size = length > 0 ? length : 1;
  unsigned char* bytes = nullptr;
  for (auto it = pool.free.begin(); it != pool.free.end(); ++it) {
    if (it->first != size) continue;
    bytes = it->second;
    pool.free.erase(it);
    break;
  }
  if (bytes == nullptr) bytes = new (std::nothrow) unsigned char[size];
  if (bytes == nullptr) return nullptr;
#ifdef KOLMU_SIM_ASAN
  KOLMU_UNPOISON(bytes, size);
#endif
  // Never what the last job left: a window read before it is written shows.
  std::memset(bytes, 0xA5, size);
  pool.lent[bytes] = size;
  ++s.record.allocated;
  return bytes;
}

void release(unsigned char* bytes) noexcept {
  if (bytes == nullptr) return;
  const auto found = pool.lent.find(bytes);
  if (found == pool.lent.end()) std::abort();  // not a window of ours
  ++s.record.released;
  const std::size_t size = found->second;
  pool.lent.erase(found);
#ifdef KOLMU_SIM_ASAN
  KOLMU_POISON(bytes, size);
#endif
  pool.free.emplace_back(size, bytes);
  if (pool.free.size() > 8) {
    Pool::drop(pool.free.front());
    pool.free.erase(pool.free.begin());
  }
}

}  // namespace kolmu_impl::platform::sys
