#pragma once

// The coding agent: where its program lives, its install from the npm registry with the data folder's
// Node.js and npm, and its test run.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/data_dir.h"

namespace tillgrove::services
{

inline constexpr char const* AgentPackage = "@anthropic-ai/claude-code";
inline constexpr char const* AgentQuestion = "Reply with the single word OK";
inline constexpr char const* AgentNoAnswer = "The coding agent didn't answer correctly.";
inline constexpr char const* AgentMissing = "Install the coding agent first.";
inline constexpr char const* AgentNotFoundAfterInstall = "it finished but the agent wasn't found";
inline constexpr std::chrono::seconds AgentTestLimit{90};

struct AgentError
{
    enum class Kind
    {
        Failed,        // detail: the message shown as it is
        TimedOut,      // no detail
        InstallFailed, // detail: why the install failed
    };
    Kind kind = Kind::Failed;
    std::string detail;

    // The sentence shown to the user.
    [[nodiscard]] std::string message() const;
};

// The coding agent's program in the profile folder (".local/bin/claude", "claude.exe" on Windows)
// when something exists at that path (a link is followed), else none.
[[nodiscard]] std::optional<std::filesystem::path> agent_path(std::filesystem::path const& profile,
                                                              bool windows = false);

// Installs the agent's npm package into the profile's .local with the data folder's node and npm
// (PATH with the node folder in front, empty standard input, no time limit; the blocking run goes
// to `blocking`), which links the program where agent_path looks. InstallFailed with the system's
// text when npm can't be started, the first non-empty line of its error output (else AgentNoAnswer)
// when it fails, or AgentNotFoundAfterInstall when no program appeared. Gives the program's path.
// A link at the program's path that leads anywhere but into the package npm installs there (the
// vendor's own installer links one to its copy) is removed first, as npm won't replace it, and put
// back when the install fails; the error then ends by saying so. With ".local/bin" itself a link, the
// program npm links there is not found, and the error says that the link is why.
[[nodiscard]] boost::asio::awaitable<base::Result<std::filesystem::path, AgentError>> install_agent(
    core::DataDir const& data, std::filesystem::path const& profile, boost::asio::any_io_executor const& blocking);

// Runs the agent once with the question, the key (when given) in its environment only, standard
// input empty, in a process group of its own. Past `limit` the whole group is killed: TimedOut.
// A start failure is Failed with the system's text; an answer that does not pass is Failed with
// judge_agent_answer's message.
[[nodiscard]] boost::asio::awaitable<base::Result<void, AgentError>>
run_agent_test(std::filesystem::path const& program,
               std::optional<std::string> const& key,
               std::chrono::milliseconds limit = AgentTestLimit);

// Passes when the code is 0 and the "result" string of the output read as JSON contains "OK" in
// upper case; otherwise gives the first non-empty trimmed line of the error output, else of the
// result text, else AgentNoAnswer.
[[nodiscard]] base::Result<void, std::string>
judge_agent_answer(int exit_code, std::string_view out, std::string_view err);

// The first line of the text that is not empty after trimming Unicode white space, trimmed.
[[nodiscard]] std::optional<std::string> first_nonempty_line(std::string_view text);

} // namespace tillgrove::services
