#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tillgrove::test
{

// Runs one coroutine to its end on a fresh io_context and gives its result.
template <class T> T run_async(boost::asio::awaitable<T> task)
{
    boost::asio::io_context io;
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
