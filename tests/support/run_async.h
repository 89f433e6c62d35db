#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tillgrove::test
{

// Runs one coroutine to its end on this thread's io_context and gives its result. The context outlives
// every test: a thread of a pool that posted the coroutine's last step may still be waking it when
// run() returns, and objects the coroutine made may keep its executor.
template <class T> T run_async(boost::asio::awaitable<T> task)
{
    static thread_local boost::asio::io_context io;
    io.restart();
    std::optional<T> out;
    std::exception_ptr error;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr const& e) { error = e; });
    io.run();
    if (error)
    {
        std::rethrow_exception(error);
    }
    return std::move(*out);
}

} // namespace tillgrove::test
