/*
 * Talks to the platform's web API over HTTP. PlatformClient::request builds every exchange: the
 * URL from the base plus a path, a JSON accept header, an optional bearer token and an optional
 * JSON body. It sends the exchange through the shared HttpClient, parses any answer body
 * leniently, and turns a status outside 2xx into a PlatformError through error_for. Each public
 * call shapes its JSON body, calls request, and then either drops the answer (nothing) or decodes
 * it into a record through a read_* function and answer_record. Free functions derive the API base
 * from the environment, the site base by trimming "/api", and the registration body from the
 * machine's OS and architecture.
 */
#include "core/maker_api.h"

#include <array>

#include "core/header_text.h"
#include "core/json.h"
#include "core/utf8.h"
#include "platform/machine.h"
#include "platform/system.h"

namespace tillgrove::core
{

namespace
{

using nlohmann::json;
namespace net = boost::asio;

// This is the number of Unicode scalars kept from an error body as its message when the body has
// no string "message".
constexpr std::size_t MessageScalars = 200;

tl::unexpected<PlatformError> platform_error(PlatformErrorKind kind, std::uint16_t status = 0, std::string message = {})
{
    return tl::unexpected(PlatformError{kind, status, std::move(message)});
}

// Adapts read_user to the per-field decoder signature, so read_sign_in can decode its nested
// "user" object.
DecodeResult decode_user(json const& v, User& out)
{
    auto user = read_user(v);
    if (!user)
    {
        return tl::unexpected(user.error());
    }
    out = std::move(*user);
    return {};
}

// Reads a 2xx answer into a record; a refusal is Api with 200 whatever the status was.
template <class R> PlatformResult<R> answer_record(base::Result<R, std::string> read)
{
    if (!read)
    {
        return platform_error(PlatformErrorKind::Api, 200, "Unexpected answer: " + read.error());
    }
    return std::move(*read);
}

// Keeps only the failure of an answer and discards the JSON of a success.
PlatformResult<void> nothing(PlatformResult<json> const& answer)
{
    if (!answer)
    {
        return tl::unexpected(answer.error());
    }
    return {};
}

json optional_port(std::optional<std::uint16_t> port)
{
    // A missing port is sent as JSON null rather than being left out of the body.
    return port ? json(*port) : json(nullptr);
}

// Maps a status outside 2xx and its body to the error kind.
PlatformError error_for(std::uint16_t status, std::string const& text, json const& value)
{
    // A JSON object with a string "message" supplies the message. Any other body supplies its
    // first 200 scalars, so an HTML 502 page becomes the AddressFailed text.
    std::string message;
    std::optional<std::string> code;
    if (value.is_object())
    {
        if (auto it = value.find("message"); it != value.end() && it->is_string())
        {
            message = it->get<std::string>();
        }
        else
        {
            message = first_scalars(text, MessageScalars);
        }
        if (auto it = value.find("error"); it != value.end() && it->is_string())
        {
            code = it->get<std::string>();
        }
    }
    else
    {
        message = first_scalars(text, MessageScalars);
    }
    // 401 is always SignedOut, whatever the body says. 422 becomes InvalidCode only with the code
    // "invalid_code"; otherwise it falls through to Api 422. 429 splits on "too_many_attempts".
    // Only Api and AddressFailed keep the message, the only two kinds whose sentence() uses it.
    switch (status)
    {
    case 401:
        return {PlatformErrorKind::SignedOut, 0, {}};
    case 422:
        if (code == "invalid_code")
        {
            return {PlatformErrorKind::InvalidCode, 0, {}};
        }
        break;
    case 429:
        return {code == "too_many_attempts" ? PlatformErrorKind::TooManyAttempts : PlatformErrorKind::TooManyRequests,
                0,
                {}};
    case 502:
        return {PlatformErrorKind::AddressFailed, 0, std::move(message)};
    default:
        break;
    }
    return {PlatformErrorKind::Api, status, std::move(message)};
}

} // namespace

std::string platform_arch(std::string_view machine)
{
    // "amd64" and "x86_64" both give "x64". An unlisted name such as "riscv64" passes through
    // unchanged.
    if (machine == "x86_64" || machine == "amd64")
    {
        return "x64";
    }
    if (machine == "aarch64" || machine == "arm64")
    {
        return "arm64";
    }
    return std::string(machine);
}

std::string PlatformError::sentence() const
{
    // Network carries no status or message. It, and any value outside the listed kinds, falls out
    // of the switch to the connection sentence.
    switch (kind)
    {
    case PlatformErrorKind::InvalidCode:
        return "That code isn't right. Check it and try again.";
    case PlatformErrorKind::TooManyAttempts:
        return "Too many wrong codes. Ask for a new code.";
    case PlatformErrorKind::TooManyRequests:
        return "Too many requests. Wait a few minutes and try again.";
    case PlatformErrorKind::AddressFailed:
        return "Couldn't create your address: " + message;
    case PlatformErrorKind::SignedOut:
        return "You're signed out. Sign in again.";
    case PlatformErrorKind::Api:
        return "Tillgrove answered with an error (" + std::to_string(status) + "): " + message;
    case PlatformErrorKind::Network:
        break;
    }
    return "Can't reach Tillgrove. Check your internet connection.";
}

RegisterBody register_body(std::string name, std::uint16_t app_port)
{
    // screen_port starts unset, and register_computer sends it as null.
    return RegisterBody{std::move(name),
                        std::string(platform::system_forms().os),
                        platform_arch(platform::machine_hardware_name()),
                        app_port,
                        std::nullopt};
}

base::Result<User, std::string> read_user(json const& value)
{
    // The field table is built once, on the first call, and shared by later calls.
    static std::array<Field<User>, 3> const fields = {
        field("id", &User::id),
        field("email", &User::email),
        field("handle", &User::handle),
    };
    return read_record<User>(value, {"struct User"}, fields);
}

base::Result<SignIn, std::string> read_sign_in(json const& value)
{
    static std::array<Field<SignIn>, 3> const fields = {
        field("token", &SignIn::token),
        field("device_id", &SignIn::device_id),
        Field<SignIn>{"user",
                      Need::Required,
                      [](json const& v, SignIn& r)
                      {
                          return decode_user(v, r.user);
                      }},
    };
    return read_record<SignIn>(value, {"struct SignIn"}, fields);
}

base::Result<Registration, std::string> read_registration(json const& value)
{
    static std::array<Field<Registration>, 3> const fields = {
        field("id", &Registration::id),
        field("hostname", &Registration::hostname),
        field("tunnel_token", &Registration::tunnel_token),
    };
    return read_record<Registration>(value, {"struct Registration"}, fields);
}

base::Result<Probe, std::string> read_probe(json const& value)
{
    // A missing or null status is none; in the array form both values must be there.
    static std::array<Field<Probe>, 2> const fields = {
        field("reachable", &Probe::reachable),
        field("status", &Probe::status, Need::Optional),
    };
    return read_record<Probe>(value, {"struct Probe"}, fields);
}

PlatformClient::PlatformClient(std::string base, std::shared_ptr<HttpClient> http)
    : base_(std::move(base))
    , http_(std::move(http))
{
}

net::awaitable<PlatformResult<json>> PlatformClient::request(std::string method,
                                                             std::string path,
                                                             std::optional<std::string> token,
                                                             std::optional<json> body)
{
    HttpRequest request;
    request.method = std::move(method);
    // When the client comes from new_platform_client, trailing slashes are already stripped from
    // base_, so exactly one slash joins base and path.
    request.url = base_ + "/" + path;
    request.headers.emplace_back("accept", "application/json");
    if (token)
    {
        // A CR or LF would go on the wire as further header lines.
        if (!is_plain_header_value(*token))
        {
            // A refused token fails as Network before anything is sent.
            co_return platform_error(PlatformErrorKind::Network);
        }
        request.headers.emplace_back("authorization", "Bearer " + *token);
    }
    if (body)
    {
        // A body that can't be serialised also fails as Network, with nothing sent.
        auto text = wire_text(*body);
        if (!text)
        {
            co_return platform_error(PlatformErrorKind::Network);
        }
        request.body = std::move(*text);
        request.headers.emplace_back("content-type", "application/json");
    }

    // Every transport error, of whatever HttpErrorKind, collapses to Network with status 0 and no
    // message.
    auto answer = co_await http_->send(std::move(request));
    if (!answer)
    {
        co_return platform_error(PlatformErrorKind::Network);
    }
    // A body that failed after the status is the empty text, not a failure of the request.
    std::string const text = answer->body_error ? std::string() : lossy_utf8(answer->body);
    // lossy_utf8 makes the text valid UTF-8 before parsing, and duplicate keys keep their last
    // value. A body that doesn't parse becomes null, so a 2xx with an empty body still satisfies
    // nothing().
    auto parsed = parse_json(text, DuplicateKeys::KeepLast);
    json value = parsed ? std::move(*parsed) : json(nullptr);
    // The range is inclusive. A 3xx from an unfollowed redirect therefore goes to error_for and
    // becomes Api with that status.
    if (answer->status >= 200 && answer->status <= 299)
    {
        co_return value;
    }
    co_return tl::unexpected(error_for(answer->status, text, value));
}

net::awaitable<PlatformResult<void>> PlatformClient::send_code(std::string email)
{
    json body = json::object();
    body["email"] = std::move(email);
    auto answer = co_await request("POST", "auth/code", std::nullopt, std::move(body));
    co_return nothing(answer);
}

net::awaitable<PlatformResult<SignIn>>
PlatformClient::verify_code(std::string email, std::string code, std::string device_name)
{
    // The device's platform is the same OS string that register_body sends.
    json body = {
        {"email", std::move(email)},
        {"code", std::move(code)},
        {"device",
         {{"kind", "computer"},
          {"name", std::move(device_name)},
          {"platform", std::string(platform::system_forms().os)}}},
    };
    auto answer = co_await request("POST", "auth/verify", std::nullopt, std::move(body));
    if (!answer)
    {
        co_return tl::unexpected(answer.error());
    }
    co_return answer_record(read_sign_in(*answer));
}

net::awaitable<PlatformResult<Registration>> PlatformClient::register_computer(std::string token, RegisterBody body)
{
    json value = {
        {"name", std::move(body.name)},
        {"os", std::move(body.os)},
        {"arch", std::move(body.arch)},
        {"app_port", body.app_port},
        {"screen_port", optional_port(body.screen_port)},
    };
    auto answer = co_await request("POST", "computers", std::move(token), std::move(value));
    if (!answer)
    {
        co_return tl::unexpected(answer.error());
    }
    co_return answer_record(read_registration(*answer));
}

net::awaitable<PlatformResult<void>> PlatformClient::update_ports(std::string token,
                                                                  std::string computer_id,
                                                                  std::uint16_t app_port,
                                                                  std::optional<std::uint16_t> screen_port)
{
    json body = {{"app_port", app_port}, {"screen_port", optional_port(screen_port)}};
    // computer_id is put into the path exactly as given.
    auto answer = co_await request("PATCH", "computers/" + computer_id, std::move(token), std::move(body));
    co_return nothing(answer);
}

net::awaitable<PlatformResult<Probe>> PlatformClient::probe(std::string token, std::string computer_id)
{
    auto answer = co_await request("GET", "computers/" + computer_id + "/probe", std::move(token), std::nullopt);
    if (!answer)
    {
        co_return tl::unexpected(answer.error());
    }
    co_return answer_record(read_probe(*answer));
}

net::awaitable<PlatformResult<void>>
PlatformClient::heartbeat(std::string token, std::string computer_id, VersionMap versions, VersionMap health)
{
    json body = {{"health", std::move(health)}, {"versions", std::move(versions)}};
    auto answer =
        co_await request("POST", "computers/" + computer_id + "/heartbeat", std::move(token), std::move(body));
    co_return nothing(answer);
}

net::awaitable<PlatformResult<void>> PlatformClient::remove_computer(std::string token, std::string computer_id)
{
    auto answer = co_await request("DELETE", "computers/" + computer_id, std::move(token), std::nullopt);
    co_return nothing(answer);
}

net::awaitable<PlatformResult<void>> PlatformClient::remove_device(std::string token, std::string device_id)
{
    auto answer = co_await request("DELETE", "devices/" + device_id, std::move(token), std::nullopt);
    co_return nothing(answer);
}

std::string api_base()
{
    // An unset variable, or one that isn't valid UTF-8, falls back to DefaultApiBase.
    if (auto value = platform::environment_variable("TILLGROVE_API"); value && is_valid_utf8(*value))
    {
        return std::move(*value);
    }
    return DefaultApiBase;
}

std::string trim_api_suffix(std::string_view base)
{
    // Trailing slashes go first, then every trailing "/api". For example, "X/api/" gives "X" and
    // "X/api/api" gives "X".
    while (base.ends_with('/'))
    {
        base.remove_suffix(1);
    }
    while (base.ends_with("/api"))
    {
        base.remove_suffix(4);
    }
    return std::string(base);
}

std::string site_base()
{
    return trim_api_suffix(api_base());
}

base::Result<std::shared_ptr<PlatformClient>> new_platform_client(std::string base, std::chrono::milliseconds deadline)
{
    // Only trailing slashes are stripped here. Unlike site_base, "/api" is kept, since request
    // appends API paths to it.
    while (!base.empty() && base.back() == '/')
    {
        base.pop_back();
    }
    // This uses the general client from http_client.h, not the loopback one, because the base may
    // be any URL.
    auto http = make_http_client(HttpClientOptions{deadline});
    if (!http)
    {
        return base::fail("http client: " + http.error().message);
    }
    return std::make_shared<PlatformClient>(std::move(base), std::move(*http));
}

base::Result<std::shared_ptr<PlatformClient>> platform_from_env()
{
    return new_platform_client(api_base());
}

} // namespace tillgrove::core
