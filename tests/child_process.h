#pragma once

// Jobs on the built library in a child process: for what a test must not do
// to itself (give up root, limit its file size, take a lease) and for
// measuring one job alone. POSIX only.

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "library.h"

namespace kolmu_impl::test {

// The user a child becomes to be refused what root would be allowed.
inline constexpr uid_t unprivileged = 65534;

// Runs `prepare` and then the job in a child and returns the text the
// child's job answered, or "" if the child did not finish it. The call is
// checked as every call is; a breach in the child fails its exit status.
template <typename Prepare>
std::string run_in_child(const std::string& job, Prepare prepare) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    prepare();
    const std::string text = call(job);
    const ssize_t n = ::write(pipe_fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) && !testing::Test::HasFailure() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return text;
}

// Permissions, as a user without them: a child that is root gives root up
// first, since root would pass every check. Its supplementary groups go
// too, or group 0 would still open root's group-writable files.
inline void drop_root() {
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged) != 0 ||
                           ::setuid(unprivileged) != 0))
    ::_exit(3);
}

}  // namespace kolmu_impl::test
