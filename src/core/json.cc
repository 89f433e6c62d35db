#include "core/json.h"

#include <limits>
#include <set>

namespace tillgrove::core
{

namespace
{

template <class Json> base::Result<std::string> dump_checked(Json const& value, int indent)
{
    try
    {
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    }
    catch (nlohmann::json::type_error const&)
    {
        // Only invalid UTF-8 in a string makes dump throw.
        return base::fail(base::ErrorCode::Invalid, "text contains invalid UTF-8 characters");
    }
}

template <class Unsigned> DecodeResult decode_unsigned(nlohmann::json const& v, Unsigned& out, char const* expected)
{
    if (v.is_number_unsigned())
    {
        auto const n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<Unsigned>::max())
        {
            return tl::unexpected("invalid value: " + describe_value(v) + ", expected " + expected);
        }
        out = static_cast<Unsigned>(n);
        return {};
    }
    if (v.is_number_integer())
    {
        return tl::unexpected("invalid value: " + describe_value(v) + ", expected " + expected);
    }
    return tl::unexpected("invalid type: " + describe_value(v) + ", expected " + expected);
}

} // namespace

base::Result<nlohmann::json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    if (text.starts_with("\xEF\xBB\xBF"))
    {
        return tl::unexpected(std::string("a byte-order mark at the start of the text"));
    }

    // One set of keys per open object; the callback sees keys already unescaped, so "e\u006dail"
    // counts as a second "email".
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    auto watch = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event)
        {
        case Event::object_start:
            open_objects.emplace_back();
            break;
        case Event::object_end:
            open_objects.pop_back();
            break;
        case Event::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second && !repeated)
            {
                repeated = parsed.get<std::string>();
            }
            break;
        default:
            break;
        }
        return true;
    };

    nlohmann::json value;
    try
    {
        if (duplicates == DuplicateKeys::Refuse)
        {
            value = nlohmann::json::parse(text.begin(), text.end(), watch, true, false);
        }
        else
        {
            value = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
        }
    }
    catch (nlohmann::json::exception const& e)
    {
        return tl::unexpected(std::string(e.what()));
    }
    if (repeated)
    {
        return tl::unexpected("duplicate field `" + *repeated + "`");
    }
    return value;
}

bool is_valid_utf8(std::string_view text)
{
    auto const* s = reinterpret_cast<unsigned char const*>(text.data());
    std::size_t const n = text.size();
    std::size_t i = 0;
    while (i < n)
    {
        unsigned char const c = s[i];
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xE0) == 0xC0)
        {
            len = 2;
            cp = c & 0x1F;
        }
        else if ((c & 0xF0) == 0xE0)
        {
            len = 3;
            cp = c & 0x0F;
        }
        else if ((c & 0xF8) == 0xF0)
        {
            len = 4;
            cp = c & 0x07;
        }
        else
        {
            return false;
        }
        if (i + len > n)
        {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k)
        {
            if ((s[i + k] & 0xC0) != 0x80)
            {
                return false;
            }
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        bool const overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        {
            return false;
        }
        i += len;
    }
    return true;
}

std::string describe_value(nlohmann::json const& v)
{
    switch (v.type())
    {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_integer:
        return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
        return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

DecodeResult decode_value(nlohmann::json const& v, std::string& out)
{
    if (!v.is_string())
    {
        return tl::unexpected("invalid type: " + describe_value(v) + ", expected a string");
    }
    out = v.get<std::string>();
    return {};
}

DecodeResult decode_value(nlohmann::json const& v, bool& out)
{
    if (!v.is_boolean())
    {
        return tl::unexpected("invalid type: " + describe_value(v) + ", expected a boolean");
    }
    out = v.get<bool>();
    return {};
}

DecodeResult decode_value(nlohmann::json const& v, std::uint16_t& out)
{
    return decode_unsigned(v, out, "u16");
}

DecodeResult decode_value(nlohmann::json const& v, std::uint32_t& out)
{
    return decode_unsigned(v, out, "u32");
}

DecodeResult decode_value(nlohmann::json const& v, std::uint64_t& out)
{
    return decode_unsigned(v, out, "u64");
}

DecodeResult decode_value(nlohmann::json const& v, std::filesystem::path& out)
{
    std::string text;
    if (auto r = decode_value(v, text); !r)
    {
        return r;
    }
    out = std::filesystem::path(text);
    return {};
}

DecodeResult decode_value(nlohmann::json const& v, nlohmann::json& out)
{
    out = v;
    return {};
}

base::Result<std::string> file_text(nlohmann::ordered_json const& value)
{
    return dump_checked(value, 2);
}

base::Result<std::string> wire_text(nlohmann::json const& value)
{
    return dump_checked(value, -1);
}

} // namespace tillgrove::core
