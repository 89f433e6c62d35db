/*
 * Splits a request target into path and query, and encodes or decodes form text; decoding goes to
 * base::percent_decode, whose second argument here turns '+' into a space.
 */
#include "gate/http/target.h"

#include "base/text.h"

namespace tillgrove::gate
{

TargetParts split_target(std::string_view target)
{
    TargetParts parts;
    auto const q = target.find('?');
    if (q != std::string_view::npos)
    {
        parts.query = target.substr(q + 1);
    }
    // With no '?', substr(0, npos) keeps the whole target.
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
    return base::percent_decode(text);
}

std::string form_decode(std::string_view text)
{
    return base::percent_decode(text, true);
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
            // The high and low four bits each pick a digit: '/' (0x2F) becomes "%2F".
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

} // namespace tillgrove::gate
