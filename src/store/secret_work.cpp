#include "store/secret_work.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "store/keyring.hpp"
#include "store/secrets.hpp"

namespace pilsar::store {
namespace {

struct Worker {
  std::mutex mutex;
  std::condition_variable wake;  // a job arrived
  std::condition_variable idle;  // the queue ran empty
  std::deque<std::function<void()>> jobs;
  std::function<void()> running;  // a copy of the job under way, for the program's end
  bool started = false;
  bool ended = false;  // the program's end took the remaining jobs
  bool abandoned = false;  // ... while one was still under way
};

// Never destroyed: the thread may still be waiting inside a call when the process exits.
Worker& worker() {
  static Worker* w = new Worker;
  return *w;
}

void serve(Worker& w) {
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.wake.wait(lock, [&] { return !w.jobs.empty() || w.ended; });
    if (w.ended) return;
    auto job = std::move(w.jobs.front());
    w.jobs.pop_front();
    w.running = job;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes on this thread, not under the lock
    lock.lock();
    if (w.ended) return;  // the program's end has run it again already
    w.running = nullptr;
    if (w.jobs.empty()) w.idle.notify_all();
  }
}

}  // namespace

void post_secret_work(std::function<void()> job) {
  Worker& w = worker();
  {
    std::lock_guard lock(w.mutex);
    if (!w.started && !w.ended) {
      try {
        std::thread([&w] { serve(w); }).detach();
        w.started = true;
      } catch (const std::system_error&) {
      }
    }
    if (w.started && !w.ended) {
      w.jobs.push_back(std::move(job));
      w.wake.notify_one();
      return;
    }
  }
  job();  // no thread to be had, or the program is ending: here and now
}

bool finish_secret_work(std::chrono::milliseconds patience) {
  Worker& w = worker();
  std::deque<std::function<void()>> left;
  {
    std::unique_lock lock(w.mutex);
    if (w.idle.wait_for(lock, patience, [&] { return w.jobs.empty() && !w.running; })) return true;
    // The job under way waits on the store (a prompt nobody answers). Its call is left
    // to wait; the job and those after it run again here, in order, with the store
    // failing at once, so their secrets take the failure path into the file.
    w.ended = true;
    w.abandoned = true;
    if (w.running) left.push_back(std::exchange(w.running, nullptr));
    for (auto& job : w.jobs) left.push_back(std::move(job));
    w.jobs.clear();
  }
  w.wake.notify_all();
  keyring::give_up_waiting();
  keep_secrets_file_to_this_thread();
  for (auto& job : left) job();
  return false;
}

bool secret_work_abandoned() {
  Worker& w = worker();
  std::lock_guard lock(w.mutex);
  return w.abandoned;
}

}  // namespace pilsar::store
