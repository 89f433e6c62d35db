#include "core/http_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "core/header_text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace tillgrove::core
{

namespace net = boost::asio;

namespace
{

using Outcome = base::Result<HttpAnswer, HttpError>;

constexpr char const* LoopbackHosts = "127.0.0.1,localhost,::1";
constexpr long MaxRedirects = 10;

// RFC 9110 token characters, for methods and header names.
bool is_token(std::string_view text)
{
    if (text.empty())
    {
        return false;
    }
    return std::ranges::all_of(text,
                               [](char c)
                               {
                                   auto u = static_cast<unsigned char>(c);
                                   if (u <= 0x20 || u >= 0x7F)
                                   {
                                       return false;
                                   }
                                   return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
                               });
}

Outcome failure(HttpErrorKind kind, std::string message)
{
    return tl::unexpected(HttpError{kind, std::move(message)});
}

// Delivers one outcome to the awaiting operation on its own executor.
class Completion
{
  public:
    virtual ~Completion() = default;
    virtual void complete(Outcome outcome) = 0;
};

template <class Handler> class HandlerCompletion final : public Completion
{
  public:
    explicit HandlerCompletion(Handler handler)
        : handler_(std::move(handler))
        , work_(net::prefer(net::get_associated_executor(handler_), net::execution::outstanding_work.tracked))
    {
    }

    void complete(Outcome outcome) override
    {
        net::post(work_,
                  [handler = std::move(handler_), outcome = std::move(outcome)]() mutable
                  {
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

// One request in flight; owned by the worker while curl works on it.
struct Transfer
{
    Transfer() = default;
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;
    ~Transfer()
    {
        if (easy != nullptr)
        {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(header_list);
        if (url != nullptr)
        {
            curl_url_cleanup(url);
        }
        if (body_file != nullptr)
        {
            std::fclose(body_file);
        }
    }

    std::uint64_t id = 0;
    CURL* easy = nullptr;
    CURLU* url = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    std::string no_proxy;
    std::vector<HttpHeader> answer_headers;
    std::string answer_body;
    std::FILE* body_file = nullptr;
    std::size_t body_limit = 0;
    bool too_large = false;
    bool status_only = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::unique_ptr<Completion> completion;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->status_only)
    {
        return 0;
    }
    if (t->body_file != nullptr)
    {
        // A short write makes curl end the transfer with a write error.
        return std::fwrite(data, 1, size * count, t->body_file);
    }
    if (size * count > t->body_limit - t->answer_body.size())
    {
        // Ends the transfer: an answer past its limit is refused whole, never kept in part.
        t->too_large = true;
        return 0;
    }
    t->answer_body.append(data, size * count);
    return size * count;
}

// The headers just ended belong to the answer the caller gets: not an interim 1xx, and not a redirect
// that the client will follow.
bool is_final_answer(Transfer const& t)
{
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200)
    {
        return false;
    }
    bool const redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (!redirect)
    {
        return true;
    }
    return std::none_of(t.answer_headers.begin(),
                        t.answer_headers.end(),
                        [](HttpHeader const& h) { return base::ascii_iequal(h.first, "location"); });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/"))
    {
        // A new status line: an interim or redirect answer's headers are not the final ones.
        t->answer_headers.clear();
        return size * count;
    }
    if (line.empty() && t->status_only && is_final_answer(*t))
    {
        // Ends the transfer here: the status is kept, the body is left unread.
        return 0;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
    {
        return size * count;
    }
    t->answer_headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(trim_blanks(line.substr(colon + 1))));
    return size * count;
}

// How long the worker sleeps when no request is in flight; submit, cancel and stop wake it early.
constexpr int IdleWaitMs = 3'600'000;

using Prepared = base::Result<void, HttpError>;

tl::unexpected<HttpError> refused(std::string message)
{
    return tl::unexpected(HttpError{HttpErrorKind::InvalidRequest, std::move(message)});
}

// The transfer's curl handles, with the URL parsed into its own.
Prepared set_url(Transfer& t, std::string const& url)
{
    t.url = curl_url();
    t.easy = curl_easy_init();
    if (t.url == nullptr || t.easy == nullptr)
    {
        return tl::unexpected(HttpError{HttpErrorKind::Transport, "libcurl could not create a request"});
    }
    if (auto rc = curl_url_set(t.url, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    {
        return refused(std::string("invalid URL: ") + curl_url_strerror(rc));
    }
    return {};
}

// The caller's header lines, checked, and what keeps curl from adding its own.
Prepared set_headers(Transfer& t, HttpRequest const& request)
{
    bool has_content_type = false;
    for (auto const& [name, value] : request.headers)
    {
        if (!is_token(name))
        {
            return refused("invalid header name");
        }
        if (request.header_bytes_past_ascii ? !is_valid_header_value(value) : !is_plain_header_value(value))
        {
            return refused("invalid header value for " + name);
        }
        has_content_type = has_content_type || base::ascii_iequal(name, "content-type");
        // "Name:" alone would tell curl to drop the header; "Name;" sends it empty.
        auto line = value.empty() ? name + ";" : name + ": " + value;
        auto* next = curl_slist_append(t.header_list, line.c_str());
        if (next == nullptr)
        {
            return tl::unexpected(HttpError{HttpErrorKind::Transport, "out of memory"});
        }
        t.header_list = next;
    }
    // No 100-continue round trip, and no form content type that curl would make up for a
    // body (also for an empty POST).
    bool const sends_fields = request.body || request.method == "POST";
    for (char const* line : {"Expect:", "Content-Type:"})
    {
        if (std::string_view(line) == "Content-Type:" && (has_content_type || !sends_fields))
        {
            continue;
        }
        t.header_list = curl_slist_append(t.header_list, line);
    }
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.header_list);
    return {};
}

// What every request shares: the deadline, redirects, the proxy exceptions and the callbacks.
void set_transport(Transfer& t, HttpClientOptions const& options)
{
    CURL* e = t.easy;
    t.no_proxy = no_proxy_list();
    curl_easy_setopt(e, CURLOPT_CURLU, t.url);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, MaxRedirects);
    // A bearer token must never follow a redirect onto plain HTTP.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_NOPROXY, t.no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
}

// The method, the body sent and where the answer's body goes.
Prepared set_body(Transfer& t, HttpRequest request)
{
    CURL* e = t.easy;
    t.status_only = request.status_only;
    t.body_limit = request.body_limit;
    if (!request.follow_redirects)
    {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (request.body)
    {
        t.request_body = std::move(*request.body);
    }
    if (request.body_file)
    {
        auto stream = platform::create_file_stream(*request.body_file);
        if (!stream)
        {
            // A link found at the name is refused by a sentence that names the file already.
            auto const name = request.body_file->string();
            auto const& text = stream.error().message;
            return refused(text.starts_with(name) ? text : name + ": " + text);
        }
        t.body_file = *stream;
    }
    else if (!request.status_only)
    {
        // An announced length past the limit is refused before any of the body is read.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
    }
    if (request.method == "GET" && !request.body)
    {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    else if (request.method == "HEAD")
    {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    }
    else
    {
        if (request.body || request.method == "POST")
        {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
        }
        if (request.method != "POST")
        {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
    }
    return {};
}

// Owns the multi handle and the thread that drives it. Other threads only queue work and wake it.
class Worker
{
  public:
    static base::Result<std::shared_ptr<Worker>> start()
    {
        auto worker = std::shared_ptr<Worker>(new Worker());
        worker->multi_ = curl_multi_init();
        if (worker->multi_ == nullptr)
        {
            return base::fail("libcurl could not create a multi handle");
        }
        try
        {
            worker->thread_ = std::thread([w = worker.get()] { w->run(); });
        }
        catch (std::system_error const& e)
        {
            return base::fail(std::string("could not start the HTTP worker thread: ") + e.what());
        }
        return worker;
    }

    Worker(Worker const&) = delete;
    Worker& operator=(Worker const&) = delete;

    ~Worker()
    {
        stop();
        if (multi_ != nullptr)
        {
            curl_multi_cleanup(multi_);
        }
    }

    void stop()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_ != nullptr)
        {
            curl_multi_wakeup(multi_);
        }
        if (thread_.joinable())
        {
            thread_.join();
        }
    }

    void submit(std::unique_ptr<Transfer> t)
    {
        {
            std::lock_guard lock(mutex_);
            if (!stopping_)
            {
                adds_.push_back(std::move(t));
            }
        }
        if (t)
        {
            t->completion->complete(failure(HttpErrorKind::Cancelled, "the HTTP client was closed"));
            return;
        }
        curl_multi_wakeup(multi_);
    }

    void cancel(std::uint64_t id)
    {
        {
            std::lock_guard lock(mutex_);
            cancels_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

    std::uint64_t next_id() { return ++last_id_; }

  private:
    Worker() = default;

    void run()
    {
        std::map<std::uint64_t, std::unique_ptr<Transfer>> active;
        std::map<CURL*, std::uint64_t> by_handle;
        for (;;)
        {
            std::vector<std::unique_ptr<Transfer>> adds;
            std::vector<std::uint64_t> cancels;
            bool stop = false;
            {
                std::lock_guard lock(mutex_);
                adds.swap(adds_);
                cancels.swap(cancels_);
                stop = stopping_;
            }
            for (auto& t : adds)
            {
                if (stop)
                {
                    t->completion->complete(failure(HttpErrorKind::Cancelled, "the HTTP client was closed"));
                    continue;
                }
                if (auto rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK)
                {
                    t->completion->complete(failure(HttpErrorKind::Transport, curl_multi_strerror(rc)));
                    continue;
                }
                by_handle[t->easy] = t->id;
                active[t->id] = std::move(t);
            }
            auto drop = [&](std::uint64_t id, Outcome outcome)
            {
                auto it = active.find(id);
                if (it == active.end())
                {
                    return;
                }
                auto t = std::move(it->second);
                active.erase(it);
                by_handle.erase(t->easy);
                curl_multi_remove_handle(multi_, t->easy);
                t->completion->complete(std::move(outcome));
            };
            for (auto id : cancels)
            {
                drop(id, failure(HttpErrorKind::Cancelled, "the request was cancelled"));
            }
            if (stop)
            {
                while (!active.empty())
                {
                    drop(active.begin()->first, failure(HttpErrorKind::Cancelled, "the HTTP client was closed"));
                }
                return;
            }

            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
            {
                if (msg->msg != CURLMSG_DONE)
                {
                    continue;
                }
                auto found = by_handle.find(msg->easy_handle);
                if (found == by_handle.end())
                {
                    continue;
                }
                auto id = found->second;
                auto& t = *active.at(id);
                drop(id, outcome_of(t, msg->data.result));
            }
            // Wakes for socket activity, curl's own timers (it shortens the wait) or a wakeup call. With
            // nothing in flight only a wakeup call brings work, so an idle client sleeps undisturbed.
            int const wait_ms = active.empty() ? IdleWaitMs : 1000;
            curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
        }
    }

    static Outcome outcome_of(Transfer& t, CURLcode rc)
    {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        {
            t.answer_body = std::string();
            return failure(HttpErrorKind::TooLarge,
                           "the answer is larger than the " + std::to_string(t.body_limit) +
                               " bytes this request accepts");
        }
        std::string text = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(rc);
        if (rc != CURLE_OK && (code < 200 || code > 999))
        {
            return failure(HttpErrorKind::Transport, std::move(text));
        }
        if (t.body_file != nullptr)
        {
            // Closed before the answer goes out, so the caller reads the whole file.
            bool const closed = std::fclose(std::exchange(t.body_file, nullptr)) == 0;
            if (rc == CURLE_OK && !closed)
            {
                rc = CURLE_WRITE_ERROR;
                text = curl_easy_strerror(rc);
            }
        }
        HttpAnswer answer;
        answer.status = static_cast<std::uint16_t>(code);
        answer.headers = std::move(t.answer_headers);
        if (rc == CURLE_OK)
        {
            answer.body = std::move(t.answer_body);
        }
        else
        {
            // The status arrived and the body did not: the partial bytes are not the answer.
            answer.body_error = std::move(text);
        }
        return answer;
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Transfer>> adds_;
    std::vector<std::uint64_t> cancels_;
    std::atomic<std::uint64_t> last_id_{0};
};

class CurlHttpClient final : public HttpClient
{
  public:
    CurlHttpClient(HttpClientOptions options, std::shared_ptr<Worker> worker)
        : options_(options)
        , worker_(std::move(worker))
    {
    }
    CurlHttpClient(CurlHttpClient const&) = delete;
    CurlHttpClient& operator=(CurlHttpClient const&) = delete;
    ~CurlHttpClient() override { worker_->stop(); }

    net::awaitable<Outcome> send(HttpRequest request) override
    {
        auto prepared = prepare(std::move(request));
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
        std::shared_ptr<Worker> worker;
        std::unique_ptr<Transfer> transfer;

        template <class Handler> void operator()(Handler handler)
        {
            auto slot = net::get_associated_cancellation_slot(handler);
            auto const id = transfer->id;
            transfer->completion = std::make_unique<HandlerCompletion<Handler>>(std::move(handler));
            worker->submit(std::move(transfer));
            if (slot.is_connected())
            {
                slot.assign(
                    [weak = std::weak_ptr<Worker>(worker), id](net::cancellation_type)
                    {
                        if (auto w = weak.lock())
                        {
                            w->cancel(id);
                        }
                    });
            }
        }
    };

    net::awaitable<Outcome> start(std::unique_ptr<Transfer> t)
    {
        return net::async_initiate<decltype(net::use_awaitable), void(Outcome)>(Initiation{worker_, std::move(t)},
                                                                                net::use_awaitable);
    }

    base::Result<std::unique_ptr<Transfer>, HttpError> prepare(HttpRequest request)
    {
        if (!is_token(request.method))
        {
            return refused("invalid HTTP method");
        }
        auto t = std::make_unique<Transfer>();
        t->id = worker_->next_id();
        if (auto r = set_url(*t, request.url); !r)
        {
            return tl::unexpected(r.error());
        }
        if (auto r = set_headers(*t, request); !r)
        {
            return tl::unexpected(r.error());
        }
        set_transport(*t, options_);
        if (auto r = set_body(*t, std::move(request)); !r)
        {
            return tl::unexpected(r.error());
        }
        return t;
    }

    HttpClientOptions options_;
    std::shared_ptr<Worker> worker_;
};

} // namespace

std::optional<std::string_view> HttpAnswer::header(std::string_view name) const
{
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
    static CURLcode const global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK)
    {
        return base::fail(std::string("libcurl could not start: ") + curl_easy_strerror(global));
    }
    auto worker = Worker::start();
    if (!worker)
    {
        return tl::unexpected(worker.error());
    }
    return std::make_shared<CurlHttpClient>(options, std::move(*worker));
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
