/*
 * Builds the request head the engine receives and the answer head a phone receives when its
 * connection closes after the answer, as plain text with no I/O. write_request_head copies the
 * phone's fields in order, leaves out its framing, credentials, key header and, when there is no
 * Upgrade field, Connection and the names it lists, then adds the bearer token and framing of its
 * own. head_closing_phone copies the status line and the other fields, drops the connection-scoped
 * ones and ends with "Connection: close".
 */
#include "gate/routes/engine_heads.h"

#include <algorithm>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "gate/routes/engine_proxy.h"

namespace tillgrove::gate
{

namespace beast = boost::beast;
namespace http = beast::http;

namespace
{

constexpr std::string_view PhoneKeyHeader = "x-tillgrove-key";

void append_field(std::string& text, std::string_view name, std::string_view value)
{
    using namespace std::string_view_literals;
    text.append(name).append(": "sv).append(value).append("\r\n"sv);
}

// The field names the Connection fields' values list.
std::vector<std::string_view> named_by_connection(RequestHead const& head)
{
    std::vector<std::string_view> names;
    for (auto const& field : head.fields())
    {
        if (field.name == http::field::connection)
        {
            // token_list splits a comma list, so "keep-alive, x-trace" yields two names; the views
            // point into the field values, so `names` lives no longer than `head`.
            for (auto const& option : http::token_list(field.value))
            {
                names.emplace_back(option.data(), option.size());
            }
        }
    }
    return names;
}

} // namespace

void write_request_head(std::string& text, RequestHead const& head, std::string_view token, BodyFraming framing)
{
    // clear keeps the capacity, so the reused buffer usually needs no new allocation.
    text.clear();
    text.append(head.method_string()).append(" ");
    append_forwarded_target(text, head.target(), token);
    text.append(" HTTP/1.1\r\n");
    bool had_body = false;
    // Only a request that has a Connection field pays for the list.
    bool const hop_by_hop = !head.find(http::field::upgrade) && head.find(http::field::connection);
    auto const named = hop_by_hop ? named_by_connection(head) : std::vector<std::string_view>();
    for (auto const& field : head.fields())
    {
        auto const name = field.name;
        if (name == http::field::content_length || name == http::field::transfer_encoding)
        {
            // The phone's own framing values are dropped; only the fact that it sent some is kept
            // for the length decision below.
            had_body = true;
            continue;
        }
        if (name == http::field::authorization ||
            (field.name_string.size() == PhoneKeyHeader.size() && beast::iequals(field.name_string, PhoneKeyHeader)))
        {
            continue;
        }
        if (hop_by_hop &&
            (name == http::field::connection ||
             std::any_of(
                 named.begin(), named.end(), [&](std::string_view n) { return beast::iequals(n, field.name_string); })))
        {
            continue;
        }
        append_field(text, field.name_string, field.value);
    }
    text.append("Authorization: Bearer ").append(token).append("\r\n");
    if (framing.length)
    {
        // With a kept empty body, always is false, so "Content-Length: 0" goes only if the phone
        // sent framing itself.
        if (had_body || framing.always)
        {
            append_field(text, "Content-Length", std::to_string(*framing.length));
        }
    }
    else
    {
        // No known length means a streamed body of unknown size, sent as chunks.
        append_field(text, "Transfer-Encoding", "chunked");
    }
    text.append("\r\n");
}

std::string head_closing_phone(std::string_view head)
{
    using namespace std::string_view_literals;
    std::string out;
    // 19 is the size of "Connection: close\r\n", the line added at the end.
    out.reserve(head.size() + 19);
    auto const status_end = head.find("\r\n"sv);
    out.append(head.substr(0, status_end + 2));
    for (auto at = status_end + 2; at < head.size();)
    {
        auto const end = head.find("\r\n"sv, at);
        // An empty line ends the head; the closing blank line is written after the loop.
        if (end == std::string_view::npos || end == at)
        {
            break;
        }
        auto const line = head.substr(at, end + 2 - at);
        at = end + 2;
        // A line without a colon takes the whole line as its name, which matches none of the
        // three, so the line is kept.
        auto const name = line.substr(0, line.find(':'));
        if (!beast::iequals(name, "connection"sv) && !beast::iequals(name, "keep-alive"sv) &&
            !beast::iequals(name, "proxy-connection"sv))
        {
            out.append(line);
        }
    }
    out.append("Connection: close\r\n\r\n"sv);
    return out;
}

} // namespace tillgrove::gate
