/*
 * Tests drive EngineAnswerParser in its call order: `start`, then `put_head` until a head is
 * taken, then `put` for the body and `put_eof` when the connection ends. `put_head` returns the
 * bytes the head used. It returns 0 with `need_more` while the end marker is unseen, and 0 with a
 * specific error when the head is refused. Interim heads are taken one at a time, with `next_head`
 * between them. Each test reuses one parser across its rows, so `start` must clear everything the
 * previous answer left: framing, the refreshed token, and the keep-alive timeout.
 */
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

#include "gate/http/engine_answer.h"

namespace tillgrove::gate
{
namespace
{

namespace http = boost::beast::http;
using boost::beast::error_code;

// Large enough that no row's head reaches it; only the endless head in the last test passes a
// smaller limit, 64, to see `header_limit`.
constexpr std::size_t Limit = 64 * 1024;

// Feeds a whole answer: the head, then the body in one piece. The bytes of the body the parser takes.
struct Fed
{
    error_code head_error;
    std::size_t head_size = 0;
    std::size_t body_taken = 0;
    error_code body_error;
};

// The body starts at the offset `put_head` returned. For the "length" row, the head is 17 + 19 + 2
// = 38 bytes, and `put` then takes 5 of the 10 bytes "hello+next", leaving "+next" to a following
// answer. When the head is refused, `put` is never called and `body_taken` stays 0.
Fed feed(EngineAnswerParser& parser, std::string_view answer, bool head_request = false)
{
    parser.start(head_request);
    Fed fed;
    fed.head_size = parser.put_head(answer, Limit, fed.head_error);
    if (!fed.head_error)
    {
        auto const body = answer.substr(fed.head_size);
        fed.body_taken = parser.put(boost::asio::buffer(body.data(), body.size()), fed.body_error);
    }
    return fed;
}

TEST(EngineAnswer, FramingAndConnectionFollowTheHead)
{
    // The three ways a body ends, checked through `is_done`, `need_eof` and `put_eof` below.
    enum class Ends
    {
        Done,
        AtEof,
        Waits
    };
    struct Row
    {
        char const* name;
        std::string answer;
        bool head_request;
        std::size_t body_taken;
        Ends ends;
        bool keep_alive;
    };
    // `body_taken` counts framing bytes too. Chunked "5\r\nhello\r\n0\r\n\r\n" is 3 + 7 + 3 + 2 =
    // 15, with "next" left over, and "5\r\nhel" is 6 bytes that still wait. A 204 or a HEAD answer
    // takes nothing, whatever Content-Length says.
    std::array const rows{
        Row{"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello+next", false, 5, Ends::Done, true},
        Row{"length not all there", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false, 5, Ends::Waits, true},
        Row{"repeated equal length",
            "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\ncontent-length: 2\r\n\r\nhi",
            false,
            2,
            Ends::Done,
            true},
        Row{"chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nnext",
            false,
            15,
            Ends::Done,
            true},
        Row{"chunk cut short",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
            false,
            6,
            Ends::Waits,
            true},
        Row{"coding other than chunked last",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabc",
            false,
            3,
            Ends::AtEof,
            false},
        Row{"no length", "HTTP/1.1 200 OK\r\n\r\nabc", false, 3, Ends::AtEof, false},
        Row{"answer to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 0, Ends::Done, true},
        Row{"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\nabc", false, 0, Ends::Done, true},
        Row{"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 0, Ends::Done, true},
        Row{"switching",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nws",
            false,
            0,
            Ends::Done,
            true},
        Row{"close",
            "HTTP/1.1 200 OK\r\nConnection: x, close\r\nContent-Length: 0\r\n\r\n",
            false,
            0,
            Ends::Done,
            false},
        Row{"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, Ends::Done, false},
        Row{"1.0 with keep-alive",
            "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n",
            false,
            0,
            Ends::Done,
            true},
    };
    // One parser serves every row; `feed` calls `start` each time, so a row fails if state from
    // the row before leaks through.
    EngineAnswerParser parser;
    for (auto const& row : rows)
    {
        auto const fed = feed(parser, row.answer, row.head_request);
        ASSERT_FALSE(fed.head_error) << row.name << ": " << fed.head_error.message();
        EXPECT_EQ(fed.body_taken, row.body_taken) << row.name;
        // A row that waits for more body ends with `put` asking for more, which is not a fault.
        EXPECT_TRUE(!fed.body_error || fed.body_error == http::error::need_more) << row.name;
        EXPECT_EQ(parser.is_done(), row.ends == Ends::Done) << row.name;
        EXPECT_EQ(parser.need_eof(), row.ends == Ends::AtEof) << row.name;
        EXPECT_EQ(parser.keep_alive(), row.keep_alive) << row.name;
        error_code eof_error;
        // `put_eof` fails only for an answer still owed bytes: a short length body or an
        // unfinished chunk. It succeeds for a finished answer and for one framed by the
        // connection's end.
        parser.put_eof(eof_error);
        EXPECT_EQ(!eof_error, row.ends != Ends::Waits) << row.name;
    }
}

// Each refused head uses no bytes and names its own error. Where both Content-Length and
// Transfer-Encoding appear, the error names whichever of the two came second.
TEST(EngineAnswer, BrokenHeadsAreRefused)
{
    struct Row
    {
        char const* name;
        std::string head;
        http::error expected;
    };
    std::array const rows{
        Row{"length beside chunked",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
            http::error::bad_content_length},
        Row{"chunked beside length",
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
            http::error::bad_transfer_encoding},
        Row{"two lengths",
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
            http::error::multiple_content_length},
        Row{"length list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\n", http::error::multiple_content_length},
        Row{"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", http::error::bad_content_length},
        Row{"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 3,\r\n\r\n", http::error::bad_content_length},
        Row{"length too large",
            "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
            http::error::bad_content_length},
        Row{"blank before colon", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", http::error::bad_field},
        Row{"folded line", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\n\r\n", http::error::bad_field},
        Row{"no colon", "HTTP/1.1 200 OK\r\nX-A\r\n\r\n", http::error::bad_field},
        Row{"bare line feed", "HTTP/1.1 200 OK\r\nX-A: 1\nX-B: 2\r\n\r\n", http::error::bad_value},
        Row{"bare carriage return", "HTTP/1.1 200 OK\r\nX-A: 1\rX-B: 2\r\n\r\n", http::error::bad_value},
        Row{"control in reason", "HTTP/1.1 200 O\x01K\r\n\r\n", http::error::bad_reason},
        Row{"short status", "HTTP/1.1 20 OK\r\n\r\n", http::error::bad_status},
        Row{"not http", "HTTX/1.1 200 OK\r\n\r\n", http::error::bad_version},
        Row{"unknown version", "HTTP/1.6 200 OK\r\n\r\n", http::error::bad_version},
        Row{"coding not a token",
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: g\x80zip, chunked\r\n\r\n",
            http::error::bad_transfer_encoding},
        Row{"delete in a value", "HTTP/1.1 200 OK\r\nX-Long-Name: abcdefghijklmn\x7fo\r\n\r\n", http::error::bad_value},
        Row{"bad connection token", "HTTP/1.1 200 OK\r\nConnection: a b\r\n\r\n", http::error::bad_value},
    };
    EngineAnswerParser parser;
    for (auto const& row : rows)
    {
        parser.start(false);
        error_code ec;
        EXPECT_EQ(parser.put_head(row.head, Limit, ec), 0u) << row.name;
        EXPECT_EQ(ec, row.expected) << row.name << ": " << ec.message();
    }
}

// Every x-refreshed-token line is dropped from the phone's head, in any case. Only the first
// line's value is reported, and only when that value is plain. In "first token not plain", both
// lines go and nothing is reported, not T3. A missing reason gets the standard one ("404" becomes
// "404 Not Found", "200 " becomes "200 OK"), while tabs and bytes past ASCII pass unchanged.
TEST(EngineAnswer, PhoneHeadLeavesOutRefreshedTokensOnly)
{
    struct Row
    {
        char const* name;
        std::string head;
        std::string phone_head;
        std::optional<std::string> refreshed;
    };
    std::array const rows{
        Row{"unchanged",
            "HTTP/1.1 200 OK\r\nA: 1\r\nb:2 \r\n\r\n",
            "HTTP/1.1 200 OK\r\nA: 1\r\nb:2 \r\n\r\n",
            std::nullopt},
        Row{"first plain token kept",
            "HTTP/1.1 200 OK\r\nX-Refreshed-Token: T2\r\nA: 1\r\nx-refreshed-token: T3\r\nB: 2\r\n\r\n",
            "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n",
            "T2"},
        Row{"first token not plain",
            "HTTP/1.1 200 OK\r\nx-refreshed-token: T\x80\r\nx-refreshed-token: T3\r\n\r\n",
            "HTTP/1.1 200 OK\r\n\r\n",
            std::nullopt},
        Row{"tabs and bytes past ASCII",
            "HTTP/1.1 200 Caf\xc3\xa9\r\nA:\tcaf\xc3\xa9\tx\r\n\r\n",
            "HTTP/1.1 200 Caf\xc3\xa9\r\nA:\tcaf\xc3\xa9\tx\r\n\r\n",
            std::nullopt},
        Row{"missing reason", "HTTP/1.1 404\r\nA: 1\r\n\r\n", "HTTP/1.1 404 Not Found\r\nA: 1\r\n\r\n", std::nullopt},
        Row{"missing reason and token",
            "HTTP/1.0 200 \r\nx-refreshed-token: T\r\n\r\n",
            "HTTP/1.0 200 OK\r\n\r\n",
            "T"},
    };
    EngineAnswerParser parser;
    for (auto const& row : rows)
    {
        parser.start(false);
        error_code ec;
        // These heads have no body, so the whole string is head.
        EXPECT_EQ(parser.put_head(row.head, Limit, ec), row.head.size()) << row.name;
        EXPECT_FALSE(ec) << row.name << ": " << ec.message();
        EXPECT_EQ(parser.phone_head(), row.phone_head) << row.name;
        EXPECT_EQ(parser.refreshed_token(), row.refreshed) << row.name;
    }
}

// The idle time the engine says it keeps the connection (Node's server sends "Keep-Alive: timeout=5"):
// read where it is plain, left unread where it is not, and never carried over to the next answer.
TEST(EngineAnswer, KeepAliveTimeoutIsReadWhereTheEngineSaysIt)
{
    struct Row
    {
        char const* name;
        std::string field;
        std::optional<std::chrono::seconds> timeout;
    };
    // The field name and the parameter are matched in any case, blanks around '=' and a `max`
    // beside it are allowed, but "5s" is not a number and gives nothing.
    std::array const rows{
        Row{"Node's", "Keep-Alive: timeout=5\r\n", std::chrono::seconds(5)},
        Row{"with max, other case", "keep-alive: max=100, Timeout = 12\r\n", std::chrono::seconds(12)},
        Row{"none said", "", std::nullopt},
        Row{"no timeout", "Keep-Alive: max=100\r\n", std::nullopt},
        Row{"not a number", "Keep-Alive: timeout=5s\r\n", std::nullopt},
        Row{"in another field", "X-Keep-Alive: timeout=5\r\n", std::nullopt},
    };
    EngineAnswerParser parser;
    for (auto const& row : rows)
    {
        // Content-Length 0 lets each answer finish. Because the parser is reused, the "none said"
        // row after two timeout rows shows that `start` clears the timeout.
        auto const fed = feed(parser, "HTTP/1.1 200 OK\r\n" + row.field + "Content-Length: 0\r\n\r\n");
        EXPECT_FALSE(fed.head_error) << row.name << ": " << fed.head_error.message();
        EXPECT_EQ(parser.keep_alive_timeout(), row.timeout) << row.name;
    }
}

TEST(EngineAnswer, HeadArrivesInPiecesUpToTheLimit)
{
    std::string const head = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    EngineAnswerParser parser;
    parser.start(false);
    error_code ec;
    // The end marker split across reads is still found.
    for (std::size_t size : {0u, 5u, 22u, 24u})
    {
        // The interim head "HTTP/1.1 100 Continue\r\n\r\n" is 21 + 4 = 25 bytes. Sizes 22 and 24
        // cut inside its four-byte end marker, and each prefix is still only `need_more`.
        EXPECT_EQ(parser.put_head(std::string_view(head).substr(0, size), Limit, ec), 0u);
        EXPECT_EQ(ec, http::error::need_more);
    }
    // Bytes were seen even though no head was taken yet.
    EXPECT_EQ(parser.got_some(), true);
    auto const interim = parser.put_head(head, Limit, ec);
    // Only the interim head is used; the final head after it stays in the buffer for the next
    // call.
    ASSERT_EQ(interim, 25u);
    EXPECT_EQ(parser.status(), 100u);
    // `next_head` must come before the final head is read, and `got_some` stays true across it.
    parser.next_head();
    EXPECT_TRUE(parser.got_some());
    EXPECT_EQ(parser.put_head(std::string_view(head).substr(interim), Limit, ec), head.size() - interim);
    EXPECT_FALSE(ec);
    EXPECT_EQ(parser.status(), 200u);
    // Content-Length 0 leaves nothing to read, so the answer is done as soon as its head is.
    EXPECT_TRUE(parser.is_done());

    // Read a byte more each time, the head comes out the same as when it came whole.
    std::string const refreshed = "HTTP/1.1 200 OK\r\nA: 1\r\nX-Refreshed-Token: T2\r\nB: 2\r\n\r\nbody";
    parser.start(false);
    // Every prefix shorter than the head, up to one missing its last line feed, waits for more;
    // the trailing "body" is 4 bytes that are not head.
    for (std::size_t size = 0; size < refreshed.size() - 4; ++size)
    {
        EXPECT_EQ(parser.put_head(std::string_view(refreshed).substr(0, size), Limit, ec), 0u) << size;
        EXPECT_EQ(ec, http::error::need_more) << size;
    }
    // The head size excludes the 4 body bytes; the phone head below matches what the whole head
    // gives.
    EXPECT_EQ(parser.put_head(refreshed, Limit, ec), refreshed.size() - 4);
    EXPECT_EQ(parser.phone_head(), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n");
    EXPECT_EQ(parser.refreshed_token(), "T2");

    // A head with no end within the limit is refused once the limit is reached.
    std::string const endless = "HTTP/1.1 200 OK\r\nX-A: " + std::string(100, 'a');
    parser.start(false);
    // The endless head is 17 + 5 + 100 = 122 bytes with no end marker, past the 64-byte limit, so
    // it is refused rather than left waiting.
    EXPECT_EQ(parser.put_head(endless, 64, ec), 0u);
    EXPECT_EQ(ec, http::error::header_limit);
}

} // namespace
} // namespace tillgrove::gate
