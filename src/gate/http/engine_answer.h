#pragma once

// The engine's answer as the relay sees it: the head, read once and rewritten for the phone, and then
// only where the body ends, so that the body goes on as the engine's own bytes, framing included.
//
// Beast's parser spent a fifth of a forwarded request's instructions on the engine's head alone (every
// field looked up by name and kept); this reads the head in one pass over the bytes and copies the
// phone's head in one piece. A chunked body is still framed by Beast.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>

namespace tillgrove::gate
{

class ChunkFraming;

class EngineAnswerParser
{
  public:
    EngineAnswerParser();
    EngineAnswerParser(EngineAnswerParser const&) = delete;
    EngineAnswerParser& operator=(EngineAnswerParser const&) = delete;
    ~EngineAnswerParser();

    // Starts on a new answer, keeping the memory of the last one. `head_request`: the answer is to a
    // HEAD request, so it has no body whatever its head says.
    void start(bool head_request);

    // Looks for a whole head at the start of `bytes` (the same bytes again, and more, on the next
    // call). Until one is there: 0 and http::error::need_more, or header_limit once `limit` bytes hold
    // none. Then the head's size, to be consumed; the head is parsed and the body's framing known.
    // Errors are Beast's http::error values.
    std::size_t put_head(std::string_view bytes, std::size_t limit, boost::beast::error_code& ec);
    [[nodiscard]] bool is_header_done() const { return header_done_; }
    // Bytes have arrived for this answer (or an interim one before it).
    [[nodiscard]] bool got_some() const { return got_some_; }

    [[nodiscard]] unsigned status() const { return status_; }
    // The status line and headers as the phone gets them, the empty line included: the engine's own,
    // without any x-refreshed-token.
    [[nodiscard]] std::string const& phone_head() const { return phone_head_; }
    // The first x-refreshed-token, when it is plain text.
    [[nodiscard]] std::optional<std::string> const& refreshed_token() const { return refreshed_; }

    // How many of the body's `bytes`, as they arrive, are this answer's and may be passed on (bytes
    // that only start a chunk's framing wait for the rest of it).
    std::size_t put(boost::asio::const_buffer bytes, boost::beast::error_code& ec);
    // The engine closed: complete for an answer that ends that way, else partial_message.
    void put_eof(boost::beast::error_code& ec);
    [[nodiscard]] bool is_done() const { return done_; }
    // The answer's end is the engine closing the connection.
    [[nodiscard]] bool need_eof() const { return to_eof_; }
    // The engine keeps the connection after this answer.
    [[nodiscard]] bool keep_alive() const;
    // How long the engine says it keeps the connection idle after this answer (Keep-Alive: timeout=N,
    // as Node's server sends), when it says.
    [[nodiscard]] std::optional<std::chrono::seconds> keep_alive_timeout() const { return keep_alive_timeout_; }

    // Starts again on the next head, after an interim answer (1xx other than 101).
    void next_head();

  private:
    std::string_view read_status_line(std::string_view line, bool whole, boost::beast::error_code& ec);
    void read_field_line(std::string_view bytes, std::string_view line, bool whole, boost::beast::error_code& ec);
    void parse_field(std::string_view name, std::string_view value, boost::beast::error_code& ec);
    void start_body();

    bool head_request_ = false;
    bool got_some_ = false;
    bool header_done_ = false;
    // Where the next line of the head starts, and how much of the head is in the phone's already.
    std::size_t parsed_ = 0;
    std::size_t copied_ = 0;
    bool status_read_ = false;

    unsigned status_ = 0;
    int version_ = 0;
    std::string phone_head_;
    std::optional<std::string> refreshed_;
    bool seen_refreshed_ = false;

    bool close_ = false;
    bool keep_alive_token_ = false;
    std::optional<std::chrono::seconds> keep_alive_timeout_;
    bool transfer_encoding_ = false;
    bool chunked_ = false;
    std::optional<std::uint64_t> content_length_;

    bool done_ = false;
    bool to_eof_ = false;
    std::uint64_t remaining_ = 0;
    std::unique_ptr<ChunkFraming> chunks_;
};

} // namespace tillgrove::gate
