#pragma once

// The noVNC viewer's files under "/__screen/novnc/": which file a path names, its content type and the
// answer that carries it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gate/http/answers.h"

namespace tillgrove::gate
{

// The file to send for the rest of a "/__screen/novnc/" path (still percent-encoded): a regular file
// under the noVNC folder's "core" or "vendor", resolved with links followed and contained in the
// folder, or none. Touches the file system (blocking).
[[nodiscard]] std::optional<std::filesystem::path> novnc_file_path(std::filesystem::path const& novnc_dir,
                                                                   std::string_view rest);

// The content type sent for a noVNC file, by its case-sensitive extension.
[[nodiscard]] std::string_view content_type_for(std::filesystem::path const& file);

// The answer for the rest of a "/__screen/novnc/" path: the file with its content type, or "not found".
// The file is found and read on a pool of its own, off the gate's threads; the coroutine resumes on
// its own executor.
[[nodiscard]] boost::asio::awaitable<Answer> novnc_answer(std::filesystem::path novnc_dir, std::string rest);

} // namespace tillgrove::gate
