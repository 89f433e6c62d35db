#pragma once

// The heads that pass through the engine route: the phone's request head as the engine gets it, and the
// engine's answer head as a phone gets it whose connection ends after the answer. No I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gate/http/request_head.h"

namespace tillgrove::gate
{

// How the body of a request to the engine is framed: a length (of a kept body, or the phone's own for
// a streamed one), or chunks for a streamed body of unknown length.
struct BodyFraming
{
    std::optional<std::uint64_t> length;
    // A length goes even when the phone sent none (a length of 0 goes only when the phone sent framing).
    bool always = false;
};

// The head of the phone's request as the engine gets it: every header in order except the phone's
// key, its credentials and its framing, then the engine's token (plain text), then framing of the
// gate's own: a copied Content-Length or Transfer-Encoding beside the body the gate sends could
// disagree with it and let one request be read as two. A request that is not an upgrade leaves out
// Connection and the fields it names, which concern only the phone's connection (a phone's "close"
// would end the pooled engine connection); an upgrade keeps them, as the engine needs its "upgrade".
// The phone's names and values passed the parser, so they hold no line breaks. Written over `text`,
// whose memory serves the next request too.
void write_request_head(std::string& text, RequestHead const& head, std::string_view token, BodyFraming framing);

// The engine's head as the phone gets it when the phone's connection ends after this answer: the
// engine's own Connection and Keep-Alive lines, which concern the gate's connection to it, are left
// out, and "Connection: close" tells the phone.
[[nodiscard]] std::string head_closing_phone(std::string_view head);

} // namespace tillgrove::gate
