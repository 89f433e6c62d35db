/*
 * Talks to the gate's control API over HTTP on the loopback address. A GateClient is built from a
 * port and the stored control key, either by open or, for the app, by open_gate_client, which
 * reads the key on the blocking executor. Every command goes through send, directly or through
 * request for JSON. send adds the key header, checks the status and turns failures into GateDown
 * or a sentence naming the status. gate_client_from_app and gate_status_now take the port from the
 * app's state and hide which step failed.
 */
#include "window/gate_client.h"

#include <boost/beast/http/status.hpp>

#include "core/async.h"
#include "core/header_text.h"
#include "core/json.h"
#include "core/utf8.h"
#include "services/address_setup.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace
{

// Everything but letters, digits, "-", "_" and "~" is escaped: a "/" or a dot segment in an id could
// otherwise reach another route of the control API.
std::string path_segment(std::string_view id)
{
    // Indexed by a nibble: the high four bits give the first digit and the low four bits give the
    // second.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : id)
    {
        bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '~';
        if (plain)
        {
            out.push_back(static_cast<char>(c));
        }
        else
        {
            // Each escaped byte becomes three characters. For example, "/" (0x2F) becomes "%2F",
            // so an id "a/b" stays a single path segment.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

} // namespace

std::string_view reason_phrase(unsigned status)
{
    // A number Beast has no name for maps to status::unknown.
    auto const known = http::int_to_status(status);
    // Beast also names nginx's own 444, 499 and 599, which no standard registers.
    bool const standard = known != http::status::unknown && known != http::status::connection_closed_without_response &&
                          known != http::status::client_closed_request &&
                          known != http::status::network_connect_timeout_error;
    if (!standard)
    {
        return "<unknown status code>";
    }
    // Gives Beast's phrase for the status. For example, 404 gives "Not Found", so
    // gate_status_error reads "The gate answered with an error (404 Not Found).".
    auto const phrase = http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

std::string gate_status_error(unsigned status)
{
    std::string const reason(reason_phrase(status));
    return "The gate answered with an error (" + std::to_string(status) + " " + reason + ").";
}

GateClient::GateClient(std::uint16_t port, std::string control_key, std::shared_ptr<core::HttpClient> http)
    : base_url_("http://127.0.0.1:" + std::to_string(port) + "/__tillgrove/control")
    , control_key_(std::move(control_key))
    , http_(std::move(http))
{
}

std::optional<GateClient>
GateClient::open(std::optional<std::uint16_t> port, platform::SecretStore& secrets, std::chrono::milliseconds deadline)
{
    if (!port)
    {
        return std::nullopt;
    }
    // A port without a stored key gives no client, the same as having no port.
    auto key = secrets.get(services::ControlKeyName);
    if (!key)
    {
        return std::nullopt;
    }
    auto http = core::make_http_client({deadline});
    if (!http)
    {
        return std::nullopt;
    }
    return GateClient(*port, std::move(*key), std::move(*http));
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<std::string>>
GateClient::send(std::string method, std::string path, std::optional<nlohmann::json> body)
{
    // A key that cannot go into a header is reported as GateDown without sending anything, the
    // same as a gate that cannot be reached.
    if (!core::is_valid_header_value(control_key_))
    {
        co_return base::fail(base::ErrorCode::Unavailable, GateDown);
    }
    core::HttpRequest request;
    // The key goes as stored; a key past ASCII is the gate's to refuse.
    request.header_bytes_past_ascii = true;
    request.method = std::move(method);
    request.url = base_url_ + "/" + path;
    request.headers.emplace_back("x-tillgrove-control", control_key_);
    if (body)
    {
        request.headers.emplace_back("content-type", "application/json");
        request.body = body->dump();
    }
    auto answer = co_await http_->send(std::move(request));
    if (!answer)
    {
        co_return base::fail(base::ErrorCode::Unavailable, GateDown);
    }
    // Only 200 to 299 count as success. The gate's body for any other status is dropped, and only
    // its number and reason phrase are reported.
    if (answer->status < 200 || answer->status > 299)
    {
        co_return base::fail(gate_status_error(answer->status));
    }
    // A 2xx answer whose body could not be read gives empty text. request then turns that into
    // JSON null instead of failing.
    co_return answer->body_error ? std::string() : core::lossy_utf8(answer->body);
}

net::awaitable<base::Result<nlohmann::json>>
GateClient::request(std::string method, std::string path, std::optional<nlohmann::json> body)
{
    auto text = co_await send(std::move(method), std::move(path), std::move(body));
    if (!text)
    {
        co_return tl::unexpected(text.error());
    }
    // Repeated keys keep their last value, and a body that is not JSON becomes null. So decide,
    // remove_phone and put_setting succeed on any 2xx answer, whatever its body holds.
    auto value = core::parse_json(*text, core::DuplicateKeys::KeepLast);
    co_return value ? std::move(*value) : nlohmann::json(nullptr);
}

net::awaitable<base::Result<GateStatus>> GateClient::status()
{
    auto text = co_await send("GET", "status", std::nullopt);
    if (!text)
    {
        co_return tl::unexpected(text.error());
    }
    // status reads the raw text instead of going through request, so that read_gate_status_text
    // can still see repeated keys, which parsing with KeepLast would hide.
    auto status = read_gate_status_text(*text);
    if (!status)
    {
        // A body that is not a valid status fails as Invalid, carrying the reader's sentence.
        co_return base::fail(base::ErrorCode::Invalid, status.error());
    }
    co_return std::move(*status);
}

net::awaitable<base::Result<PairingCode>> GateClient::new_code()
{
    auto value = co_await request("POST", "code");
    if (!value)
    {
        co_return tl::unexpected(value.error());
    }
    // read_pairing_code never fails, so a 2xx answer without a code gives an empty code with
    // expires_at 0.
    co_return read_pairing_code(*value);
}

net::awaitable<base::Result<void>> GateClient::decide(std::string id, bool allow)
{
    nlohmann::json body = nlohmann::json::object();
    body["allow"] = allow;
    auto value = co_await request("POST", "pairing/" + path_segment(id), std::move(body));
    if (!value)
    {
        co_return tl::unexpected(value.error());
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<void>> GateClient::remove_phone(std::string id)
{
    auto value = co_await request("DELETE", "phones/" + path_segment(id));
    if (!value)
    {
        co_return tl::unexpected(value.error());
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<void>> GateClient::put_setting(char const* key, bool value)
{
    nlohmann::json body = nlohmann::json::object();
    // The body carries only the one setting, for example {"paused":true}, so the other settings
    // are left as the gate has them.
    body[key] = value;
    auto answer = co_await request("PUT", "settings", std::move(body));
    if (!answer)
    {
        co_return tl::unexpected(answer.error());
    }
    co_return base::Result<void>{};
}

net::awaitable<base::Result<void>> GateClient::set_keep_awake(bool value)
{
    // Hands back put_setting's awaitable without awaiting it. The key is a string literal, so it
    // outlives the coroutine.
    return put_setting("keep_awake", value);
}

net::awaitable<base::Result<void>> GateClient::set_signed_out(bool value)
{
    return put_setting("signed_out", value);
}

net::awaitable<base::Result<void>> GateClient::set_paused(bool value)
{
    return put_setting("paused", value);
}

net::awaitable<std::optional<std::string>> read_control_key(App& app)
{
    try
    {
        // The lambda captures app.secrets by value, so the blocking thread uses its own copy of
        // that handle.
        auto read = [secrets = app.secrets]
        {
            return secrets->get(services::ControlKeyName);
        };
        co_return co_await core::run_blocking(app.blocking.get_executor(), std::move(read));
    }
    catch (...)
    {
        co_return std::nullopt;
    }
}

net::awaitable<std::optional<GateClient>> open_gate_client(App& app, std::optional<std::uint16_t> port)
{
    if (!port)
    {
        co_return std::nullopt;
    }
    auto key = co_await read_control_key(app);
    if (!key)
    {
        co_return std::nullopt;
    }
    // Always uses GateDeadline, unlike open, which takes the deadline as a parameter.
    auto http = core::make_http_client({GateDeadline});
    if (!http)
    {
        co_return std::nullopt;
    }
    co_return GateClient(*port, std::move(*key), std::move(*http));
}

net::awaitable<base::Result<GateClient>> gate_client_from_app(App& app)
{
    auto copy = co_await copy_state(app);
    if (!copy)
    {
        co_return tl::unexpected(copy.error());
    }
    // A failed state copy is passed on unchanged. Every reason a client cannot be made, whether no
    // port, no key or no HTTP client, becomes NeedAddress.
    auto client = co_await open_gate_client(app, copy->gate_port);
    if (!client)
    {
        co_return base::fail(base::ErrorCode::NotFound, NeedAddress);
    }
    co_return std::move(*client);
}

net::awaitable<std::optional<GateStatus>> gate_status_now(App& app, core::State const& state)
{
    // Any failure, whether no client or a failed status call, gives none, and the error itself is
    // dropped.
    if (auto client = co_await open_gate_client(app, state.gate_port))
    {
        if (auto status = co_await client->status())
        {
            co_return std::move(*status);
        }
    }
    co_return std::nullopt;
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
