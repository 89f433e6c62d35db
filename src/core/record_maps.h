#pragma once

// Records that hold maps of their own: a key repeated inside a record is an error, while inside one
// of its maps the later value wins.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tillgrove::core
{

// A map among a record's fields: its key in the object form and its place in the array form.
struct MapField
{
    std::string_view key;
    std::size_t index;
};

// parse_json with repeated keys refused, except directly inside the top-level record's `maps`.
[[nodiscard]] base::Result<nlohmann::json, std::string> parse_record_json(std::string_view text,
                                                                          std::span<MapField const> maps);

} // namespace tillgrove::core
