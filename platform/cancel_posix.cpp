// CancellationHold on POSIX: the host's cancel state and type, held for the
// call and given back where an unwind finds nothing left to clean up.

#include <pthread.h>

#include "cancellation.h"

namespace kolmu_impl::platform {

// Disabled first: once it is, no cancel can land, whatever the type.
// Deferred as well: were anything inside the job to turn cancellation back
// on for a moment, a cancel would still wait for a cancellation point
// rather than land at any instruction of the job.
CancellationHold::CancellationHold() {
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
  ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type_);
}

// The type goes back while cancellation is still off, so setting it acts on
// nothing; the state last, where glibc acts on a pending asynchronous
// cancel at once and unwinds from here out through the caller.
void CancellationHold::release() const {
  int ignored = 0;
  ::pthread_setcanceltype(type_, &ignored);
  ::pthread_setcancelstate(state_, &ignored);
}

}  // namespace kolmu_impl::platform
