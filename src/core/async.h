#pragma once

// Shared pieces for the Asio coroutine code of every role.

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

// GCC 12 pairs Asio's aligned frame allocation with its matching delete only after inlining it, and
// then warns about a mismatch that is not there (the frame is freed by Asio's own aligned delete).
// These two bracket the coroutines it warns about.
#if defined(__GNUC__) && !defined(__clang__)
#define TG_FRAME_DELETE_WARNING_OFF                                                                                    \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define TG_FRAME_DELETE_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define TG_FRAME_DELETE_WARNING_OFF
#define TG_FRAME_DELETE_WARNING_ON
#endif

namespace tillgrove::core
{

// The completion token every coroutine uses: errors come back as values, never as exceptions.
inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// Starts a coroutine whose escaped exception is a bug: it is reported on standard error, never lost.
template <class Executor, class Awaitable> void spawn_reported(Executor&& ex, Awaitable&& task, char const* what)
{
    boost::asio::co_spawn(std::forward<Executor>(ex),
                          std::forward<Awaitable>(task),
                          [what](std::exception_ptr const& e, auto&&...)
                          {
                              if (!e)
                              {
                                  return;
                              }
                              try
                              {
                                  std::rethrow_exception(e);
                              }
                              catch (std::exception const& error)
                              {
                                  std::fprintf(
                                      stderr, "bug: task %s ended with an exception: %s\n", what, error.what());
                              }
                              catch (...)
                              {
                                  std::fprintf(stderr, "bug: task %s ended with an exception\n", what);
                              }
                          });
}

// Runs a blocking call on another executor (a thread pool) and resumes the caller on its own with
// the call's value; an exception from the call is rethrown to the caller. The call is held by
// handlers, never by a coroutine frame: GCC 12 mishandles class objects moved into coroutine frames.
template <class F> auto run_blocking(boost::asio::any_io_executor const& blocking, F f)
{
    using R = std::invoke_result_t<F&>;
    auto initiate = [blocking](auto handler, F call)
    {
        boost::asio::post(blocking,
                          [handler = std::move(handler), call = std::move(call)]() mutable
                          {
                              std::exception_ptr error;
                              R value{};
                              try
                              {
                                  value = call();
                              }
                              catch (...)
                              {
                                  error = std::current_exception();
                              }
                              auto back = boost::asio::get_associated_executor(handler);
                              boost::asio::post(
                                  back,
                                  [handler = std::move(handler), error, value = std::move(value)]() mutable
                                  { std::move(handler)(error, std::move(value)); });
                          });
    };
    return boost::asio::async_initiate<decltype(boost::asio::use_awaitable) const, void(std::exception_ptr, R)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(f));
}

// A mutex that coroutines hold across co_await. Waiters are served in order. Thread-safe.
class AsyncMutex
{
  public:
    class Guard
    {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* m)
            : mutex_(m)
        {
        }
        Guard(Guard&& other) noexcept
            : mutex_(std::exchange(other.mutex_, nullptr))
        {
        }
        Guard& operator=(Guard&& other) noexcept
        {
            if (this != &other)
            {
                unlock();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard() { unlock(); }

        void unlock()
        {
            if (mutex_ != nullptr)
            {
                std::exchange(mutex_, nullptr)->release();
            }
        }
        bool owns_lock() const { return mutex_ != nullptr; }

      private:
        AsyncMutex* mutex_ = nullptr;
    };

    template <class Executor>
    explicit AsyncMutex(Executor const& ex)
        : tokens_(ex, 1)
    {
        release();
    }
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    // Waits for the mutex. Gives an empty guard only when the wait was cancelled.
    boost::asio::awaitable<Guard> lock()
    {
        // Free, it is taken at once: waiting through the channel costs a trip through the scheduler.
        // A released token goes straight to a waiter, so this never passes one.
        if (tokens_.try_receive([](boost::system::error_code) {}))
        {
            co_return Guard(this);
        }
        auto [ec] = co_await tokens_.async_receive(use_nothrow);
        co_return ec ? Guard() : Guard(this);
    }

  private:
    void release() { (void)tokens_.try_send(boost::system::error_code{}); }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

} // namespace tillgrove::core
