#include "utils/base/include/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovak {

bool lowerThreadPriority(Background level) {
  // What this function last set on this thread: a loop that calls it on
  // every step pays the system calls once.
  thread_local int lowered_to = -1;
  const int want = static_cast<int>(level);
  if (lowered_to >= want) return true;
  // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id
  // changes that thread alone (setpriority(2), NOTES).
  const pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  bool ok = true;
  if (::sched_getscheduler(tid) == SCHED_OTHER) {
    const sched_param param{};
    if (::sched_setscheduler(tid, SCHED_BATCH, &param) != 0) ok = false;
  }
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (now == -1 && errno != 0) return false;
  if (now < want && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), want) != 0) ok = false;
  if (ok) lowered_to = std::max(now, want);
  return ok;
}

}  // namespace tovak
