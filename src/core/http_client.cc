/*
 * Implements the libcurl client by handing each prepared transfer to an HttpWorker thread and
 * bridging its completion back into Asio. Initiation ties the awaiting operation's cancellation
 * slot to the worker's cancel by transfer id, then queues the transfer with a HandlerCompletion.
 * The worker later calls complete, which posts the outcome to the handler's executor. Each client
 * owns one worker and stops it when destroyed.
 */
#include "core/http_client.h"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "core/http_transfer.h"
#include "core/http_worker.h"
#include "platform/system.h"

namespace tillgrove::core
{

namespace net = boost::asio;

namespace
{

constexpr char const* LoopbackHosts = "127.0.0.1,localhost,::1";

template <class Handler> class HandlerCompletion final : public HttpCompletion
{
  public:
    // The executor is taken with outstanding work tracked, so an io_context awaiting the answer
    // keeps running until the completion has been posted and run.
    explicit HandlerCompletion(Handler handler)
        : handler_(std::move(handler))
        , work_(net::prefer(net::get_associated_executor(handler_), net::execution::outstanding_work.tracked))
    {
    }

    void complete(HttpOutcome outcome) override
    {
        net::post(work_,
                  [handler = std::move(handler_), outcome = std::move(outcome)]() mutable
                  {
                      // The slot is cleared before the handler runs, so a later cancellation no
                      // longer reaches the worker for a transfer that has already finished.
                      net::get_associated_cancellation_slot(handler).clear();
                      std::move(handler)(std::move(outcome));
                  });
    }

  private:
    Handler handler_;
    std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                                      net::execution::outstanding_work.tracked))>
        work_;
};

class CurlHttpClient final : public HttpClient
{
  public:
    CurlHttpClient(HttpClientOptions options, std::shared_ptr<HttpWorker> worker)
        : options_(options)
        , worker_(std::move(worker))
    {
    }
    CurlHttpClient(CurlHttpClient const&) = delete;
    CurlHttpClient& operator=(CurlHttpClient const&) = delete;
    ~CurlHttpClient() override { worker_->stop(); }

    net::awaitable<HttpOutcome> send(HttpRequest request) override
    {
        // A request that prepare_transfer refuses is answered at once and never reaches the
        // worker. Otherwise the transfer carries the worker's next id, which is the key that
        // cancellation uses.
        auto prepared = prepare_transfer(std::move(request), options_, worker_->next_id());
        if (!prepared)
        {
            co_return tl::unexpected(prepared.error());
        }
        // The operation is made outside this coroutine's full-expression: GCC 12 mishandles
        // move-only lambda captures in temporaries of a co_await expression.
        auto operation = start(std::move(*prepared));
        co_return co_await std::move(operation);
    }

  private:
    struct Initiation
    {
        std::shared_ptr<HttpWorker> worker;
        std::unique_ptr<HttpTransfer> transfer;

        template <class Handler> void operator()(Handler handler)
        {
            auto slot = net::get_associated_cancellation_slot(handler);
            auto const id = transfer->id;
            // Assigned before the transfer is queued: from then on the worker may complete it, and the
            // completion clears the slot on one of the handler's threads.
            if (slot.is_connected())
            {
                slot.assign(
                    [weak = std::weak_ptr<HttpWorker>(worker), id](net::cancellation_type)
                    {
                        if (auto w = weak.lock())
                        {
                            w->cancel(id);
                        }
                    });
            }
            transfer->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
            worker->submit(std::move(transfer));
        }
    };

    net::awaitable<HttpOutcome> start(std::unique_ptr<HttpTransfer> t)
    {
        return net::async_initiate<decltype(net::use_awaitable), void(HttpOutcome)>(Initiation{worker_, std::move(t)},
                                                                                    net::use_awaitable);
    }

    HttpClientOptions options_;
    std::shared_ptr<HttpWorker> worker_;
};

} // namespace

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const
{
    // A linear scan that returns the first match, so a repeated header yields its earliest value;
    // the view points into `headers` and stays valid only while they are unchanged.
    for (auto const& [n, v] : headers)
    {
        if (base::ascii_iequal(n, name))
        {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::string no_proxy_list()
{
    auto user = platform::environment_variable("no_proxy");
    if (!user || user->empty())
    {
        user = platform::environment_variable("NO_PROXY");
    }
    if (!user || user->empty())
    {
        return LoopbackHosts;
    }
    // curl reads "*" only as the whole list.
    if (*user == "*")
    {
        return "*";
    }
    return std::string(LoopbackHosts) + "," + *user;
}

base::Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions const& options)
{
    // A function-local static, so libcurl's global set-up runs once per process; a failure is kept
    // and returned by every later call.
    static CURLcode const global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
    {
        return base::fail(std::string("libcurl could not start: ") + curl_easy_strerror(global));
    }
    auto worker = HttpWorker::start();
    if (!worker)
    {
        return tl::unexpected(worker.error());
    }
    return std::make_shared<CurlHttpClient>(options, std::move(*worker));
}

void stop_http_clients()
{
    HttpWorker::stop_all();
}

bool is_download_url_allowed(std::string_view url)
{
    if (url.starts_with("https://"))
    {
        return true;
    }
    for (std::string_view prefix : {"http://127.0.0.1:",
                                    "http://127.0.0.1/",
                                    "http://localhost:",
                                    "http://localhost/",
                                    "http://[::1]:",
                                    "http://[::1]/"})
    {
        if (url.starts_with(prefix))
        {
            return true;
        }
    }
    return false;
}

} // namespace tillgrove::core
