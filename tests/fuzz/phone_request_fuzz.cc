// A phone's requests in random pieces, as a kept-alive connection reads them: the first byte says where
// the reads end, the rest is the bytes. Whatever they are, the reader must not read out of bounds,
// overflow or take more than it was given, and a head it takes must read back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "fuzz/check.h"
#include "gate/http/request_head.h"

namespace
{

namespace http = boost::beast::http;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    std::size_t const step = data[0] % 16 + 1;
    std::string_view bytes(reinterpret_cast<char const*>(data + 1), size - 1);

    tillgrove::gate::RequestHead head;
    std::size_t used = 0;
    std::size_t read = 0;
    while (used < bytes.size())
    {
        tillgrove::gate::RequestParser parser(head);
        parser.eager(true);
        for (;;)
        {
            read = std::min(bytes.size(), std::max(read, used) + step);
            boost::beast::error_code ec;
            // The head as the gate reads it, then the body.
            auto const n = parser.is_header_done()
                               ? parser.put(boost::asio::buffer(bytes.data() + used, read - used), ec)
                               : parser.put_head(bytes.substr(used, read - used), 1024, ec);
            check(n <= read - used);
            used += n;
            if (ec == http::error::need_more)
            {
                if (read == bytes.size())
                {
                    return 0;
                }
                continue;
            }
            if (ec)
            {
                return 0;
            }
            if (parser.is_header_done())
            {
                (void)head.target();
                (void)head.find(http::field::content_length);
                (void)head.find("x-tillgrove-key");
            }
            if (parser.is_done())
            {
                break;
            }
            if (n == 0 && read == bytes.size())
            {
                // A body waiting for bytes that will never come: a connection would wait on the socket.
                return 0;
            }
        }
    }
    return 0;
}
