#pragma once

// The save rule of every JSON file the system owns: the text goes to "<target with extension
// json.tmp>" first, is flushed to disk (unless the save says otherwise) and then renamed over the
// target, so a reader sees the old file or the new one and never half of one. The temporary file is
// made anew by each save, in place of a stale one or a link found there, so nothing planted at its
// name receives the text. A failed save leaves the temporary file in place.

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace tillgrove::core
{

enum class Parents
{
    Create, // missing folders above the target are created (private to the user)
    Keep,   // a missing folder fails the save
};

enum class Durability
{
    Flushed, // the file and its folder entry are flushed to disk before the save returns
    // Left to the system's own write-back: for files rewritten whole so often that only their
    // freshness matters, where a copy lost or torn by a power cut reads as stale. The temporary file
    // stays, holding the text before, until the next save replaces it. Neither file is emptied nor
    // renamed over another: ext4 writes such a file out to disk at once.
    Unflushed,
};

// "state.json" gives "state.json.tmp"; "foo" gives "foo.json.tmp".
[[nodiscard]] std::filesystem::path temp_path_for(std::filesystem::path const& target);

// Saves text by the rule above. Writers of the same target in this process take turns, so two saves
// never interleave on the shared temporary name. The error is the operating system's own text.
[[nodiscard]] base::Result<void> save_text(std::filesystem::path const& target,
                                           std::string_view text,
                                           Parents parents,
                                           Durability durability = Durability::Flushed);

// Whether a file's text reads as the record it holds.
using TextCheck = bool (*)(std::string_view text);

// Saves text by the rule above, after moving aside what is at the target when `readable` refuses its
// text or the read refuses what stands there (not a regular file, past the read limit): it is renamed
// to "<target>.unreadable-<unix seconds>" ("-2", "-3"... added when that is taken) and a line on standard
// error names both files and says whether the new one was saved. A save so never destroys a file that a
// reader took for empty or default. A missing target is nothing to keep. A read that fails otherwise
// (no descriptor free, an I/O error) fails the save with the system's text and leaves the file as it
// is; so does a file that can't be moved aside.
[[nodiscard]] base::Result<void> save_text_keeping_unreadable(std::filesystem::path const& target,
                                                              std::string_view text,
                                                              Parents parents,
                                                              TextCheck readable);

// True when `name` is the name of a copy that save_text_keeping_unreadable set aside for a target
// named `target_name`.
[[nodiscard]] bool is_set_aside_name(std::string_view target_name, std::string_view name);

// Saves a value as pretty file text (see core/json.h) by the rule above.
[[nodiscard]] base::Result<void> save_json(std::filesystem::path const& target,
                                           nlohmann::ordered_json const& value,
                                           Parents parents,
                                           Durability durability = Durability::Flushed);

// Reads a whole file of at most platform::ReadLimit bytes, never waiting on what stands at `path`;
// the error is the operating system's own text (NotFound when it is missing), or the sentence that
// refuses something other than a regular file or a file past the limit (platform::read_file). That
// sentence, which names the file, also goes to standard error: the callers read records that then
// take their defaults, and would otherwise leave no word of why.
[[nodiscard]] base::Result<std::string> read_text(std::filesystem::path const& path);

} // namespace tillgrove::core
