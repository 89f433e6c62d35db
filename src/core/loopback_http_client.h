#pragma once

// A plain-HTTP client for a service of this computer on 127.0.0.1, for a task that asks it something
// every few seconds all day. Its requests run on the executor it was made with, on Asio's own sockets,
// so a request wakes no other thread: the libcurl client (http_client.h) hands each request to its
// worker thread and the answer back. It keeps one connection between requests and sends one request at
// a time on it; a request sent meanwhile waits for its turn.
//
// It takes "http://127.0.0.1:PORT/..." URLs only; any other URL, and a request with a body_file, is
// refused with HttpErrorKind::InvalidRequest before anything is sent. Methods and headers are checked
// as the libcurl client checks them; the deadline (connecting through the end of the body),
// body_limit, status_only and the errors are those of http_client.h. No redirect is followed: a 3xx is
// the answer. A GET, HEAD or OPTIONS request that meets its kept connection closed by the peer before any byte of
// the answer came (the service restarted, or ended a connection idle too long) is sent once more on a
// new one; a request of any other method may have had its effect, and fails instead.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/http_client.h"

namespace tillgrove::core
{

// A client whose sockets and timers belong to `executor`'s context; it may be awaited from any
// coroutine, and completes on the awaiting coroutine's executor. Closing it (destroying the last
// owner) closes its connection once no request runs. Never fails.
[[nodiscard]] std::shared_ptr<HttpClient> make_loopback_http_client(boost::asio::any_io_executor const& executor,
                                                                    HttpClientOptions const& options);

} // namespace tillgrove::core
