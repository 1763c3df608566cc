// The real calls of platform/linux/linux_calls.cpp, compiled once more under the
// name kolmu_impl::platform::disk, so that the simulated file system can
// hand a case to the disk (sim::use_disk) in the same program: the same
// cases then run on both and are compared, the disk being the truth.
// Taken from the shipped file itself, they never drift from it.

// Every header the file takes, first, so that none is read with the
// renaming below in force.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define sys disk
#include "platform/linux/linux_calls.cpp"  // NOLINT(bugprone-suspicious-include)
#undef sys
