#include "core/json.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/record_maps.h"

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

// Notes every repeated key of a text as the parser reports its events, except inside the top-level
// record's `maps`. One frame per open object or array: an object's keys so far, an array's element
// count. The parser hands keys over already unescaped, so "e\u006dail" counts as a second "email".
class KeyWatcher
{
  public:
    explicit KeyWatcher(std::span<MapField const> maps)
        : maps_(maps)
    {
    }

    bool on_event(nlohmann::json::parse_event_t event, nlohmann::json& parsed)
    {
        using Event = nlohmann::json::parse_event_t;
        switch (event)
        {
        case Event::object_start:
        case Event::array_start:
            open(event == Event::object_start);
            break;
        case Event::object_end:
        case Event::array_end:
            frames_.pop_back();
            element_done();
            break;
        case Event::key:
            key(parsed.get<std::string>());
            break;
        case Event::value:
            element_done();
            break;
        }
        return true;
    }

    std::vector<RepeatedKey> take_repeated() { return std::move(repeated_); }

  private:
    struct Frame
    {
        bool object = false;
        bool map = false;
        std::set<std::string> keys;
        std::string key;
        std::size_t index = 0;
    };

    bool is_map(Frame const& record) const
    {
        return std::ranges::any_of(maps_,
                                   [&](MapField const& map)
                                   { return record.object ? record.key == map.key : record.index == map.index; });
    }

    void open(bool object)
    {
        Frame frame;
        frame.object = object;
        frame.map = frame.object && frames_.size() == 1 && is_map(frames_.front());
        frames_.push_back(std::move(frame));
    }

    void key(std::string name)
    {
        auto& frame = frames_.back();
        frame.key = std::move(name);
        if (frame.map || frame.keys.insert(frame.key).second)
        {
            return;
        }
        RepeatedKey repeat{{}, frame.key};
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i)
        {
            repeat.at.push_back(frames_[i].object ? frames_[i].key : std::to_string(frames_[i].index));
        }
        repeated_.push_back(std::move(repeat));
    }

    void element_done()
    {
        if (!frames_.empty() && !frames_.back().object)
        {
            ++frames_.back().index;
        }
    }

    std::span<MapField const> maps_;
    std::vector<Frame> frames_;
    std::vector<RepeatedKey> repeated_;
};

// Parses the text, noting every repeated key outside the top-level record's `maps` when `watch`.
base::Result<NotedJson, std::string>
parse_json_watched(std::string_view text, bool watch, std::span<MapField const> maps)
{
    if (text.starts_with("\xEF\xBB\xBF"))
    {
        return tl::unexpected(std::string("a byte-order mark at the start of the text"));
    }
    KeyWatcher watcher(maps);
    auto on_event = [&watcher](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed)
    {
        return watcher.on_event(event, parsed);
    };
    NotedJson out;
    try
    {
        if (watch)
        {
            out.value = nlohmann::json::parse(text.begin(), text.end(), on_event, true, false);
        }
        else
        {
            out.value = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
        }
    }
    catch (nlohmann::json::exception const& e)
    {
        return tl::unexpected(std::string(e.what()));
    }
    out.repeated = watcher.take_repeated();
    return out;
}

// The value, or the first repeated key as the error.
base::Result<nlohmann::json, std::string> refusing_repeats(base::Result<NotedJson, std::string> parsed)
{
    if (!parsed)
    {
        return tl::unexpected(parsed.error());
    }
    if (!parsed->repeated.empty())
    {
        return tl::unexpected("duplicate field `" + parsed->repeated.front().key + "`");
    }
    return std::move(parsed->value);
}

} // namespace

base::Result<nlohmann::json, std::string> parse_json(std::string_view text, DuplicateKeys duplicates)
{
    return refusing_repeats(parse_json_watched(text, duplicates == DuplicateKeys::Refuse, {}));
}

base::Result<NotedJson, std::string> parse_json_noting_repeats(std::string_view text)
{
    return parse_json_watched(text, true, {});
}

base::Result<nlohmann::json, std::string> parse_record_json(std::string_view text, std::span<MapField const> maps)
{
    return refusing_repeats(parse_json_watched(text, true, maps));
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
