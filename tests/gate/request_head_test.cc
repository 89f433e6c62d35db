#include <string>

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

#include "gate/exchange.h"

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

} // namespace
} // namespace tillgrove::gate
