#pragma once

// The save rule of every JSON file the system owns: the text goes to "<target with extension
// json.tmp>" first, is flushed to disk and then renamed over the target, so a reader sees the old
// file or the new one and never half of one. A failed save leaves the temporary file in place.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace tillgrove::core
{

enum class Parents
{
    Create, // missing folders above the target are created (private to the user)
    Keep,   // a missing folder fails the save
};

// "state.json" gives "state.json.tmp"; "foo" gives "foo.json.tmp".
[[nodiscard]] std::filesystem::path temp_path_for(std::filesystem::path const& target);

// Saves text by the rule above. Writers of the same target in this process take turns, so two saves
// never interleave on the shared temporary name. The error is the operating system's own text.
[[nodiscard]] Result<void> save_text(std::filesystem::path const& target, std::string_view text, Parents parents);

// Saves a value as pretty file text (see core/json.h) by the rule above.
[[nodiscard]] Result<void> save_json(std::filesystem::path const& target,
                                     nlohmann::ordered_json const& value,
                                     Parents parents);

// Reads a whole file; the error is the operating system's own text (NotFound when it is missing).
[[nodiscard]] Result<std::string> read_text(std::filesystem::path const& path);

} // namespace tillgrove::core
