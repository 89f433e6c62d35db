#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "gate/http/request_head.h"

namespace tillgrove::gate
{
namespace
{

namespace http = boost::beast::http;

// Puts `request` through the parser as a connection would: the head, then the body as far as it goes.
void put(RequestParser& parser, std::string_view request)
{
    parser.eager(true);
    for (;;)
    {
        boost::beast::error_code ec;
        auto const used = parser.put(boost::asio::buffer(request.data(), request.size()), ec);
        request.remove_prefix(used);
        if (ec || used == 0 || request.empty())
        {
            EXPECT_TRUE(!ec || ec == http::error::need_more) << ec.message();
            return;
        }
    }
}

TEST(RequestHead, FieldsKeepTheirOrderAndAreFoundWithoutCase)
{
    RequestHead head;
    {
        RequestParser parser(head);
        put(parser, "POST /api/x?a=1 HTTP/1.1\r\nHost: h\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(parser.is_done());
    }
    EXPECT_EQ(head.method(), http::verb::post);
    EXPECT_EQ(head.method_string(), "POST");
    EXPECT_EQ(head.target(), "/api/x?a=1");
    EXPECT_EQ(head.version(), 11);
    ASSERT_EQ(head.fields().size(), 4u);
    EXPECT_EQ(head.fields()[1].name_string, "X-A");
    EXPECT_EQ(head.fields()[2].name_string, "x-a");
    EXPECT_EQ(head.fields()[2].value, "2");
    EXPECT_EQ(head.fields()[3].name, http::field::content_length);
    EXPECT_EQ(head.find("x-A"), "1");
    EXPECT_EQ(head.find(http::field::host), "h");
    EXPECT_EQ(head.find("x-b"), std::nullopt);

    // The connection's next request reads into the same head; nothing of the last one stays.
    RequestParser next(head);
    put(next, "GET / HTTP/1.0\r\nX-B: 3\r\n\r\n");
    EXPECT_EQ(head.method(), http::verb::get);
    EXPECT_EQ(head.target(), "/");
    EXPECT_EQ(head.version(), 10);
    ASSERT_EQ(head.fields().size(), 1u);
    EXPECT_EQ(head.find("x-a"), std::nullopt);
    EXPECT_EQ(head.find("x-b"), "3");
}

TEST(RequestHead, BodiesAreCollectedWithoutTheirTrailerOrTheirClaimedSize)
{
    RequestHead head;
    RequestParser chunked(head);
    chunked.body_limit(boost::none);
    put(chunked,
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_TRUE(chunked.is_done());
    EXPECT_EQ(chunked.body(), "abcde");
    EXPECT_EQ(head.find("x-trailer"), std::nullopt);
    EXPECT_EQ(head.fields().size(), 1u);

    // A length claimed in the head doesn't reserve that much memory before the bytes arrive.
    RequestParser claimed(head);
    claimed.body_limit(boost::none);
    put(claimed, "POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\nabc");
    EXPECT_EQ(claimed.body(), "abc");
    EXPECT_LE(claimed.body().capacity(), 1024u * 1024u);
}

// A connection hands the parser every byte it has not used yet, plus what the last read brought, so a
// body's chunk lines may end anywhere. Each body is cut once at every byte and also fed a byte at a time.
TEST(RequestHead, ChunkedBodiesReadTheSameWhereverTheReadsEnd)
{
    struct Row
    {
        char const* name;
        std::string_view body;
        std::string_view expected;
    };
    auto const rows = std::array{
        Row{"empty body", "0\r\n\r\n", ""},
        Row{"empty body with a trailer", "0\r\nX-T: 1\r\n\r\n", ""},
        Row{"last chunk after data", "3\r\nabc\r\n0\r\n\r\n", "abc"},
        Row{"last chunk with an extension", "2\r\nab\r\n0;x=y\r\n\r\n", "ab"},
    };
    constexpr std::string_view Head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (auto const& row : rows)
    {
        std::string const request = std::string(Head) + std::string(row.body);
        // Reads that end at `cuts` (ascending); the unused rest is handed again with the next read.
        auto const read = [&](std::vector<std::size_t> const& cuts)
        {
            RequestHead head;
            RequestParser parser(head);
            parser.eager(true);
            std::size_t used = 0;
            for (std::size_t i = 0; i <= cuts.size() && !parser.is_done(); ++i)
            {
                std::size_t const end = i < cuts.size() ? cuts[i] : request.size();
                for (;;)
                {
                    boost::beast::error_code ec;
                    auto const n = parser.put(boost::asio::buffer(request.data() + used, end - used), ec);
                    used += n;
                    if (ec == http::error::need_more || parser.is_done() || n == 0)
                    {
                        break;
                    }
                    EXPECT_FALSE(ec) << row.name << ": " << ec.message();
                    if (ec)
                    {
                        return std::pair{false, std::string()};
                    }
                }
            }
            return std::pair{parser.is_done() && used == request.size(), parser.body()};
        };
        for (std::size_t cut = Head.size(); cut < request.size(); ++cut)
        {
            auto const [done, body] = read({cut});
            EXPECT_TRUE(done) << row.name << ", cut at " << cut - Head.size();
            EXPECT_EQ(body, row.expected) << row.name << ", cut at " << cut - Head.size();
        }
        std::vector<std::size_t> bytewise;
        for (std::size_t cut = Head.size(); cut < request.size(); ++cut)
        {
            bytewise.push_back(cut);
        }
        auto const [done, body] = read(bytewise);
        EXPECT_TRUE(done) << row.name << ", a byte at a time";
        EXPECT_EQ(body, row.expected) << row.name << ", a byte at a time";
    }
}

// What waits for the end of a chunk's size line or of the trailer is bounded as the bytes arrive, a
// read of 1,000 bytes at a time, never only once the line ends.
TEST(RequestHead, FramingThatWaitsForItsEndIsBoundedAsItArrives)
{
    struct Row
    {
        char const* name;
        std::string body;
        // The body read, or none when refused with header_limit.
        std::optional<std::string> expected;
    };
    std::string const near_line(ChunkLineLimit - 16, 'e');
    std::string const long_line(2 * ChunkLineLimit, 'e');
    std::string trailer_within;
    std::string trailer_past;
    for (int i = 0; i < 12; ++i)
    {
        (i < 8 ? trailer_within : trailer_past) += "X-T: " + near_line + "\r\n";
    }
    trailer_past = trailer_within + trailer_past + trailer_within;
    auto const rows = std::array{
        Row{"a size line's extension within the line limit", "5;e=" + near_line + "\r\nabcde\r\n0\r\n\r\n", "abcde"},
        Row{"a size line's extension that never ends", "5;e=" + long_line, std::nullopt},
        Row{"a size line of zeros that never ends", std::string(2 * ChunkLineLimit, '0'), std::nullopt},
        Row{"a size line that never ends after a chunk", "3\r\nabc\r\n" + long_line, std::nullopt},
        Row{"a trailer within the head limit", "3\r\nabc\r\n0\r\n" + trailer_within + "\r\n", "abc"},
        Row{"a trailer line that never ends", "0\r\nX-T: " + long_line, std::nullopt},
        Row{"a trailer of lines within their limit but past the head limit", "0\r\n" + trailer_past, std::nullopt},
    };
    constexpr std::string_view Head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (auto const& row : rows)
    {
        RequestHead head;
        RequestParser parser(head);
        parser.body_limit(boost::none);
        boost::beast::error_code ec;
        ASSERT_EQ(parser.put_head(Head, RequestHeaderLimit, ec), Head.size()) << row.name;
        ASSERT_FALSE(ec) << row.name << ": " << ec.message();
        std::string waiting;
        std::size_t most_waiting = 0;
        for (std::size_t at = 0; at < row.body.size() && !ec && !parser.is_done(); at += 1000)
        {
            waiting += row.body.substr(at, 1000);
            waiting.erase(0, parser.put_body(waiting, ec));
            most_waiting = std::max(most_waiting, waiting.size());
        }
        if (row.expected)
        {
            EXPECT_FALSE(ec) << row.name << ": " << ec.message();
            EXPECT_TRUE(parser.is_done()) << row.name;
            EXPECT_EQ(parser.body(), *row.expected) << row.name;
        }
        else
        {
            EXPECT_EQ(ec, http::error::header_limit) << row.name << ": " << ec.message();
            EXPECT_LE(most_waiting, RequestHeaderLimit + 1000) << row.name;
        }
    }
}

// A Transfer-Encoding whose last coding is not chunked leaves the body's length untold: Beast would read
// such a request as bodiless and its body as the next request.
TEST(RequestHead, ATransferCodingThatDoesNotEndInChunkedIsRefused)
{
    struct Row
    {
        char const* name;
        std::string_view fields;
        bool refused;
    };
    auto const rows = std::array{
        Row{"gzip alone", "Transfer-Encoding: gzip\r\n", true},
        Row{"chunked before gzip", "Transfer-Encoding: chunked, gzip\r\n", true},
        Row{"gzip beside a length", "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", true},
        Row{"gzip in one field and chunked in the next",
            "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
            false},
        Row{"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
        Row{"chunked in capitals", "transfer-encoding: CHUNKED\r\n", false},
        Row{"a length alone", "Content-Length: 5\r\n", false},
    };
    for (auto const& row : rows)
    {
        RequestHead head;
        RequestParser parser(head);
        auto const text = "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(row.fields) + "\r\n";
        boost::beast::error_code ec;
        (void)parser.put_head(text, RequestHeaderLimit, ec);
        if (row.refused)
        {
            EXPECT_EQ(ec, http::error::bad_transfer_encoding) << row.name << ": " << ec.message();
        }
        else
        {
            EXPECT_FALSE(ec) << row.name << ": " << ec.message();
            EXPECT_TRUE(parser.is_header_done()) << row.name;
        }
    }
}

} // namespace
} // namespace tillgrove::gate
