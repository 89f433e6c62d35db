#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace tillgrove::test
{

// Writes a real archive made by tests/fakes/make_archive.py from a description (see its header) and
// gives its path. Fails the current test when it can't.
std::filesystem::path make_archive(std::filesystem::path const& output, nlohmann::json const& spec);

} // namespace tillgrove::test
