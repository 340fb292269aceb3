#pragma once

namespace tovak {

// How far below the RPC threads a background thread runs, as a nice value.
// Model steps (motion, hands, head) stay well ahead of video, and both give
// way to the threads that answer calls: a control call never queues behind a
// picture. Nice values share the CPU by weight rather than starve a thread,
// so streams keep their frame rate on a busy machine (SCHED_IDLE would stop
// them outright whenever a build runs next to the server).
enum class Background : int {
  kModel = 5,   // simulation steps of the devices
  kMedia = 10,  // rendering and encoding of pictures and sound
};

// Moves the calling thread, and only it, to SCHED_BATCH (the scheduler no
// longer lets it preempt a waking RPC thread) at the nice value of `level`.
// A thread already lower is left as it is: raising it again would need a
// privilege the server does not have. Threads the caller creates afterwards
// inherit the setting. Cheap to call again (once done, a thread-local check).
// Returns false when the kernel refused (errno set).
bool lowerThreadPriority(Background level);

}  // namespace tovak
