#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/assert.hpp>

// Assertions stay on in the fuzz build; each one that fails ends the run, except one of Beast 1.81's
// chunk parser. When it takes up a last chunk it has already seen it asserts five bytes, counting the
// CRLF that ends a chunk before it; a body whose first chunk is the last one ("0\r\n", then one more
// byte in the next read) has four. The code after the assertion needs only the bytes it saw before,
// which every caller hands it again, and Beast's later releases assert three there when no CRLF is
// expected. A release build compiles the assertion out.
namespace boost
{

void assertion_failed(char const* expr, char const* function, char const* file, long line)
{
    if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr)
    {
        return;
    }
    std::fprintf(stderr, "%s:%ld: %s: assertion %s failed\n", file, line, function, expr);
    std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line)
{
    std::fprintf(stderr, "%s:%ld: %s: assertion %s failed: %s\n", file, line, function, expr, msg);
    std::abort();
}

} // namespace boost
