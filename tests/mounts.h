#pragma once

// File systems of a test's own: each made afresh in an image file or a
// tmpfs, mounted in a mount namespace of the test process's own, and gone
// with it. The FUSE daemons and the loopback sshd run in the foreground as
// children that die with the test (PR_SET_PDEATHSIG), so a test cut off by
// its time limit leaves no mount, loop device or server behind. Linux, as
// root; whatever cannot be arranged here is said in a reason for
// GTEST_SKIP. POSIX only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kolmu_impl::test {

// Unmounts, newest first, when the test ends, before its folder is removed.
struct Mounts {
  std::vector<std::string> points;
  ~Mounts() { clear(); }
  void clear() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    points.clear();
  }
  bool bind(const std::filesystem::path& from, const std::filesystem::path& to,
            bool read_only = false) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    points.push_back(to.string());
    return !read_only ||
           ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
};

// The test process's own mount namespace, in which nothing it mounts is
// seen outside or outlives it. "" when made, else why not.
inline std::string own_mount_namespace() {
  static std::string reason = [] {
    if (::geteuid() != 0) return std::string("needs root, to mount file systems");
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("no mount namespace of its own: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make the mounts private: ") + std::strerror(errno);
    return std::string();
  }();
  return reason;
}

// An executable on PATH, or "".
inline std::string find_tool(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::stringstream folders(std::string(path ? path : "") + ":/usr/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Starts argv[0] (found on PATH) with its output appended to `log`, as a
// child that dies with the test's thread. -1 if it cannot be started.
inline pid_t start_tool(const std::vector<std::string>& argv, const std::string& log) {
  const std::string program = find_tool(argv.at(0));
  if (program.empty()) return -1;
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || none < 0 || ::dup2(none, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
    ::_exit(126);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  ::_exit(127);
}

// Waits for `child` at most `seconds`. Its exit status; -1 if it was
// killed by a signal, or is still running (then, with `kill`, it is killed
// and reaped).
inline int wait_tool(pid_t child, double seconds, bool kill = true) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > until) {
      if (!kill) return -2;
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs a tool to its end, at most `seconds`; true when it exits 0.
inline bool run_tool(const std::vector<std::string>& argv, const std::string& log,
                     double seconds = 60) {
  const pid_t child = start_tool(argv, log);
  return child > 0 && wait_tool(child, seconds) == 0;
}

inline std::string tail_of(const std::string& log) {
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// A loop device on `image`, detached by the kernel once nothing holds it
// (LO_FLAGS_AUTOCLEAR): the FUSE daemon that opens it, or the mount.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    // Parallel tests draw free devices too: one taken meanwhile is EBUSY.
    for (int attempt = 0; control >= 0 && backing >= 0 && attempt < 50 && fd_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) break;
      path_ = "/dev/loop" + std::to_string(number);
      const int device = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
      if (device < 0) continue;
      loop_config config{};
      config.fd = static_cast<__u32>(backing);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(device, LOOP_CONFIGURE, &config) == 0) {
        fd_ = device;
      } else {
        ::close(device);
      }
    }
    if (backing >= 0) ::close(backing);
    if (control >= 0) ::close(control);
  }
  ~LoopDevice() { release(); }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  bool valid() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Once its user holds it: the device then goes with that user.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// The kinds of file system the matrix runs on.
enum class FsKind { ext2, ext3, ext4, xfs, btrfs, tmpfs, overlay, exfat, fat, ntfs, bindfs, sshfs };

// A file system of `kind` mounted at `base`/mnt, its store in `base` (an
// image file, or a small tmpfs under the FUSE views), `size_mib` large
// (xfs and btrfs take at least their own minimum). reason() is empty when
// it stands. Everything goes when the object does.
class MountedFs {
 public:
  MountedFs(FsKind kind, const std::filesystem::path& base, int size_mib = 24)
      : base_(base), mnt_(base / "mnt"), log_((base / "mount.log").string()) {
    reason_ = own_mount_namespace();
    if (reason_.empty()) reason_ = make(kind, size_mib);
  }
  ~MountedFs() { stop(); }
  MountedFs(const MountedFs&) = delete;
  MountedFs& operator=(const MountedFs&) = delete;

  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return mnt_; }
  // The mount and its store gone, daemons stopped.
  void stop() {
    std::error_code ignored;
    if (std::filesystem::current_path(ignored).string().rfind(base_.string(), 0) == 0)
      std::filesystem::current_path(base_.parent_path(), ignored);
    mounts_.clear();
    // A FUSE daemon ends once its mount is gone; sshd is told to; whatever
    // is still there after that is killed.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it)
      if (wait_tool(*it, 2, false) == -2) {
        ::kill(*it, SIGTERM);
        wait_tool(*it, 5);
      }
    daemons_.clear();
    for (const pid_t server : servers_) {
      ::kill(server, SIGTERM);
      wait_tool(server, 5);
    }
    servers_.clear();
    loop_.reset();
  }

 private:
  std::string tool_missing(const char* tool, const char* package) {
    return find_tool(tool).empty() ? std::string("no ") + tool + " (" + package + ")" : "";
  }
  bool mkdir(const std::filesystem::path& folder) {
    std::error_code error;
    return std::filesystem::create_directories(folder, error) || std::filesystem::is_directory(folder);
  }
  std::string mount_point(const std::filesystem::path& where, const char* source, const char* type,
                          const std::string& options) {
    if (!mkdir(where)) return "cannot make " + where.string();
    if (::mount(source, where.c_str(), type, 0, options.c_str()) != 0)
      return std::string("cannot mount ") + type + ": " + std::strerror(errno);
    mounts_.points.push_back(where.string());
    return "";
  }
  std::string image(const std::string& name, int size_mib, const std::vector<std::string>& mkfs,
                    const char* package) {
    if (const std::string missing = tool_missing(mkfs.at(0).c_str(), package); !missing.empty())
      return missing;
    image_ = (base_ / (name + ".img")).string();
    {
      std::ofstream create(image_);
    }
    std::error_code error;
    std::filesystem::resize_file(image_, std::uintmax_t(size_mib) << 20, error);
    if (error) return "cannot make the image: " + error.message();
    std::vector<std::string> argv = mkfs;
    argv.push_back(image_);
    if (!run_tool(argv, log_)) return mkfs.at(0) + " failed: " + tail_of(log_);
    return "";
  }
  // A kernel file system on a loop device of its own.
  std::string kernel_mount(const char* type) {
    loop_ = std::make_unique<LoopDevice>(image_);
    if (!loop_->valid()) return std::string("no loop device: ") + std::strerror(errno);
    const std::string reason = mount_point(mnt_, loop_->path().c_str(), type, "");
    loop_->release();  // the mount holds it now
    return reason;
  }
  // A FUSE daemon in the foreground, and the wait for its mount.
  std::string fuse_mount(const std::vector<std::string>& argv, const char* package) {
    if (const std::string missing = tool_missing(argv.at(0).c_str(), package); !missing.empty())
      return missing;
    if (!mkdir(mnt_)) return "cannot make the mount point";
    struct stat parent {};
    ::stat(base_.c_str(), &parent);
    const pid_t daemon = start_tool(argv, log_);
    if (daemon < 0) return "cannot start " + argv.at(0);
    daemons_.push_back(daemon);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      struct stat now {};
      if (::stat(mnt_.c_str(), &now) == 0 && now.st_dev != parent.st_dev) break;
      int status = 0;
      if (::waitpid(daemon, &status, WNOHANG) == daemon) {
        daemons_.pop_back();
        return argv.at(0) + " ended without mounting: " + tail_of(log_);
      }
      if (std::chrono::steady_clock::now() > until) return argv.at(0) + " did not mount in 20 s";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mounts_.points.push_back(mnt_.string());
    return "";
  }
  // A small tmpfs as the store behind a FUSE view or an overlay.
  std::string store(int size_mib) {
    return mount_point(base_ / "store", "tmpfs", "tmpfs",
                       "size=" + std::to_string(size_mib) + "m,mode=0755");
  }

  std::string make(FsKind kind, int size_mib) {
    switch (kind) {
      case FsKind::ext2:
      case FsKind::ext3:
      case FsKind::ext4: {
        const char* type = kind == FsKind::ext2 ? "ext2" : kind == FsKind::ext3 ? "ext3" : "ext4";
        const std::string made = image(type, size_mib, {std::string("mkfs.") + type, "-q", "-F"}, "e2fsprogs");
        return made.empty() ? kernel_mount(type) : made;
      }
      case FsKind::xfs: {
        const std::string made = image("xfs", std::max(size_mib, 300), {"mkfs.xfs", "-q"}, "xfsprogs");
        return made.empty() ? kernel_mount("xfs") : made;
      }
      case FsKind::btrfs: {
        const std::string made = image("btrfs", std::max(size_mib, 128), {"mkfs.btrfs", "-q"}, "btrfs-progs");
        return made.empty() ? kernel_mount("btrfs") : made;
      }
      case FsKind::tmpfs:
        return mount_point(mnt_, "tmpfs", "tmpfs", "size=" + std::to_string(size_mib) + "m,mode=0755");
      case FsKind::overlay: {
        if (std::string made = store(size_mib); !made.empty()) return made;
        const auto s = base_ / "store";
        if (!mkdir(s / "lower") || !mkdir(s / "upper") || !mkdir(s / "work")) return "cannot lay out the layers";
        return mount_point(mnt_, "overlay", "overlay",
                           "lowerdir=" + (s / "lower").string() + ",upperdir=" + (s / "upper").string() +
                               ",workdir=" + (s / "work").string());
      }
      case FsKind::exfat: {
        if (std::string made = image("exfat", size_mib, {"mkfs.exfat"}, "exfatprogs"); !made.empty())
          return made;
        // exfat-fuse takes a block device only; -d keeps it in the
        // foreground (and logs each request).
        loop_ = std::make_unique<LoopDevice>(image_);
        if (!loop_->valid()) return std::string("no loop device: ") + std::strerror(errno);
        const std::string reason =
            fuse_mount({"mount.exfat-fuse", "-d", loop_->path(), mnt_.string()}, "exfat-fuse");
        loop_->release();
        return reason;
      }
      case FsKind::fat: {
        if (std::string made = image("fat", size_mib, {"mkfs.fat", "-F", "32"}, "dosfstools"); !made.empty())
          return made;
        return fuse_mount({"fusefat", "-f", "-o", "rw+", image_, mnt_.string()}, "fusefat");
      }
      case FsKind::ntfs: {
        if (std::string made = image("ntfs", size_mib, {"mkfs.ntfs", "-q", "-F", "-f"}, "ntfs-3g"); !made.empty())
          return made;
        return fuse_mount({"ntfs-3g", "-o", "no_detach", image_, mnt_.string()}, "ntfs-3g");
      }
      case FsKind::bindfs: {
        if (std::string made = store(size_mib); !made.empty()) return made;
        return fuse_mount({"bindfs", "-f", (base_ / "store").string(), mnt_.string()}, "bindfs");
      }
      case FsKind::sshfs:
        return sshfs(size_mib);
    }
    return "unknown kind";
  }

  // sshfs to an sshd of the test's own: on 127.0.0.1 only, a free port, a
  // host key and an authorized key made here, stopped with the test.
  std::string sshfs(int size_mib) {
    for (const auto& [tool, package] : {std::pair{"/usr/sbin/sshd", "openssh-server"},
                                        {"ssh-keygen", "openssh-client"}, {"ssh", "openssh-client"},
                                        {"sshfs", "sshfs"}})
      if (std::string missing = tool_missing(tool, package); !missing.empty()) return missing;
    if (std::string made = store(size_mib); !made.empty()) return made;
    const std::string keys = (base_ / "keys").string();
    if (!mkdir(keys)) return "cannot make the key folder";
    for (const char* key : {"host", "client"})
      if (!run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/" + key}, log_))
        return "ssh-keygen failed: " + tail_of(log_);
    std::error_code error;
    std::filesystem::copy_file(keys + "/client.pub", keys + "/authorized_keys", error);
    if (error) return "cannot write the authorized key";
    // sshd wants its privilege separation folder; a package install on a
    // machine that never booted may not have made it.
    std::filesystem::create_directories("/run/sshd", error);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int port = free_port();
      if (port <= 0) return "no free port on 127.0.0.1";
      const std::string config = keys + "/sshd_config";
      std::ofstream(config) << "ListenAddress 127.0.0.1:" << port << "\n"
                            << "HostKey " << keys << "/host\n"
                            << "AuthorizedKeysFile " << keys << "/authorized_keys\n"
                            << "PermitRootLogin prohibit-password\n"
                            << "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                            << "UsePAM yes\nStrictModes no\nPidFile none\nLogLevel ERROR\n"
                            << "Subsystem sftp internal-sftp\n";
      const pid_t sshd = start_tool({"/usr/sbin/sshd", "-D", "-e", "-f", config}, log_);
      if (sshd < 0) return "cannot start sshd";
      if (!listening(port, sshd)) {
        ::kill(sshd, SIGKILL);
        wait_tool(sshd, 5);
        continue;
      }
      servers_.push_back(sshd);
      return fuse_mount({"sshfs", "-f", "-F", "/dev/null", "-p", std::to_string(port), "-o",
                         "IdentityFile=" + keys + "/client,StrictHostKeyChecking=no,"
                         "UserKnownHostsFile=/dev/null,BatchMode=yes,ConnectTimeout=10",
                         "root@127.0.0.1:" + (base_ / "store").string(), mnt_.string()},
                        "sshfs");
    }
    return "sshd did not listen: " + tail_of(log_);
  }
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (s >= 0) ::close(s);
    return ok ? ntohs(address.sin_port) : -1;
  }
  // Up to 10 s for sshd to take connections, while it lives.
  static bool listening(int port, pid_t sshd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(sshd, &status, WNOHANG) == sshd) return false;
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(s);
      // Another test's sshd may have drawn the same port: ours then ends.
      if (up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ::waitpid(sshd, &status, WNOHANG) == 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::filesystem::path base_, mnt_;
  std::string log_, image_, reason_;
  Mounts mounts_;
  std::vector<pid_t> daemons_;  // FUSE daemons, in the order started
  std::vector<pid_t> servers_;  // sshd
  std::unique_ptr<LoopDevice> loop_;
};

// The room left to an unprivileged writer on the file system at `folder`.
inline std::uintmax_t room_in(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  return std::uintmax_t{info.f_bavail} * info.f_frsize;
}

// Fills the file system at `folder` until `leave` bytes or fewer are left,
// with files reserved where the file system can, written where not. A few
// rounds: some file systems (btrfs) count what was taken only once it is
// committed.
inline void fill(const std::filesystem::path& folder, std::uintmax_t leave) {
  for (int round = 0; round < 8; ++round) {
    const std::uintmax_t room = room_in(folder);
    if (room <= leave) return;
    const std::string name = "filler" + std::to_string(round);
    const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto length = static_cast<off_t>(room - leave);
    if (::fallocate(fd, 0, 0, length) != 0) {
      const std::vector<unsigned char> chunk(1 << 20, 0x5A);
      for (off_t at = 0; at < length;) {
        const auto count = static_cast<std::size_t>(std::min<off_t>(length - at, off_t{1} << 20));
        const ssize_t n = ::write(fd, chunk.data(), count);
        if (n <= 0) break;
        at += n;
      }
    }
    ::syncfs(fd);
    ::close(fd);
  }
}

inline void unfill(const std::filesystem::path& folder) {
  for (int round = 0; round < 8; ++round) ::unlink((folder / ("filler" + std::to_string(round))).c_str());
}

// Sets or clears a folder's append-only flag (chattr +a): new entries
// allowed, renaming and removing refused, even to root.
inline bool set_append_only(const std::filesystem::path& folder, bool on) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return done;
}

}  // namespace kolmu_impl::test
