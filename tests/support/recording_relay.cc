/*
 * Loopback HTTP helpers for tests. RecordingRelay is a TCP relay on a free loopback port: it
 * forwards each connection to a target port and records, per connection, the bytes sent each way.
 * plain_request sends one synchronous HTTP request with Beast, and register_engine_account uses
 * it. VarTmpFolder is a temporary folder under /var/tmp, removed on destruction. The relay runs
 * Asio coroutines on a thread of its own, and its mutex guards the logs that the test thread reads
 * through upstream(), downstream() and count_upstream().
 */
#include "support/recording_relay.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/async.h"

namespace tillgrove::test
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using core::use_nothrow;

base::Result<void> register_engine_account(std::uint16_t port, std::string const& password)
{
    // The password is placed into the JSON text as it is, and the username is fixed.
    auto answer = plain_request(port,
                                "POST",
                                "/api/auth/register",
                                {{"content-type", "application/json"}},
                                R"({"password":")" + password + R"(","username":"tillgrove"})");
    if (!answer)
    {
        return tl::unexpected(answer.error());
    }
    // Only 200 counts as success; any other status fails with the answer's body.
    if (answer->status != 200)
    {
        return base::fail("register answered " + std::to_string(answer->status) + ": " + answer->body);
    }
    return {};
}

VarTmpFolder::VarTmpFolder()
{
    std::string pattern = "/var/tmp/tg-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place. On failure path_ stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(pattern.data()) != nullptr)
    {
        path_ = pattern;
    }
}

VarTmpFolder::~VarTmpFolder()
{
    std::error_code ec;
    if (!path_.empty())
    {
        // The error_code overload keeps a failed removal from throwing in a destructor.
        std::filesystem::remove_all(path_, ec);
    }
}

namespace
{

net::awaitable<void> pump(net::ip::tcp::socket& from, net::ip::tcp::socket& to, std::string& log, std::mutex& mutex)
{
    std::array<char, 16 * 1024> buffer;
    for (;;)
    {
        auto [ec, n] = co_await from.async_read_some(net::buffer(buffer), use_nothrow);
        // A read error, end of stream included, half-closes the other socket's sending side. Its
        // peer then sees the stream end while the opposite direction keeps flowing.
        if (ec)
        {
            boost::system::error_code ignored;
            to.shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            co_return;
        }
        {
            // The same mutex is taken by the readers on the test thread.
            std::lock_guard lock(mutex);
            log.append(buffer.data(), n);
        }
        auto [write_error, written] = co_await net::async_write(to, net::buffer(buffer.data(), n), use_nothrow);
        if (write_error)
        {
            // If the destination fails, closing the source ends this direction too.
            boost::system::error_code ignored;
            from.close(ignored);
            co_return;
        }
    }
}

} // namespace

RecordingRelay::RecordingRelay(std::uint16_t target)
    : acceptor_(ioc_, {net::ip::address_v4::loopback(), 0})
    , port_(acceptor_.local_endpoint().port())
    , target_(target)
{
    net::co_spawn(
        ioc_,
        [this]() -> net::awaitable<void>
        {
            for (;;)
            {
                auto [ec, client] = co_await acceptor_.async_accept(use_nothrow);
                if (ec)
                {
                    co_return;
                }
                // The entry is added before connecting to the target, so a connection the target
                // refused still appears, with both logs empty.
                auto logs = std::make_shared<Logs>();
                {
                    std::lock_guard lock(mutex_);
                    logs_.push_back(logs);
                }
                net::co_spawn(
                    ioc_,
                    [this,
                     logs,
                     client = std::make_shared<net::ip::tcp::socket>(std::move(client))]() -> net::awaitable<void>
                    {
                        // The client and server sockets live in shared_ptrs because pump takes
                        // them by reference.
                        auto server = std::make_shared<net::ip::tcp::socket>(ioc_);
                        auto [connect_error] =
                            co_await server->async_connect({net::ip::address_v4::loopback(), target_}, use_nothrow);
                        if (connect_error)
                        {
                            co_return;
                        }
                        // The downstream pump runs as a separate coroutine whose completion
                        // handler holds both shared_ptrs. The sockets therefore outlive it even
                        // after this coroutine, which pumps upstream, has returned.
                        net::co_spawn(ioc_, pump(*server, *client, logs->down, mutex_), [server, client](auto) {});
                        co_await pump(*client, *server, logs->up, mutex_);
                    },
                    net::detached);
            }
        },
        net::detached);
    // All coroutines run on this one thread, so nothing is accepted until it starts.
    thread_ = std::thread([this] { ioc_.run(); });
}

RecordingRelay::~RecordingRelay()
{
    // stop makes run return on the relay thread so join can finish; pending accepts and relays are
    // left unfinished.
    ioc_.stop();
    thread_.join();
}

std::string RecordingRelay::upstream() const
{
    std::lock_guard lock(mutex_);
    std::string all;
    for (auto const& l : logs_)
    {
        // Each connection's bytes come in accept order, followed by "\n--\n"; an empty connection
        // adds just the separator.
        all += l->up + "\n--\n";
    }
    return all;
}

std::string RecordingRelay::downstream() const
{
    std::lock_guard lock(mutex_);
    std::string all;
    for (auto const& l : logs_)
    {
        all += l->down + "\n--\n";
    }
    return all;
}

std::size_t RecordingRelay::count_upstream(std::string_view text) const
{
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (auto const& l : logs_)
    {
        // Restarting one past the last match counts overlaps, so "aa" occurs twice in "aaa".
        // Matches are counted within each connection, never across two.
        for (auto at = l->up.find(text); at != std::string::npos; at = l->up.find(text, at + 1))
        {
            ++count;
        }
    }
    return count;
}

std::optional<std::string> PlainAnswer::header(std::string_view name) const
{
    for (auto const& [n, v] : headers)
    {
        // Names compare case-insensitively, and the first matching header wins.
        if (beast::iequals(n, name))
        {
            return v;
        }
    }
    return std::nullopt;
}

base::Result<PlainAnswer> plain_request(std::uint16_t port,
                                        std::string const& method,
                                        std::string const& target,
                                        std::vector<std::pair<std::string, std::string>> const& headers,
                                        std::string const& body)
{
    // Uses a fresh io_context with blocking calls, so the whole exchange happens on the calling
    // thread; the socket closes when it goes out of scope.
    net::io_context ioc;
    net::ip::tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect({net::ip::address_v4::loopback(), port}, ec);
    if (ec)
    {
        return base::fail(ec.message());
    }
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    // Host is set first. The caller's headers are inserted after it, adding fields rather than
    // replacing them.
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto const& [name, value] : headers)
    {
        request.insert(name, value);
    }
    if (!body.empty())
    {
        request.body() = body;
        // prepare_payload sets Content-Length from the body; with an empty body this step is
        // skipped.
        request.prepare_payload();
    }
    http::write(socket, request, ec);
    if (ec)
    {
        return base::fail(ec.message());
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Lifts the parser's default body size limit so large answers are read whole.
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser, ec);
    if (ec)
    {
        return base::fail(ec.message());
    }
    PlainAnswer answer;
    answer.status = parser.get().result_int();
    answer.body = parser.get().body();
    for (auto const& field : parser.get())
    {
        // Headers are kept in the order the server sent them, duplicates included.
        answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return answer;
}

} // namespace tillgrove::test
