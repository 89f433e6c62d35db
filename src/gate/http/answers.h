#pragma once

// The gate's answer builders and its one table of error answers. Every JSON answer is compact with
// object keys in ascending byte order and "content-type: application/json".

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

namespace tillgrove::gate
{

// A whole answer for the connection to send (it sets the version and keep-alive itself).
using Answer = boost::beast::http::response<boost::beast::http::string_body>;

// Every error answer of the gate. Its status, reason and extra header come from one table (answers.cc).
enum class Refusal
{
    Body,          // 400 "body": the pairing body can't be read or is not an Ask
    Allow,         // 400 "allow": a pairing decision without a boolean allow
    NotAWebSocket, // 400 "not a WebSocket"
    Target,        // 400 "target": a request target that is not a path and query
    Framing,       // 400 "framing": a body whose length can't be told, the connection closed after it
    Unpaired,      // 401 "unpaired", with x-tillgrove-computer
    Control,       // 401 "control"
    Blocked,       // 403 "blocked"
    Code,          // 403 "code"
    Denied,        // 403 "denied"
    NotFound,      // 404 "not found"
    Method,        // 405 "method"
    Timeout,       // 408 "timeout"
    Save,          // 500 "save", with a message
    Engine,        // 502 "engine", with a message
    Paused,        // 503 "paused", with x-tillgrove-computer
    EngineLate,    // 504 "engine", with a message: the engine did not begin its answer in time
};

// A JSON answer: the value written compactly with keys in byte order.
[[nodiscard]] Answer json_answer(boost::beast::http::status status, nlohmann::json const& value);

// {"error": reason} plus "x-tillgrove-computer: <reason>". Only for 401 "unpaired" and 503 "paused".
[[nodiscard]] Answer refusal_answer(boost::beast::http::status status, std::string_view reason);

// 204 with no body and no content type.
[[nodiscard]] Answer no_content_answer();

// The error answer of the table. `message` is used only by Save, Engine and EngineLate, which always carry
// one.
[[nodiscard]] Answer refuse(Refusal refusal, std::string_view message = {});

} // namespace tillgrove::gate
