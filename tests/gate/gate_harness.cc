/*
 * Runs a whole gate in this process on three io_contexts, each driven by a thread of its own, over
 * a sandboxed data directory, a fake secret store and a fake power facility; Client is a blocking
 * HTTP/1.1 connection used to talk to it. A harness is constructed, its sandbox may then be
 * prepared, and start() must run before state(), port() or add_phone() are used. Teardown stops
 * the contexts and joins their threads before any pending work or the shared state is released.
 */
#include "gate/gate_harness.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include "core/async.h"
#include "core/crypto.h"
#include "gate/gate.h"
#include "gate/http/connection.h"
#include "gate/unix_time.h"

namespace tillgrove::test
{

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

GateHarness::GateHarness(std::optional<std::string> state_json, std::uint16_t engine_port)
{
    // With no state_json given, gate_port 0 lets the system pick a free port, which start() reads
    // back from the first listener.
    sandbox_.write("state.json",
                   state_json ? *state_json
                              : R"({"gate_port": 0, "engine_port": )" + std::to_string(engine_port) + "}");
    store_.entries["control-key"] = std::string(64, 'c');
    store_.entries["engine-password"] = "engine-password-for-tests";
}

GateHarness::~GateHarness()
{
    for (auto& context : contexts_)
    {
        // Stopping makes each run() return despite its work guard, so the joins below cannot hang.
        context->stop();
    }
    for (auto& t : threads_)
    {
        t.join();
    }
    // Pending work (the accept loop, bridges whose slots count into the state) goes while the state
    // lives; the state goes while its contexts, where its timers live, still exist.
    keep_running_.clear();
    for (auto& context : contexts_)
    {
        context->shutdown();
    }
    state_.reset();
}

void GateHarness::start()
{
    std::vector<net::io_context*> contexts;
    for (int i = 0; i < 3; ++i)
    {
        contexts.push_back(contexts_.emplace_back(std::make_unique<Context>(gate::PhoneContextHint)).get());
        // The guard keeps run() from returning early while a context has no work queued.
        keep_running_.push_back(net::make_work_guard(*contexts.back()));
    }
    auto started = gate::start_gate(contexts, core::DataDir{sandbox_.root()}, store_, power_);
    ASSERT_TRUE(started) << started.error().message;
    state_ = started->state;
    listeners_ = std::move(started->listeners);
    port_ = listeners_.front().local_endpoint().port();
    gate::start_deadline_checks(started->serving);
    // Listener i gets its accept loop on context i; the loop holds a pointer into listeners_, so
    // that vector must not grow while the loops run.
    for (std::size_t i = 0; i < listeners_.size(); ++i)
    {
        core::spawn_reported(
            *contexts_[i],
            [serving = started->serving, listener = &listeners_[i], i]() -> net::awaitable<void>
            { (void)co_await gate::accept_loop(serving, i, *listener); },
            "test accept loop");
    }
    for (auto& context : contexts_)
    {
        // Threads start last, so all work is spawned before any context runs.
        threads_.emplace_back([c = context.get()] { c->run(); });
    }
}

std::string GateHarness::add_phone(std::string const& name)
{
    // The context threads may read the phone list at the same time, so issuing happens under its
    // mutex.
    std::lock_guard lock(state_->phone_store.mutex);
    auto issued = gate::issue_phone(state_->phone_store.value, name, gate::unix_now(state_->clock));
    EXPECT_TRUE(issued);
    // A failed issue is recorded as a test failure and yields an empty key.
    return issued ? issued->key : std::string();
}

Client::Client(std::uint16_t port)
    : socket_(ioc_)
{
    socket_.connect(net::ip::tcp::endpoint(net::ip::address_v4::loopback(), port));
}

void Client::send_raw(std::string_view bytes)
{
    net::write(socket_, net::buffer(bytes.data(), bytes.size()));
}

std::optional<Response> Client::read(bool head_request)
{
    http::response_parser<http::string_body> parser;
    // For HEAD the parser expects a head only, with no body after it.
    parser.skip(head_request);
    parser.body_limit(boost::none);
    // As large a head as a browser takes.
    parser.header_limit(256 * 1024);
    beast::error_code ec;
    // buffer_ outlives the call, so bytes read past this answer are kept for the next read.
    http::read(socket_, buffer_, parser, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return parser.release();
}

std::optional<Response> Client::request(http::verb method,
                                        std::string const& target,
                                        std::vector<std::pair<std::string, std::string>> const& headers,
                                        std::string body)
{
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "gate.test");
    for (auto const& [name, value] : headers)
    {
        req.insert(name, value);
    }
    req.body() = std::move(body);
    // Without a body, no Content-Length is added here; only the caller's headers go out.
    if (!req.body().empty())
    {
        req.prepare_payload();
    }
    beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec)
    {
        return std::nullopt;
    }
    return read(method == http::verb::head);
}

bool Client::closed_within(std::chrono::milliseconds wait)
{
    bool closed = false;
    char byte = 0;
    socket_.async_read_some(net::buffer(&byte, 1),
                            [&](beast::error_code ec, std::size_t)
                            { closed = ec && ec != net::error::operation_aborted; });
    ioc_.restart();
    ioc_.run_for(wait);
    // On timeout the read is still pending; cancelling and running it to completion keeps the
    // handler from touching closed and byte after they are gone.
    if (!ioc_.stopped())
    {
        socket_.cancel();
        ioc_.run();
    }
    return closed;
}

} // namespace tillgrove::test
