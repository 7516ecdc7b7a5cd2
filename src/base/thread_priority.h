#pragma once
// Scheduling weight of the calling thread.

namespace vt {

// Nice steps that background work (file transfers, a tab that floods
// output) runs below the threads someone is waiting on: on a machine with
// few cores the page, the window's main thread and an interactive tab's
// echo then get the processor first, while the background work still uses
// whatever is left over.
inline constexpr int kBackgroundNice = 5;

// Raises the calling thread's nice value by `steps` (capped at 19). Best
// effort: a thread that cannot be changed keeps its weight. Threads it
// starts afterwards inherit the new value.
void lowerThreadPriority(int steps = kBackgroundNice);

// Puts the calling thread back to `nice`; false when the system refuses
// (an unprivileged process may not lower a nice value it has raised,
// unless its RLIMIT_NICE allows it).
bool setThreadNice(int nice);

// The calling thread's nice value.
int threadNice();

}  // namespace vt
