#pragma once

// The one reader and writer discipline for every JSON record the system reads or writes.
//
// Reading: the text must be one JSON value with only JSON white space around it, valid UTF-8 and
// without a byte-order mark; by default a key that occurs twice in one object is refused (nlohmann
// would silently keep the last value). A record is then read from an object by exact key (unknown
// keys skipped, a missing required key refused) or from an array of its values in declaration order.
// Errors describe the first problem in words ("missing field `token`", "invalid type: string \"x\",
// expected u16", "invalid length 4, expected fewer elements in array").
//
// Writing: files are pretty with a two-space indent in declaration order and no final line break;
// wire bodies are compact with keys in ascending byte order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tillgrove::core
{

enum class DuplicateKeys
{
    Refuse,
    KeepLast, // answers from peers that are read with the last value winning
};

// Parses one whole JSON value strictly. The error is a description of the first problem.
[[nodiscard]] base::Result<nlohmann::json, std::string> parse_json(std::string_view text,
                                                                   DuplicateKeys duplicates = DuplicateKeys::Refuse);

// A key that occurs more than once in one object: where that object is (the keys and the array
// positions, in decimal, that lead to it from the top) and the key.
struct RepeatedKey
{
    std::vector<std::string> at;
    std::string key;

    bool operator==(RepeatedKey const&) const = default;
};

// The check flags the implicit moves, though nlohmann::json's own are noexcept.
struct NotedJson // NOLINT(bugprone-exception-escape)
{
    nlohmann::json value;              // a repeated key keeps its last value
    std::vector<RepeatedKey> repeated; // in the order of the text
};

// Parses like parse_json, keeping the last value of a repeated key and noting every repetition, for
// readers that refuse a repeated key only where their record lists it.
[[nodiscard]] base::Result<NotedJson, std::string> parse_json_noting_repeats(std::string_view text);

// True when the bytes are valid UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Describes a JSON value the way read errors name it: `string "x"`, `integer \`7\``, `map`...
[[nodiscard]] std::string describe_value(nlohmann::json const& value);

// Decoders for the field types records use. Each refuses any other JSON type with a description.
using DecodeResult = base::Result<void, std::string>;
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::string& out);
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, bool& out);
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::uint16_t& out);
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::uint32_t& out);
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::uint64_t& out);
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::filesystem::path& out);
[[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, nlohmann::json& out);

// Optional values take null (absent) or the inner type.
template <class T> [[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::optional<T>& out)
{
    if (v.is_null())
    {
        out.reset();
        return {};
    }
    T inner{};
    if (auto r = decode_value(v, inner); !r)
    {
        return r;
    }
    out = std::move(inner);
    return {};
}

template <class T> [[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::vector<T>& out)
{
    if (!v.is_array())
    {
        return tl::unexpected("invalid type: " + describe_value(v) + ", expected a sequence");
    }
    std::vector<T> items;
    items.reserve(v.size());
    for (auto const& element : v)
    {
        T item{};
        if (auto r = decode_value(element, item); !r)
        {
            return r;
        }
        items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
}

// Maps of text keys to values, read from a JSON object.
template <class T> [[nodiscard]] DecodeResult decode_value(nlohmann::json const& v, std::map<std::string, T>& out)
{
    if (!v.is_object())
    {
        return tl::unexpected("invalid type: " + describe_value(v) + ", expected a map");
    }
    std::map<std::string, T> items;
    for (auto const& [key, element] : v.items())
    {
        T item{};
        if (auto r = decode_value(element, item); !r)
        {
            return r;
        }
        items.insert_or_assign(key, std::move(item));
    }
    out = std::move(items);
    return {};
}

enum class Need
{
    Required, // a missing key refuses the record
    Optional, // a missing key keeps the field's default
};

template <class R> struct Field
{
    std::string_view key;
    Need need;
    std::function<DecodeResult(nlohmann::json const&, R&)> decode;
};

// A field stored in a member, decoded by the decode_value overload for its type.
template <class R, class T> Field<R> field(std::string_view key, T R::*member, Need need = Need::Required)
{
    return Field<R>{key,
                    need,
                    [member](nlohmann::json const& v, R& record)
                    {
                        return decode_value(v, record.*member);
                    }};
}

enum class ArrayForm
{
    None,      // only the object form is read
    Exact,     // exactly one value per field
    UpToCount, // a shorter array leaves the remaining fields at their defaults
};

struct RecordShape
{
    std::string_view name; // as errors name it: "struct Probe"
    ArrayForm array = ArrayForm::Exact;
};

// Reads a record from an object or an array of its values. `record` starts from its defaults.
template <class R>
[[nodiscard]] base::Result<R, std::string>
read_record(nlohmann::json const& v, RecordShape const& shape, std::span<Field<R> const> fields, R record = R{})
{
    if (v.is_object())
    {
        for (auto const& f : fields)
        {
            auto it = v.find(std::string(f.key));
            if (it == v.end())
            {
                if (f.need == Need::Required)
                {
                    return tl::unexpected("missing field `" + std::string(f.key) + "`");
                }
                continue;
            }
            if (auto r = f.decode(*it, record); !r)
            {
                return tl::unexpected(r.error());
            }
        }
        return record;
    }
    if (v.is_array() && shape.array != ArrayForm::None)
    {
        auto const count = v.size();
        if (count > fields.size())
        {
            return tl::unexpected("invalid length " + std::to_string(count) + ", expected fewer elements in array");
        }
        if (shape.array == ArrayForm::Exact && count < fields.size())
        {
            return tl::unexpected("invalid length " + std::to_string(count) + ", expected " + std::string(shape.name) +
                                  " with " + std::to_string(fields.size()) + " elements");
        }
        for (std::size_t i = 0; i < count; ++i)
        {
            if (auto r = fields[i].decode(v[i], record); !r)
            {
                return tl::unexpected(r.error());
            }
        }
        return record;
    }
    return tl::unexpected("invalid type: " + describe_value(v) + ", expected " + std::string(shape.name));
}

// Pretty file text: two-space indent, "{}"/"[]" when empty, no final line break. Fails when a string
// is not valid UTF-8.
[[nodiscard]] base::Result<std::string> file_text(nlohmann::ordered_json const& value);

// Compact wire text with object keys in ascending byte order. Fails when a string is not valid UTF-8.
[[nodiscard]] base::Result<std::string> wire_text(nlohmann::json const& value);

} // namespace tillgrove::core
