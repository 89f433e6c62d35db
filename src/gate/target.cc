/*
 * Splits a request target into path and query, and converts text to and from percent and form
 * encoding. percent_decode and form_decode share decode and differ only in turning '+' into a
 * space; decoding what form_encode wrote with form_decode gives back the original bytes.
 */
#include "gate/target.h"

namespace tillgrove::gate
{

namespace
{

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    // -1 marks a character that is no hex digit; decode then keeps the '%' as it stands.
    return -1;
}

std::string decode(std::string_view text, bool plus_is_space)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char const c = text[i];
        // An escape needs two characters after the '%': "%41" gives 'A', while "%4" at the end or
        // "%zz" is copied literally.
        if (c == '%' && i + 2 < text.size())
        {
            auto const high = hex_value(text[i + 1]);
            auto const low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0)
            {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

} // namespace

TargetParts split_target(std::string_view target)
{
    TargetParts parts;
    auto const q = target.find('?');
    if (q != std::string_view::npos)
    {
        parts.query = target.substr(q + 1);
    }
    auto path = target.substr(0, q);
    if (auto scheme = path.find("://"); scheme != std::string_view::npos && !path.starts_with("/"))
    {
        auto const slash = path.find('/', scheme + 3);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    }
    parts.path = path.empty() ? std::string_view("/") : path;
    return parts;
}

std::string percent_decode(std::string_view text)
{
    return decode(text, false);
}

std::string form_decode(std::string_view text)
{
    return decode(text, true);
}

std::string form_encode(std::string_view value)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value)
    {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
        {
            out += static_cast<char>(c);
        }
        else if (c == ' ')
        {
            out += '+';
        }
        else
        {
            out += '%';
            // The bytes are unsigned, so c >> 4 stays in 0..15; "a b&c" encodes to "a+b%26c".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

} // namespace tillgrove::gate
