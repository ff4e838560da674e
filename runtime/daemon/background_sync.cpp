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
#include <mutex>
#include <set>
#include <vector>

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
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    notify_.notify();
  }
  // An ended refresh comes before an ended realtime client, whatever the
  // order they ended in: it frees a refresh slot, or is the loop's failure.
  std::optional<TaskEnded> pop() {
    std::lock_guard lock(mutex_);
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
  std::mutex mutex_;
  std::deque<TaskEnded> events_;
  Notify notify_;
};

asio::awaitable<void> sleep_until(SteadyTime when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// One realtime session at a time for the profile; every push marks it due.
asio::awaitable<void> run_profile_realtime(std::shared_ptr<DaemonState> state,
                                           Principal principal) {
  const std::string key = principal.profile_key;
  realtime::WakeCallback mark_due = [state, key] { state->live_profiles.mark_profile_due(key); };
  auto client =
      realtime::run_realtime_client(state->http, std::move(principal), std::move(mark_due));
  co_await std::move(client);
}

// The principals picked from the registry, Humans first, registry order kept.
template <class Entries>
void sort_humans_first(Entries& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return auth::is_human(a) && !auth::is_human(b); });
}

asio::awaitable<std::string> refresh_profile_projection(std::shared_ptr<DaemonState> state,
                                                        Principal principal) {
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
    std::shared_ptr<DaemonState> state, Principal principal) {
  using projection::ProjectionStore;
  using projection::StoreError;
  auto noting = state->store.run(
      [&](ProjectionStore& store) -> Result<projection::SyncPassTicket, StoreError> {
        if (auto checked = projection::check_profile_key(principal); !checked.ok()) {
          return fail(std::move(checked).error());
        }
        return projection::note_sync_pass(store, principal);
      });
  auto ticket = co_await std::move(noting);
  if (!ticket.ok()) co_return fail(projection_error_to_local(ticket.error()));

  // Held for the whole pass: passes of one profile never overlap.
  auto permit = co_await acquire_permit(ticket->permit);
  if (!permit) co_return fail(projection_error_to_local(StoreError::superseded()));

  auto beginning = state->store.run([&](ProjectionStore& store) {
    return projection::begin_sync_pass(store, principal, ticket->noted_generation);
  });
  auto generation = co_await std::move(beginning);
  if (!generation.ok()) co_return fail(projection_error_to_local(generation.error()));

  auto running = projection::sync_profile_projection(state->store.shared_store(), principal,
                                                     *generation, state->store.pool());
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

asio::awaitable<void> run_background_sync(std::shared_ptr<DaemonState> state,
                                          std::optional<HumanSessionSource> source,
                                          std::shared_ptr<StopSignal> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto events = std::make_shared<EventQueue>();
  LiveProfileRegistry& registry = state->live_profiles;
  const Clock& clock = state->clock;

  std::optional<Principal> previous_human;
  std::set<std::string> running_refreshes;
  std::map<std::string, std::shared_ptr<Task>> refresh_tasks;
  std::map<std::string, std::shared_ptr<Task>> realtime_clients;
  std::vector<std::shared_ptr<Task>> realtime_tasks;

  // Every spawned task reports its end to the loop.
  auto watch = [&](std::shared_ptr<Task> task, TaskEnded::Kind kind, std::string key) {
    asio::co_spawn(
        executor,
        [task, events, kind, key]() -> asio::awaitable<void> {
          co_await task->wait();
          events->push(TaskEnded{kind, key, task->panic_description()});
        },
        [](std::exception_ptr) {});
  };

  const SteadyTime start = clock.now_steady();
  SteadyTime next_tick = start;  // the first tick is due at once

  for (;;) {
    // 1-3. The saved Human session.
    // A session file that cannot be read this cycle (a save in progress, a
    // transient I/O failure) is no sign-out: the previous Human profile is
    // kept. Only an absent file, another token, an expired session or a
    // non-Human token forgets it.
    std::optional<Principal> current_human;
    if (source) {
      auto snapshot = co_await ipc::run_blocking(state->blocking, [&] {
        return ipc::read_session_with_fingerprint(source->config_dir, source->origin, clock);
      });
      if (!snapshot.ok()) {
        current_human = previous_human;
      } else if (snapshot->session) {
        current_human = make_principal(source->origin, snapshot->session->token);
      }
    }
    if (previous_human &&
        (!current_human || current_human->profile_key != previous_human->profile_key)) {
      const Principal gone = *previous_human;
      auto forgetting = state->store.run([&](projection::ProjectionStore& store) {
        return registry.forget_live_profile(gone, [&](const Principal& p) {
          return projection::reset_profile_target(store, p, std::nullopt);
        });
      });
      (void)co_await std::move(forgetting);
    }
    if (current_human) co_await keep_profile_live(*state, *current_human, false);
    previous_human = current_human;

    // 4. Every managed Agent stays live while it is on the roster.
    const std::vector<Principal> agents = snapshot_agent_principals(state->agents);
    for (const Principal& agent : agents) co_await keep_profile_live(*state, agent, false);

    // 5-10. Under the registry lock: sweep, pick refreshes and realtime
    // clients.
    std::vector<Principal> to_refresh;
    std::vector<Principal> to_connect;
    registry.with_profiles([&](auto& profiles, SteadyTime now) {
      std::erase_if(profiles, [now](const auto& entry) { return entry.second.expires <= now; });
      std::vector<Principal> due;
      for (auto& [key, profile] : profiles) {
        if (profile.due <= now && !running_refreshes.contains(key))
          due.push_back(profile.principal);
      }
      sort_humans_first(due);
      const std::size_t free_slots =
          running_refreshes.size() >= kRefreshSlots ? 0 : kRefreshSlots - running_refreshes.size();
      if (due.size() > free_slots) due.resize(free_slots);
      for (const auto& principal : due)
        profiles[principal.profile_key].due = now + kSyncCyclePeriod;
      to_refresh = std::move(due);

      for (auto it = realtime_clients.begin(); it != realtime_clients.end();) {
        if (it->second->done()) {
          it = realtime_clients.erase(it);
        } else if (!profiles.contains(it->first)) {
          it->second->cancel();
          it = realtime_clients.erase(it);
        } else {
          ++it;
        }
      }
      std::vector<Principal> wanted;
      for (auto& [key, profile] : profiles) {
        if (!realtime_clients.contains(key)) wanted.push_back(profile.principal);
      }
      sort_humans_first(wanted);
      const std::size_t realtime_free =
          kRealtimeSlots - std::min(kRealtimeSlots, realtime_clients.size());
      if (wanted.size() > realtime_free) wanted.resize(realtime_free);
      to_connect = std::move(wanted);
      return 0;
    });

    // 11-12. Spawn outside the lock.
    for (auto& principal : to_refresh) {
      const std::string key = principal.profile_key;
      running_refreshes.insert(key);
      auto task = Task::spawn(executor, refresh_profile_projection(state, std::move(principal)));
      refresh_tasks[key] = task;
      watch(task, TaskEnded::Kind::kRefresh, key);
    }
    for (auto& principal : to_connect) {
      const std::string key = principal.profile_key;
      auto task = Task::spawn(executor, run_profile_realtime(state, std::move(principal)));
      realtime_clients[key] = task;
      realtime_tasks.push_back(task);
      watch(task, TaskEnded::Kind::kRealtime, key);
    }

    // The wait: stop, a task's end, a wake, the interval — in that order.
    bool stopping = false;
    for (;;) {
      if (stop->fired()) {
        stopping = true;
        break;
      }
      if (auto ended = events->pop()) {
        if (ended->kind == TaskEnded::Kind::kRefresh) {
          running_refreshes.erase(ended->key);
          refresh_tasks.erase(ended->key);
          if (!ended->panic.empty()) {
            for (auto& [k, task] : refresh_tasks) task->cancel();
            for (auto& task : realtime_tasks) task->cancel();
            throw std::runtime_error(std::string(kBackgroundSyncFailed) + ": " + ended->panic);
          }
        } else {
          std::erase_if(realtime_tasks, [](const auto& task) { return task->done(); });
        }
        break;
      }
      if (registry.wake_signal().try_take()) break;
      const SteadyTime now = clock.now_steady();
      if (now >= next_tick) {
        // Missed ticks are skipped: the next one falls on the next multiple
        // of the period counted from the start.
        const auto periods = (now - start) / kSyncCyclePeriod + 1;
        next_tick = start + periods * kSyncCyclePeriod;
        break;
      }
      auto woke = co_await (stop->wait() || events->notify().notified() ||
                            registry.wake_signal().notified() || sleep_until(next_tick));
      // A consumed wake is put back so the ordered checks above see it. A
      // task notice is not: the ended task waits in the queue, and a notice
      // put back with nothing queued would end every later wait at once.
      if (woke.index() == 2) registry.wake_signal().notify();
    }
    if (stopping) break;
  }

  // Stop: cancel everything, then collect the refreshes (a panic is the
  // loop's own failure) and the realtime clients.
  for (auto& [key, task] : refresh_tasks) task->cancel();
  for (auto& task : realtime_tasks) task->cancel();
  while (!running_refreshes.empty()) {
    auto ended = events->pop();
    if (!ended) {
      co_await events->notify().notified();
      continue;
    }
    if (ended->kind != TaskEnded::Kind::kRefresh) continue;
    running_refreshes.erase(ended->key);
    if (!ended->panic.empty()) {
      throw std::runtime_error(std::string(kBackgroundSyncFailed) + ": " + ended->panic);
    }
  }
  for (auto& task : realtime_tasks) co_await task->wait();
}

}  // namespace brackwen::daemon
