#pragma once

// One request of the HTTP client as libcurl carries it: built from an HttpRequest, filled by curl's
// callbacks on the worker thread, and read into the caller's answer when curl is done. Used only by
// the client's sources.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "core/http_client.h"

namespace tillgrove::core
{

using HttpOutcome = base::Result<HttpAnswer, HttpError>;

[[nodiscard]] HttpOutcome http_failure(HttpErrorKind kind, std::string message);

// Delivers one outcome to the awaiting operation on its own executor; called once, from any thread.
class HttpCompletion
{
  public:
    virtual ~HttpCompletion() = default;
    virtual void complete(HttpOutcome outcome) = 0;
};

// One request in flight; owned by the worker while curl works on it.
struct HttpTransfer
{
    HttpTransfer() = default;
    HttpTransfer(HttpTransfer const&) = delete;
    HttpTransfer& operator=(HttpTransfer const&) = delete;
    ~HttpTransfer();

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
    std::unique_ptr<HttpCompletion> completion;
};

// The transfer for one request, its curl handle set up and the answer's file (if any) created; a
// request that can't be sent as given fails with HttpErrorKind::InvalidRequest before anything is sent.
[[nodiscard]] base::Result<std::unique_ptr<HttpTransfer>, HttpError>
prepare_transfer(HttpRequest request, HttpClientOptions const& options, std::uint64_t id);

// curl's write and header callbacks; `user` is the HttpTransfer.
std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_transfer_header(char* data, std::size_t size, std::size_t count, void* user);

// The caller's outcome of a transfer curl ended with `rc`; closes the answer's file first.
[[nodiscard]] HttpOutcome transfer_outcome(HttpTransfer& t, CURLcode rc);

} // namespace tillgrove::core
