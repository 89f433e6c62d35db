#include "core/http_transfer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "core/header_text.h"

namespace tillgrove::core
{

namespace
{

// The headers just ended belong to the answer the caller gets: not an interim 1xx, and not a redirect
// that the client will follow.
bool is_final_answer(HttpTransfer const& t)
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

} // namespace

HttpOutcome http_failure(HttpErrorKind kind, std::string message)
{
    return tl::unexpected(HttpError{kind, std::move(message)});
}

HttpTransfer::~HttpTransfer()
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

std::size_t on_transfer_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<HttpTransfer*>(user);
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

std::size_t on_transfer_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<HttpTransfer*>(user);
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

HttpOutcome transfer_outcome(HttpTransfer& t, CURLcode rc)
{
    long code = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    {
        t.answer_body = std::string();
        return http_failure(HttpErrorKind::TooLarge,
                            "the answer is larger than the " + std::to_string(t.body_limit) +
                                " bytes this request accepts");
    }
    std::string text = t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : curl_easy_strerror(rc);
    if (rc != CURLE_OK && (code < 200 || code > 999))
    {
        return http_failure(HttpErrorKind::Transport, std::move(text));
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

} // namespace tillgrove::core
