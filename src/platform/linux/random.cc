/*
 * Fills buffers from the kernel's random source through getrandom, looping over short and
 * interrupted reads, and builds a 64-bit value and lowercase hex strings on top of it.
 */
#include "platform/random.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/random.h>

namespace tillgrove::platform
{

void random_bytes(std::span<std::byte> out)
{
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, so each pass continues from where the last
    // one stopped.
    while (filled < out.size())
    {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            // getrandom only fails for bad arguments or a kernel without it; nothing safe is left.
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
}

std::uint64_t random_u64()
{
    std::uint64_t value = 0;
    random_bytes(std::as_writable_bytes(std::span(&value, 1)));
    return value;
}

std::string random_hex(std::size_t bytes)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::vector<std::byte> raw(bytes);
    random_bytes(raw);
    std::string out;
    out.reserve(2 * bytes);
    for (auto b : raw)
    {
        // Each byte gives two digits, high half first: 0xa7 becomes "a7", so random_hex(n) is 2n
        // characters long.
        out.push_back(Digits[std::to_integer<unsigned>(b) >> 4]);
        out.push_back(Digits[std::to_integer<unsigned>(b) & 0xF]);
    }
    return out;
}

} // namespace tillgrove::platform
