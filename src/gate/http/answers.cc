/*
 * Builds the gate's HTTP answers: JSON answers with their length set, an empty 204, and error
 * answers looked up by Refusal in a table whose rows sit in the enum's order. refuse indexes that
 * table by the enum's value. It sends rows with the computer header through refusal_answer and all
 * others through json_answer, adding the caller's message only where the row asks for it.
 */
#include "gate/http/answers.h"

#include <array>

#include <boost/beast/http/field.hpp>

#include "core/json.h"

namespace tillgrove::gate
{

namespace http = boost::beast::http;

namespace
{

// One row per Refusal: its status and reason word, whether it goes through refusal_answer, and
// whether the caller's message joins the body.
struct RefusalRow
{
    Refusal refusal;
    http::status status;
    std::string_view reason;
    bool computer_header; // x-tillgrove-computer: <reason>
    bool message;
};

// The gate's whole error vocabulary.
constexpr std::array<RefusalRow, 17> Refusals{{
    {Refusal::Body, http::status::bad_request, "body", false, false},
    {Refusal::Allow, http::status::bad_request, "allow", false, false},
    {Refusal::NotAWebSocket, http::status::bad_request, "not a WebSocket", false, false},
    {Refusal::Target, http::status::bad_request, "target", false, false},
    {Refusal::Framing, http::status::bad_request, "framing", false, false},
    {Refusal::Unpaired, http::status::unauthorized, "unpaired", true, false},
    {Refusal::Control, http::status::unauthorized, "control", false, false},
    {Refusal::Blocked, http::status::forbidden, "blocked", false, false},
    {Refusal::Code, http::status::forbidden, "code", false, false},
    {Refusal::Denied, http::status::forbidden, "denied", false, false},
    {Refusal::NotFound, http::status::not_found, "not found", false, false},
    {Refusal::Method, http::status::method_not_allowed, "method", false, false},
    {Refusal::Timeout, http::status::request_timeout, "timeout", false, false},
    {Refusal::Save, http::status::internal_server_error, "save", false, true},
    {Refusal::Engine, http::status::bad_gateway, "engine", false, true},
    {Refusal::Paused, http::status::service_unavailable, "paused", true, false},
    {Refusal::EngineLate, http::status::gateway_timeout, "engine", false, true},
}};

// Checked at compile time because refuse indexes Refusals by the enum's value; a row out of place
// fails the build.
constexpr bool rows_follow_the_enum()
{
    for (std::size_t i = 0; i < Refusals.size(); ++i)
    {
        if (Refusals[i].refusal != static_cast<Refusal>(i))
        {
            return false;
        }
    }
    return true;
}
static_assert(rows_follow_the_enum());

} // namespace

Answer json_answer(http::status status, nlohmann::json const& value)
{
    // 11 is HTTP/1.1 in Beast's numbering; send_answer sets it again when sending.
    Answer answer{status, 11};
    answer.set(http::field::content_type, "application/json");
    // nlohmann's json keeps object keys in a std::map, so they come out in ascending byte order. Every
    // text the gate answers with is valid UTF-8; an invalid one is replaced rather than failing an answer.
    auto text = core::wire_text(value);
    // When wire_text gives nothing, dump writes compactly (indent -1), without ASCII escaping,
    // replacing invalid UTF-8.
    answer.body() = text ? std::move(*text) : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    answer.content_length(answer.body().size());
    return answer;
}

Answer refusal_answer(http::status status, std::string_view reason)
{
    auto answer = json_answer(status, nlohmann::json{{"error", reason}});
    // The header repeats the body's reason, e.g. 503 with {"error":"paused"} and
    // x-tillgrove-computer: paused.
    answer.set("x-tillgrove-computer", reason);
    return answer;
}

Answer no_content_answer()
{
    return Answer{http::status::no_content, 11};
}

Answer refuse(Refusal refusal, std::string_view message)
{
    // Example: Refusal::Paused is enum value 15, so row 15 gives 503 "paused" with the header.
    auto const& row = Refusals[static_cast<std::size_t>(refusal)];
    if (row.computer_header)
    {
        // Header rows carry no message, so `message` is dropped for them.
        return refusal_answer(row.status, row.reason);
    }
    nlohmann::json body{{"error", row.reason}};
    if (row.message)
    {
        body["message"] = message;
    }
    return json_answer(row.status, body);
}

} // namespace tillgrove::gate
