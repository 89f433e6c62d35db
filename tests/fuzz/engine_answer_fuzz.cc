// Engine answers in random pieces: the first byte says where the reads end, the rest is the answer.
// Whatever the bytes, the reader must not read out of bounds, overflow or take more than it was given.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "fuzz/check.h"
#include "gate/http/engine_answer.h"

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
    bool const head_request = data[0] & 0x80;
    std::string_view answer(reinterpret_cast<char const*>(data + 1), size - 1);

    tillgrove::gate::EngineAnswerParser parser;
    parser.start(head_request);
    std::size_t used = 0;
    std::size_t read = 0;
    for (;;)
    {
        read = std::min(answer.size(), read + step);
        boost::beast::error_code ec;
        auto const head = parser.put_head(answer.substr(used, read - used), 1024, ec);
        check(head <= read - used);
        if (ec == http::error::need_more)
        {
            if (read == answer.size())
            {
                return 0;
            }
            continue;
        }
        if (ec)
        {
            return 0;
        }
        used += head;
        if (parser.status() / 100 != 1 || parser.status() == 101)
        {
            break;
        }
        parser.next_head();
    }
    check(!parser.phone_head().empty());
    while (used < answer.size() && !parser.is_done())
    {
        read = std::max(read, used);
        read = std::min(answer.size(), read + step);
        boost::beast::error_code ec;
        auto const body = parser.put(boost::asio::buffer(answer.data() + used, read - used), ec);
        check(body <= read - used);
        if (ec && ec != http::error::need_more)
        {
            return 0;
        }
        used += body;
        if (body == 0 && read == answer.size())
        {
            break;
        }
    }
    boost::beast::error_code ec;
    parser.put_eof(ec);
    return 0;
}
