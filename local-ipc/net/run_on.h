// Awaiting a coroutine that runs on a strand of its own, with the awaiting
// coroutine's cancellation passed on to it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace brackwen::net {

namespace detail {

// Touched only on the strand of the work.
struct ForwardedCancellation {
  boost::asio::cancellation_signal signal;
  bool work_ended = false;
};

template <class T>
boost::asio::awaitable<T> run_marking_end(std::shared_ptr<ForwardedCancellation> forward,
                                          boost::asio::awaitable<T> work) {
  struct MarkEnd {
    ForwardedCancellation& forward;
    ~MarkEnd() { forward.work_ended = true; }
  } mark{*forward};
  co_return co_await std::move(work);
}

}  // namespace detail

// What `co_await co_spawn(strand, work, use_awaitable)` does, without its
// fault: Boost 1.81's co_spawn hands a cancellation over to the strand
// through a raw pointer into the awaiting coroutine's cancellation slot, and
// when the work ends and that slot is reused before the hand-over runs, the
// emit lands in freed memory (a crash seen when the Daemon stops while a
// request to the remote service is under way). Here the hand-over owns the
// signal it emits, and a cancellation that reaches the strand after the work
// ended is dropped. `strand` must run one handler at a time. An exception
// escaping the work is rethrown.
template <class T, class Strand>
boost::asio::awaitable<T> run_on(Strand strand, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  auto forward = std::make_shared<detail::ForwardedCancellation>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (asio::cancellation_slot parent = state.slot(); parent.is_connected()) {
    parent.assign([forward, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [forward, type] {
        if (!forward->work_ended) forward->signal.emit(type);
      });
    });
  }
  // The work's own co_spawn sees the signal's slot, and its hand-over runs
  // inline, since every emit already happens on the strand.
  co_return co_await asio::co_spawn(
      strand, detail::run_marking_end(forward, std::move(work)),
      asio::bind_cancellation_slot(forward->signal.slot(), asio::use_awaitable));
}

}  // namespace brackwen::net
