#include <array>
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

} // namespace
} // namespace tillgrove::gate
