#include <string_view>
#include <utility>

#include "base/text.h"
#include "core/header_text.h"
#include "core/http_transfer.h"
#include "platform/files.h"

namespace tillgrove::core
{

namespace
{

constexpr long MaxRedirects = 10;

using Prepared = base::Result<void, HttpError>;

tl::unexpected<HttpError> refused(std::string message)
{
    return tl::unexpected(HttpError{HttpErrorKind::InvalidRequest, std::move(message)});
}

// The transfer's curl handles, with the URL parsed into its own.
Prepared set_url(HttpTransfer& t, std::string const& url)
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
Prepared set_headers(HttpTransfer& t, HttpRequest const& request)
{
    bool has_content_type = false;
    for (auto const& [name, value] : request.headers)
    {
        if (!is_header_token(name))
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
void set_transport(HttpTransfer& t, HttpClientOptions const& options)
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
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_transfer_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_transfer_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
}

// The method, the body sent and where the answer's body goes.
Prepared set_body(HttpTransfer& t, HttpRequest request)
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

} // namespace

base::Result<std::unique_ptr<HttpTransfer>, HttpError>
prepare_transfer(HttpRequest request, HttpClientOptions const& options, std::uint64_t id)
{
    if (!is_header_token(request.method))
    {
        return refused("invalid HTTP method");
    }
    auto t = std::make_unique<HttpTransfer>();
    t->id = id;
    if (auto r = set_url(*t, request.url); !r)
    {
        return tl::unexpected(r.error());
    }
    if (auto r = set_headers(*t, request); !r)
    {
        return tl::unexpected(r.error());
    }
    set_transport(*t, options);
    if (auto r = set_body(*t, std::move(request)); !r)
    {
        return tl::unexpected(r.error());
    }
    return t;
}

} // namespace tillgrove::core
