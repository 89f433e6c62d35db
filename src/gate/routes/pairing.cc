#include "gate/routes/pairing.h"

#include <chrono>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "gate/gate_state.h"
#include "gate/http/exchange.h"
#include "gate/unix_time.h"

namespace tillgrove::gate
{

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace
{

constexpr auto PollInterval = std::chrono::milliseconds(100);

enum class Outcome
{
    Allow,
    Deny,
    Timeout,
    HungUp,
};

// True when the phone has closed its side (or the connection broke). Bytes it sent meanwhile stay
// in the socket for the reader.
bool phone_hung_up(net::ip::tcp::socket& socket)
{
    boost::system::error_code ec;
    bool const was_non_blocking = socket.non_blocking();
    socket.non_blocking(true, ec);
    if (ec)
    {
        return true;
    }
    char probe = 0;
    auto const n = socket.receive(net::buffer(&probe, 1), net::socket_base::message_peek, ec);
    boost::system::error_code restore_ec;
    socket.non_blocking(was_non_blocking, restore_ec);
    if (n > 0)
    {
        return false;
    }
    return ec != net::error::would_block && ec != net::error::try_again;
}

net::awaitable<Outcome> wait_for_decision(GateState& state, Exchange& exchange, std::string const& id)
{
    auto const deadline = std::chrono::steady_clock::now() + state.pair_wait;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;)
    {
        std::optional<Decision> decision;
        {
            std::lock_guard lock(state.pairing_state.mutex);
            decision = pending_decision(state.pairing_state.value, id);
        }
        if (decision == Decision::Allow)
        {
            co_return Outcome::Allow;
        }
        if (decision == Decision::Deny)
        {
            co_return Outcome::Deny;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            co_return Outcome::Timeout;
        }
        if (phone_hung_up(exchange.stream()))
        {
            co_return Outcome::HungUp;
        }
        timer.expires_after(PollInterval);
        auto [ec] = co_await timer.async_wait(core::use_nothrow);
        if (ec)
        {
            // Cancelled: the connection is going away.
            co_return Outcome::HungUp;
        }
    }
}

} // namespace

net::awaitable<Answer> pairing_route(GateState& state, Exchange& exchange)
{
    if (auto length = exchange.parser().content_length(); length && *length > PairBodyLimit)
    {
        co_return refuse(Refusal::Body);
    }
    exchange.parser().body_limit(PairBodyLimit);
    // Nobody has proven anything yet: the body is read within a deadline and may be cut to make room.
    auto body = co_await exchange.read_unproven_body();
    if (!body)
    {
        co_return refuse(Refusal::Body);
    }
    auto ask = parse_ask(*body);
    if (!ask)
    {
        co_return refuse(Refusal::Body);
    }

    bool matched = false;
    {
        std::lock_guard lock(state.pairing_state.mutex);
        matched = check_pairing_code(state.pairing_state.value, ask->code, unix_now(state.clock));
    }
    if (!matched)
    {
        co_return refuse(Refusal::Code);
    }

    auto name = phone_display_name(ask->name);
    std::string id;
    {
        std::lock_guard lock(state.pairing_state.mutex);
        id = add_pending(state.pairing_state.value, name, unix_now(state.clock));
    }

    auto const outcome = co_await wait_for_decision(state, exchange, id);
    if (outcome == Outcome::HungUp)
    {
        // Nobody is left to receive a key, so none is issued; the entry stays until the user decides it.
        // The answer goes nowhere and only ends the connection.
        co_return refuse(Refusal::Timeout);
    }
    {
        std::lock_guard lock(state.pairing_state.mutex);
        remove_pending(state.pairing_state.value, id);
    }

    switch (outcome)
    {
    case Outcome::Deny:
        co_return refuse(Refusal::Denied);
    case Outcome::Timeout:
        co_return refuse(Refusal::Timeout);
    default:
        break;
    }

    base::Result<IssuedPhone> issued;
    {
        std::lock_guard file(state.phones_file);
        std::lock_guard lock(state.phone_store.mutex);
        issued = issue_phone(state.phone_store.value, std::move(name), unix_now(state.clock));
    }
    if (!issued)
    {
        // Nothing of this pairing stands: the phone may ask again once phones.json can be written.
        co_return refuse(Refusal::Save, issued.error().message);
    }
    co_return json_answer(http::status::ok, {{"key", issued->key}, {"phone_id", issued->phone.id}});
}

} // namespace tillgrove::gate
