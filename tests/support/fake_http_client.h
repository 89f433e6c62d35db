#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "core/http_client.h"

namespace tillgrove::test
{

// An HttpClient in memory for unit tests of the modules that use one: it records every request and
// gives the queued outcomes in order (a Transport error once the queue is empty).
class FakeHttpClient final : public core::HttpClient
{
  public:
    using Outcome = base::Result<core::HttpAnswer, core::HttpError>;

    void push(Outcome outcome)
    {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
    }

    void push_answer(std::uint16_t status, std::string body)
    {
        core::HttpAnswer answer;
        answer.status = status;
        answer.body = std::move(body);
        push(std::move(answer));
    }

    std::vector<core::HttpRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    boost::asio::awaitable<Outcome> send(core::HttpRequest request) override
    {
        Outcome outcome = tl::unexpected(core::HttpError{core::HttpErrorKind::Transport, "no answer queued"});
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(request));
            if (!outcomes_.empty())
            {
                outcome = std::move(outcomes_.front());
                outcomes_.pop_front();
            }
        }
        co_return outcome;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<core::HttpRequest> requests_;
    std::deque<Outcome> outcomes_;
};

} // namespace tillgrove::test
