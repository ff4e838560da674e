// A short way into a blocking pool for work that follows other work closely,
// as a client's next cached read follows its last one. Posting to a pool
// whose threads all sleep costs a futex wake and the time the scheduler takes
// to run the woken thread, which on a loaded machine is most of a short
// read. So a worker that has just finished a job stays awake for a moment
// (one worker at a time); a job submitted meanwhile is handed straight to
// it, and only when no worker is awake does the job go through the pool's
// queue. Lives as a service of the pool it serves and ends with it.
#pragma once

#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace brackwen::ipc {

// How long a worker stays awake after a job: the time a client takes to read
// one answer and send its next request, and the connection loop to pass it
// on. On a virtual machine that time has a long tail (the host takes the
// client's processor away now and then), and a job that just missed the
// window pays a wake-up on each side, so the window covers the tail rather
// than the common case.
inline constexpr auto kHotWorkerWindow = std::chrono::microseconds(500);

// Busy-waits for a moment without giving up the thread: one pause of the
// processor where it has one (a hint to a sibling hyperthread).
void relax_cpu();

// Staying awake pays only while the waiting thread keeps its processor. On a
// machine with more runnable threads than processors it is taken away for
// whole time slices, and a job or result left for it then waits longer than
// a wake-up would have (a woken sleeper is run promptly; a thread that spun
// is not). A gap this long between two looks at the clock means the thread
// lost its processor: it then sleeps as usual, and no thread of the pool or
// loop stays awake for kContendedPause.
// A time slice lost to another thread lasts a millisecond or more, while
// interrupts and a virtual machine's exits take the processor for tens of
// microseconds many times a second: a shorter gap would mistake those for
// contention and, with a long pause, keep the lane shut most of the time.
// The pause is short for the same reason; on a truly crowded machine the
// next spin is cut short again at once.
inline constexpr auto kPreemptedGap = std::chrono::microseconds(250);
inline constexpr auto kContendedPause = std::chrono::milliseconds(5);

// A busy wait that ends when the thread lost its processor meanwhile.
class AwakeWait {
 public:
  AwakeWait() : last_(std::chrono::steady_clock::now()) {}
  // False once the thread was seen preempted; `now` is the time of the look.
  bool keeps_processor(std::chrono::steady_clock::time_point& now) {
    now = std::chrono::steady_clock::now();
    const bool kept = now - last_ < kPreemptedGap;
    last_ = now;
    return kept;
  }
  // Starts the watch again, after time the thread spent on other work.
  void restart(std::chrono::steady_clock::time_point& now) {
    now = std::chrono::steady_clock::now();
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_;
};

class HotLane : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit HotLane(boost::asio::execution_context& context);
  ~HotLane() override;

  // Runs `job` on `pool`: on the worker awake for one when there is one,
  // else through the pool's queue. The worker that runs it stays awake
  // for the next job afterwards.
  template <class Job>
  static void submit(boost::asio::thread_pool& pool, Job job) {
    HotLane& lane = boost::asio::use_service<HotLane>(pool);
    auto task = std::make_unique<Task<Job>>(std::move(job));
    if (lane.try_hand(task.get())) {
      task.release();  // the awake worker owns it now
      return;
    }
    boost::asio::post(pool, [&lane, task = std::move(task)]() mutable {
      task->run();
      task.reset();
      lane.stay_awake();
    });
  }

 private:
  struct TaskBase {
    virtual ~TaskBase() = default;
    virtual void run() = 0;
  };
  template <class Job>
  struct Task final : TaskBase {
    explicit Task(Job j) : job(std::move(j)) {}
    void run() override { job(); }
    Job job;
  };

  void shutdown() override;
  bool try_hand(TaskBase* task);
  // Waits up to the window for a handed job and runs it, as long as jobs
  // keep coming; returns at once when another worker is already awake.
  void stay_awake();
  TaskBase* wait_for_task();

  // kAsleep: no worker awake; kAwake: one worker awake with nothing to do;
  // anything else: the task handed to it, not yet taken.
  static constexpr std::uintptr_t kAsleep = 0;
  static constexpr std::uintptr_t kAwake = 1;
  std::atomic<std::uintptr_t> slot_{kAsleep};
  // No worker stays awake before this steady-clock count.
  std::atomic<std::chrono::steady_clock::rep> contended_until_{0};
  std::atomic<bool> shut_down_{false};
};

}  // namespace brackwen::ipc
