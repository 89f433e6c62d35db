#pragma once

// What the accept loops and their connections serve with: the contexts and their watches, the open
// connections and their cap, and the handler every request goes to. Made once at start-up; only the
// open connections and the watches (each on its own context's thread) change afterwards.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"
#include "gate/http/connection_slot.h"
#include "gate/http/connection_watch.h"
#include "gate/http/exchange.h"

namespace tillgrove::gate
{

// Answers one request read on a connection; none when it answered on the connection itself (a streamed
// answer or an upgrade; see Exchange).
using RequestHandler = std::function<boost::asio::awaitable<std::optional<Answer>>(Exchange&)>;

struct Serving
{
    explicit Serving(std::vector<boost::asio::any_io_executor> const& contexts_)
        : contexts(contexts_)
        , watches(make_watches(contexts_.size()))
    {
    }
    Serving(Serving const&) = delete;
    Serving& operator=(Serving const&) = delete;

    // An executor of each context phone connections are served on.
    std::vector<boost::asio::any_io_executor> const contexts;
    // The deadlines and the held bytes of each context's connections.
    std::vector<std::unique_ptr<ConnectionWatch>> const watches;
    // Phone connections open now, bridged ones included, and how many may be; start-up sizes the cap
    // by the descriptor limit.
    OpenConnections open_connections;
    std::size_t connection_cap = connection_cap_for(1024);
    // Set before the accept loop starts.
    RequestHandler handle_request;

  private:
    static std::vector<std::unique_ptr<ConnectionWatch>> make_watches(std::size_t count)
    {
        std::vector<std::unique_ptr<ConnectionWatch>> made;
        for (std::size_t i = 0; i < count; ++i)
        {
            made.push_back(std::make_unique<ConnectionWatch>(HeldBudget / count));
        }
        return made;
    }
};

} // namespace tillgrove::gate
