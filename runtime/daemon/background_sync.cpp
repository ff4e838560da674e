#include "runtime/daemon/background_sync.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/run_blocking.h"
#include "local-ipc/session.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/notify.h"
#include "runtime/daemon/permit.h"
#include "runtime/daemon/routes.h"
#include "runtime/daemon/task.h"
#include "runtime/projection/reset.h"
#include "runtime/projection/sync_pass.h"
#include "runtime/realtime/realtime_client.h"

namespace brackwen::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// What the loop's own tasks report back to it.
struct TaskEnded {
  enum class Kind { kRefresh, kRealtime } kind;
  std::string key;
  std::string panic;  // non-empty when a refresh ended abnormally
};

class EventQueue {
 public:
  void push(TaskEnded event) {
    {
      ipc::MutexLock lock(mutex_);
      events_.push_back(std::move(event));
    }
    notify_.notify();
  }
  // An ended refresh comes before an ended realtime client, whatever the
  // order they ended in: it frees a refresh slot, or is the loop's failure.
  std::optional<TaskEnded> pop() {
    ipc::MutexLock lock(mutex_);
    if (events_.empty()) return std::nullopt;
    auto it = std::find_if(events_.begin(), events_.end(), [](const TaskEnded& event) {
      return event.kind == TaskEnded::Kind::kRefresh;
    });
    if (it == events_.end()) it = events_.begin();
    TaskEnded event = std::move(*it);
    events_.erase(it);
    return event;
  }
  Notify& notify() { return notify_; }

 private:
  ipc::Mutex mutex_;
  std::deque<TaskEnded> events_ BRACKWEN_GUARDED_BY(mutex_);
  Notify notify_;
};

// One realtime session at a time for the profile; every push marks it due.
asio::awaitable<void> run_profile_realtime(std::shared_ptr<DaemonState> state,
                                           auth::Principal principal) {
  const std::string key = principal.profile_key;
  realtime::WakeCallback mark_due = [state, key] { state->live_profiles.mark_profile_due(key); };
  realtime::RealtimeOptions options;
  options.clock = &state->clock;
  auto client = realtime::run_realtime_client(state->http, std::move(principal),
                                              std::move(mark_due), std::move(options));
  co_await std::move(client);
}

// The principals picked from the registry, Humans first, registry order kept.
template <class Entries>
void sort_humans_first(Entries& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return auth::is_human(a) && !auth::is_human(b);
  });
}

asio::awaitable<std::string> refresh_profile_projection(std::shared_ptr<DaemonState> state,
                                                        auth::Principal principal) {
  auto result = co_await sync_profile_guarded(state, principal);
  if (!result.ok() && result.error().status == 401) {
    // Dropped without a wake; the store has denied the profile if the
    // remote service refused it, so it is not registered again meanwhile.
    state->live_profiles.with_profiles([&](auto& profiles, auto) {
      profiles.erase(principal.profile_key);
      return 0;
    });
  }
  co_return principal.profile_key;
}

}  // namespace

asio::awaitable<Result<std::string, LocalError>> sync_profile_guarded(
    std::shared_ptr<DaemonState> state, auth::Principal principal,
    std::shared_ptr<const ClientPresence> client) {
  using projection::ProjectionStore;
  using projection::StoreError;
  // Until the pass begins, a client that has gone takes its pass with it;
  // the pass itself, once it has begun, runs to its end.
  auto noting = state->store.run(
      [&](ProjectionStore& store) -> Result<projection::SyncPassTicket, LocalError> {
        if (client_gone(client)) return fail(client_gone_error());
        if (auto checked = projection::check_profile_key(principal); !checked.ok()) {
          return fail(projection_error_to_local(checked.error()));
        }
        auto noted = projection::note_sync_pass(store, principal);
        if (!noted.ok()) return fail(projection_error_to_local(noted.error()));
        return std::move(*noted);
      });
  auto ticket = co_await std::move(noting);
  if (!ticket.ok()) co_return fail(std::move(ticket).error());

  // Held for the whole pass: passes of one profile never overlap.
  auto acquiring = acquire_permit_for(ticket->permit, client, state->clock);
  auto permit = co_await std::move(acquiring);
  if (!permit && client_gone(client)) co_return fail(client_gone_error());
  if (!permit) co_return fail(projection_error_to_local(StoreError::superseded()));

  auto beginning =
      state->store.run([&](ProjectionStore& store) -> Result<std::uint64_t, LocalError> {
        if (client_gone(client)) return fail(client_gone_error());
        auto begun = projection::begin_sync_pass(store, principal, ticket->noted_generation);
        if (!begun.ok()) return fail(projection_error_to_local(begun.error()));
        return *begun;
      });
  auto generation = co_await std::move(beginning);
  if (!generation.ok()) co_return fail(std::move(generation).error());

  auto running = projection::sync_profile_projection(
      state->store.shared_store(), principal, *generation, state->store.pool(), state->clock);
  auto pass = co_await std::move(running);
  if (pass.ok()) co_return std::move(*pass);
  if (projection::is_unauthorized_error(pass.error())) {
    auto invalidating = state->store.run([&](ProjectionStore& store) {
      return projection::invalidate_profile_sync(store, principal, std::nullopt, std::nullopt);
    });
    auto invalidated = co_await std::move(invalidating);
    if (!invalidated.ok() && invalidated.error().kind != projection::StoreErrorKind::kCacheError) {
      co_return fail(projection_error_to_local(invalidated.error()));
    }
  }
  co_return fail(projection_error_to_local(pass.error()));
}

namespace {

// The loop's own state between its cycles.
class SyncLoop {
 public:
  SyncLoop(std::shared_ptr<DaemonState> state, std::optional<HumanSessionSource> source,
           std::shared_ptr<net::StopSignal> stop, asio::any_io_executor executor)
      : state_(std::move(state)),
        source_(std::move(source)),
        stop_(std::move(stop)),
        executor_(std::move(executor)),
        registry_(state_->live_profiles),
        clock_(state_->clock),
        start_(clock_.now_steady()),
        next_tick_(start_) {}  // the first tick is due at once

  asio::awaitable<void> run() {
    for (;;) {
      co_await follow_human_session();
      co_await keep_agents_live();
      start_due_work(pick_due_work());
      // Bound to a local: g++ 12 miscompiles a co_await inside a condition.
      const bool stopping = co_await wait_for_next_cycle();
      if (stopping) break;
    }
    co_await stop_everything();
  }

 private:
  struct DueWork {
    std::vector<auth::Principal> to_refresh;
    std::vector<auth::Principal> to_connect;
  };

  // A session file that cannot be read this cycle (a save in progress, a
  // transient I/O failure) is no sign-out: the previous Human profile is
  // kept. Only an absent file, another token, an expired session or a
  // non-Human token forgets it.
  asio::awaitable<void> follow_human_session() {
    std::optional<auth::Principal> current_human;
    if (source_) {
      auto reading = ipc::run_blocking(state_->blocking, [&] {
        return ipc::read_session_with_fingerprint(source_->config_dir, source_->origin, clock_);
      });
      auto snapshot = co_await std::move(reading);
      if (!snapshot.ok()) {
        current_human = previous_human_;
      } else if (snapshot->session) {
        current_human = auth::make_principal(source_->origin, snapshot->session->token);
      }
    }
    if (previous_human_ &&
        (!current_human || current_human->profile_key != previous_human_->profile_key)) {
      const auth::Principal gone = *previous_human_;
      auto forgetting = state_->store.run([&](projection::ProjectionStore& store) {
        return registry_.forget_live_profile(gone, [&](const auth::Principal& p) {
          return projection::reset_profile_target(store, p, std::nullopt);
        });
      });
      (void)co_await std::move(forgetting);
    }
    if (current_human) co_await keep_profile_live(*state_, *current_human, false);
    previous_human_ = std::move(current_human);
  }

  // Every managed Agent stays live while it is on the roster.
  asio::awaitable<void> keep_agents_live() {
    const std::vector<auth::Principal> agents = snapshot_agent_principals(*state_->agents);
    for (const auth::Principal& agent : agents) co_await keep_profile_live(*state_, agent, false);
  }

  // Under the registry lock: sweeps expired profiles, picks the due ones
  // for the free refresh slots and the profiles without a realtime client
  // for the free realtime slots (Humans first), and drops the clients of
  // profiles that are gone.
  DueWork pick_due_work() {
    DueWork work;
    registry_.with_profiles([&](auto& profiles, SteadyTime now) {
      std::erase_if(profiles, [now](const auto& entry) { return entry.second.expires <= now; });
      std::vector<auth::Principal> due;
      for (auto& [key, profile] : profiles) {
        if (profile.due <= now && !running_refreshes_.contains(key))
          due.push_back(profile.principal);
      }
      sort_humans_first(due);
      const std::size_t free_slots = running_refreshes_.size() >= kRefreshSlots
                                         ? 0
                                         : kRefreshSlots - running_refreshes_.size();
      if (due.size() > free_slots) due.resize(free_slots);
      for (const auto& principal : due)
        profiles[principal.profile_key].due = now + kSyncCyclePeriod;
      work.to_refresh = std::move(due);

      for (auto it = realtime_clients_.begin(); it != realtime_clients_.end();) {
        if (it->second->done()) {
          it = realtime_clients_.erase(it);
        } else if (!profiles.contains(it->first)) {
          it->second->cancel();
          it = realtime_clients_.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<auth::Principal> wanted;
      for (auto& [key, profile] : profiles) {
        if (!realtime_clients_.contains(key)) wanted.push_back(profile.principal);
      }
      sort_humans_first(wanted);
      const std::size_t realtime_free =
          kRealtimeSlots - std::min(kRealtimeSlots, realtime_clients_.size());
      if (wanted.size() > realtime_free) wanted.resize(realtime_free);
      work.to_connect = std::move(wanted);
      return 0;
    });
    return work;
  }

  // Outside the registry lock.
  void start_due_work(DueWork work) {
    for (auto& principal : work.to_refresh) {
      const std::string key = principal.profile_key;
      running_refreshes_.insert(key);
      auto task = Task::spawn(executor_, refresh_profile_projection(state_, std::move(principal)));
      refresh_tasks_[key] = task;
      watch(task, TaskEnded::Kind::kRefresh, key);
    }
    for (auto& principal : work.to_connect) {
      const std::string key = principal.profile_key;
      auto task = Task::spawn(executor_, run_profile_realtime(state_, std::move(principal)));
      realtime_clients_[key] = task;
      realtime_tasks_.push_back(task);
      watch(task, TaskEnded::Kind::kRealtime, key);
    }
  }

  // Every spawned task reports its end to the loop.
  void watch(std::shared_ptr<Task> task, TaskEnded::Kind kind, std::string key) {
    asio::co_spawn(
        executor_,
        [task, events = events_, kind, key]() -> asio::awaitable<void> {
          co_await task->wait();
          events->push(TaskEnded{kind, key, task->panic_description()});
        },
        [](std::exception_ptr) {});
  }

  // Waits for the stop, a task's end, a wake or the interval, and takes them
  // in that order. True on the stop; throws (the loop's failure) when a
  // refresh panicked.
  asio::awaitable<bool> wait_for_next_cycle() {
    for (;;) {
      if (stop_->fired()) co_return true;
      if (auto ended = events_->pop()) {
        take_task_end(*ended);
        co_return false;
      }
      if (registry_.wake_signal().try_take()) co_return false;
      const SteadyTime now = clock_.now_steady();
      if (now >= next_tick_) {
        // Missed ticks are skipped: the next one falls on the next multiple
        // of the period counted from the start.
        const auto periods = (now - start_) / kSyncCyclePeriod + 1;
        next_tick_ = start_ + periods * kSyncCyclePeriod;
        co_return false;
      }
      auto woke =
          co_await (stop_->wait() || events_->notify().notified() ||
                    registry_.wake_signal().notified() || net::sleep_until(clock_, next_tick_));
      // A consumed wake is put back so the ordered checks above see it. A
      // task notice is not: the ended task waits in the queue, and a notice
      // put back with nothing queued would end every later wait at once.
      if (woke.index() == 2) registry_.wake_signal().notify();
    }
  }

  void take_task_end(const TaskEnded& ended) {
    if (ended.kind != TaskEnded::Kind::kRefresh) {
      std::erase_if(realtime_tasks_, [](const auto& task) { return task->done(); });
      return;
    }
    running_refreshes_.erase(ended.key);
    refresh_tasks_.erase(ended.key);
    if (ended.panic.empty()) return;
    cancel_all();
    throw std::runtime_error(std::string(kBackgroundSyncFailed) + ": " + ended.panic);
  }

  void cancel_all() {
    for (auto& [key, task] : refresh_tasks_) task->cancel();
    for (auto& task : realtime_tasks_) task->cancel();
  }

  // Cancels everything, then collects the refreshes (a panic is the loop's
  // own failure) and the realtime clients.
  asio::awaitable<void> stop_everything() {
    cancel_all();
    while (!running_refreshes_.empty()) {
      auto ended = events_->pop();
      if (!ended) {
        co_await events_->notify().notified();
        continue;
      }
      if (ended->kind != TaskEnded::Kind::kRefresh) continue;
      running_refreshes_.erase(ended->key);
      if (!ended->panic.empty()) {
        throw std::runtime_error(std::string(kBackgroundSyncFailed) + ": " + ended->panic);
      }
    }
    for (auto& task : realtime_tasks_) co_await task->wait();
  }

  std::shared_ptr<DaemonState> state_;
  std::optional<HumanSessionSource> source_;
  std::shared_ptr<net::StopSignal> stop_;
  asio::any_io_executor executor_;
  LiveProfileRegistry& registry_;
  const Clock& clock_;
  const SteadyTime start_;
  SteadyTime next_tick_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  std::optional<auth::Principal> previous_human_;
  std::set<std::string> running_refreshes_;
  std::map<std::string, std::shared_ptr<Task>> refresh_tasks_;
  std::map<std::string, std::shared_ptr<Task>> realtime_clients_;
  std::vector<std::shared_ptr<Task>> realtime_tasks_;
};

}  // namespace

asio::awaitable<void> run_background_sync(std::shared_ptr<DaemonState> state,
                                          std::optional<HumanSessionSource> source,
                                          std::shared_ptr<net::StopSignal> stop) {
  auto executor = co_await asio::this_coro::executor;
  SyncLoop loop(std::move(state), std::move(source), std::move(stop), std::move(executor));
  co_await loop.run();
}

}  // namespace brackwen::daemon
