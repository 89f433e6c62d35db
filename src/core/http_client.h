#pragma once

// The HTTP client facility of every role: libcurl driven by a worker thread of its own, results
// handed back to the awaiting coroutine's executor, so no request ever blocks an Asio thread. A task
// that asks a service on 127.0.0.1 all day uses the loopback client (loopback_http_client.h), which
// implements the same interface without a thread of its own.
//
// Each client has one whole-request deadline (connecting through the end of the answer body), its
// own pool of connections that later requests reuse, the proxy environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy), TLS peer and host verification, and redirects followed only
// to https. Loopback (127.0.0.1, localhost, ::1) is never sent through a proxy: the engine password
// and the gate's control key must not reach a third party, and a proxy would make local services
// look dead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace tillgrove::core
{

using HttpHeader = std::pair<std::string, std::string>;

// What an answer body kept in memory may hold, by kind of request; a body written to a body_file has
// no limit. Answers past their limit fail (HttpErrorKind::TooLarge), so a peer can't make a role hold
// more than this.
// The JSON answers of the platform service, the engine, the gate's control API and the update server.
inline constexpr std::size_t ApiAnswerLimit = std::size_t{1} << 20;
// The publishers' digest lists and release records (a release record lists every asset it has).
inline constexpr std::size_t DigestListLimit = std::size_t{4} << 20;

struct HttpRequest
{
    std::string method = "GET"; // GET, HEAD, POST, PUT, PATCH, DELETE...
    std::string url;
    std::vector<HttpHeader> headers; // sent as given, after the client's own (Host...)
    std::optional<std::string> body; // none: no body; POST without one sends Content-Length: 0
    // When set, the answer body is written to this file (created or truncated) as it arrives instead
    // of being kept in memory; a file that can't be written fails the body.
    std::optional<std::filesystem::path> body_file;
    // The most the answer body may hold in memory (not counted for a body_file).
    std::size_t body_limit = ApiAnswerLimit;
    // False hands a redirect back as the answer instead of following it to another address.
    bool follow_redirects = true;
    // When set, the transfer ends as soon as the final answer's status and headers have arrived: the
    // body is never read (body_error is set, also for an answer without one), and a peer that sends
    // headers and then stalls doesn't hold the request until the deadline.
    bool status_only = false;
    // Header values are plain text (printable ASCII and tab) unless this is set: then bytes past ASCII
    // are sent as they are. Control characters and 127 are refused either way.
    bool header_bytes_past_ascii = false;
};

struct HttpAnswer
{
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers; // of the final answer, names as the peer wrote them
    std::string body;                // empty when the request wrote it to its body_file
    // Set when the status arrived but the body could not be read to its end (the deadline, a closed
    // connection); `body` is then empty, the partial bytes are dropped.
    std::optional<std::string> body_error;

    // The first header with this name (compared without case), or none.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind
{
    InvalidRequest, // refused before anything was sent: URL, method or header value
    Transport,      // no answer: resolution, connection, TLS, proxy, the deadline
    Cancelled,      // the awaiting operation was cancelled, or the client was closed
    TooLarge,       // the answer body went past the request's body_limit; nothing of it is kept
};

struct HttpError
{
    HttpErrorKind kind = HttpErrorKind::Transport;
    std::string message; // the client's own description, in English
};

// Sends requests; any number may run at once from any thread. Implementations are thread-safe.
class HttpClient
{
  public:
    virtual ~HttpClient() = default;

    // Sends one request and completes on the awaiting coroutine's executor. Nothing is retried.
    // A status that arrived counts as an answer even when its body then fails (see body_error).
    [[nodiscard]] virtual boost::asio::awaitable<base::Result<HttpAnswer, HttpError>> send(HttpRequest request) = 0;
};

struct HttpClientOptions
{
    std::chrono::milliseconds deadline{30'000}; // whole request: connect through the end of the body
};

// A libcurl client with its own worker thread and connection pool. Closing it (destroying the
// last owner) ends every request still running with HttpErrorKind::Cancelled. Fails only when
// libcurl or the thread can't be set up; the message is the cause.
[[nodiscard]] base::Result<std::shared_ptr<HttpClient>> make_http_client(HttpClientOptions const& options);

// Ends every request of every client in the process with HttpErrorKind::Cancelled and joins the
// clients' threads; a request sent afterwards is answered Cancelled at once. For a program's end once
// its executors have stopped but still exist: the answers are posted to them, and the coroutines
// waiting for them go when those executors are destroyed. A request still in flight otherwise keeps
// its client and thread alive past main, into the library clean-up at exit.
void stop_http_clients();

// The hosts every client keeps away from proxies, followed by the user's no_proxy (or NO_PROXY).
[[nodiscard]] std::string no_proxy_list();

// Downloads go over https only; plain http is allowed to loopback, where tests serve them.
[[nodiscard]] bool is_download_url_allowed(std::string_view url);

} // namespace tillgrove::core
