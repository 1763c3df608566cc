#pragma once

// What the plug-in's export holds for the length of a call; defined per
// platform (cancel_posix.cpp; nothing on Windows, file_win32.cpp).

namespace kolmu_impl::platform {

// Holds off the host's thread cancellation, and keeps its type deferred,
// from construction to release(): a job that has begun finishes or fails
// cleanly. release() gives the caller back its own state and type, and a
// cancel asked for meanwhile is then acted on: at once, by unwinding out of
// release(), if the caller takes cancellation asynchronously; else at its
// next cancellation point. So release() belongs in a frame the unwind may
// pass, with nothing left in it to clean up, and neither member is noexcept.
// It restores nothing when destroyed: a destructor is noexcept, and an
// unwind begun inside one aborts the host.
class CancellationHold {
 public:
  CancellationHold();
  CancellationHold(const CancellationHold&) = delete;
  CancellationHold& operator=(const CancellationHold&) = delete;
  void release() const;

 private:
  int state_ = 0;
  int type_ = 0;
};

}  // namespace kolmu_impl::platform
