#pragma once
// One background thread for the secret store's calls once the window is up: such a call
// may wait on a person (a locked keyring's unlock prompt), and the interface must not.
// Jobs run one at a time, in the order they were posted, so a deletion is never
// overtaken by a later store and the fallback file has one writer.
#include <chrono>
#include <functional>

namespace pilsar::store {

// Queues a job for the process's secret-store thread (started on first use). A job must
// bear being run twice (see finish_secret_work).
void post_secret_work(std::function<void()> job);

// At the program's end: waits for the queued jobs, at most `patience`. When a job is
// still waiting then (on a prompt nobody answers), the store is given up: that job runs
// again, and the ones after it run, on the calling thread, in order, with every store
// call failing at once, so their secrets take the store's failure path (the fallback file),
// which from then on only the calling thread changes. True when every job had finished.
// A job posted afterwards runs on the calling thread.
bool finish_secret_work(std::chrono::milliseconds patience);

// Whether finish_secret_work gave up on a job: its call may still be running on the
// secret-store thread, so the process has to end without destroying what that call
// uses (no static destructors).
bool secret_work_abandoned();

}  // namespace pilsar::store
