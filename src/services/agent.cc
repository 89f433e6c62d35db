#include "services/agent.h"

#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "core/json.h"
#include "core/json_file.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/system.h"
#include "services/installer.h"
#include "services/parts.h"

namespace tillgrove::services
{

namespace net = boost::asio;
namespace fs = std::filesystem;

namespace
{

tl::unexpected<AgentError> agent_error(AgentError::Kind kind, std::string detail)
{
    return tl::unexpected(AgentError{kind, std::move(detail)});
}

std::string upper_ascii(std::string text)
{
    for (auto& c : text)
    {
        if (c >= 'a' && c <= 'z')
        {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// A link npm would stop at, taken away for the install: where it was and what it led to.
struct SetAsideLink
{
    fs::path link;
    fs::path target;
};

// npm replaces a command it linked itself and stops with EEXIST at any other. A link into another
// copy of the agent is only a way to start it: the install that follows links this one in its place.
std::optional<SetAsideLink> remove_foreign_agent_link(fs::path const& prefix, bool windows)
{
    auto const link = prefix / "bin" / platform::forms_for(windows).program_file("claude");
    std::error_code ec;
    auto const target = fs::read_symlink(link, ec);
    if (ec)
    {
        // No link there: nothing that npm would stop at, or a file that is not ours to remove.
        return std::nullopt;
    }
    auto const resolved = (link.parent_path() / target).lexically_normal();
    auto const package = (prefix / "lib" / "node_modules" / AgentPackage).lexically_normal();
    auto const inside = resolved.lexically_relative(package);
    if (!inside.empty() && *inside.begin() != "..")
    {
        return std::nullopt;
    }
    // A link that can't be removed leaves npm to report why it stops.
    if (!fs::remove(link, ec) || ec)
    {
        return std::nullopt;
    }
    return SetAsideLink{link, target};
}

// An install that left no working agent gives the link it took away back its place, in place of
// the link npm left there; a file there is not a link of npm's and stays.
void restore_agent_link(SetAsideLink const& aside)
{
    std::error_code ec;
    auto const there = fs::symlink_status(aside.link, ec);
    if (fs::exists(there) && !fs::is_symlink(there))
    {
        return;
    }
    fs::remove(aside.link, ec);
    fs::create_symlink(aside.target, aside.link, ec);
}

// Why no agent is found after npm finished: npm links it from "bin" by a path relative to that
// folder, which leads nowhere when "bin" is itself a link to a folder elsewhere.
std::string not_found_reason(fs::path const& prefix, bool windows)
{
    auto const bin = prefix / "bin";
    std::error_code ec;
    auto const target = fs::read_symlink(bin, ec);
    if (ec || !fs::is_symlink(bin / platform::forms_for(windows).program_file("claude"), ec))
    {
        return AgentNotFoundAfterInstall;
    }
    return std::string(AgentNotFoundAfterInstall) + ": " + bin.string() + " is a link to " + target.string() +
           ", so the link npm made in it doesn't lead to the agent";
}

} // namespace

std::string AgentError::message() const
{
    switch (kind)
    {
    case Kind::Failed:
        return detail;
    case Kind::TimedOut:
        return "The coding agent didn't answer within 90 seconds.";
    case Kind::InstallFailed:
        break;
    }
    return "Couldn't install the coding agent: " + detail;
}

std::optional<fs::path> agent_path(fs::path const& profile, bool windows)
{
    auto const path = profile / ".local" / "bin" / platform::forms_for(windows).program_file("claude");
    std::error_code ec;
    auto const status = fs::status(path, ec);
    if (ec || !fs::exists(status))
    {
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> first_nonempty_line(std::string_view text)
{
    std::size_t start = 0;
    while (start <= text.size())
    {
        auto end = text.find('\n', start);
        auto line = core::trim_white_space(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!line.empty())
        {
            return std::string(line);
        }
        if (end == std::string_view::npos)
        {
            break;
        }
        start = end + 1;
    }
    return std::nullopt;
}

base::Result<void, std::string> judge_agent_answer(int exit_code, std::string_view out, std::string_view err)
{
    std::string result;
    auto value = core::parse_json(core::trim_white_space(core::lossy_utf8(out)));
    if (value && value->is_object())
    {
        auto it = value->find("result");
        if (it != value->end() && it->is_string())
        {
            result = it->get<std::string>();
        }
    }
    if (exit_code == 0 && upper_ascii(result).find("OK") != std::string::npos)
    {
        return {};
    }
    auto const err_text = core::lossy_utf8(err);
    auto const source = core::trim_white_space(err_text).empty() ? result : err_text;
    auto line = first_nonempty_line(source);
    return tl::unexpected(line ? *line : std::string(AgentNoAnswer));
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<base::Result<fs::path, AgentError>>
install_agent(core::DataDir const& data, fs::path const& profile, net::any_io_executor const& blocking)
{
    auto const prefix = profile / ".local";
    auto const spec = npm_command(data,
                                  {"install",
                                   "--global",
                                   "--prefix",
                                   prefix.string(),
                                   "--no-audit",
                                   "--no-fund",
                                   "--loglevel=error",
                                   AgentPackage});
    std::optional<SetAsideLink> aside;
    auto npm = [spec, prefix, windows = data.windows, &aside]
    {
        aside = remove_foreign_agent_link(prefix, windows);
        return platform::run_captured(spec);
    };
    auto run = co_await core::run_blocking(blocking, std::move(npm));
    std::optional<std::string> failure;
    if (!run)
    {
        failure = run.error().message;
    }
    else if (run->status.exit_code() != 0)
    {
        auto line = first_nonempty_line(core::lossy_utf8(run->err));
        failure = line ? *line : std::string(AgentNoAnswer);
    }
    else if (auto path = agent_path(profile, data.windows))
    {
        co_return *path;
    }
    else
    {
        failure = not_found_reason(prefix, data.windows);
    }
    // The agent that could be started before the install still can.
    if (aside)
    {
        restore_agent_link(*aside);
        if (agent_path(profile, data.windows))
        {
            *failure += failure->ends_with('.') ? " " : ". ";
            *failure += "The agent that was there before is kept";
        }
    }
    co_return agent_error(AgentError::Kind::InstallFailed, *failure);
}

net::awaitable<base::Result<void, AgentError>>
run_agent_test(fs::path const& program, std::optional<std::string> const& key, std::chrono::milliseconds limit)
{
    // The answers go to files of a private folder: a pipe nobody reads while waiting could fill up
    // and stall the agent.
    auto const folder = fs::temp_directory_path() / ("tillgrove-agent-" + std::to_string(platform::random_u64()));
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec)
    {
        co_return agent_error(AgentError::Kind::Failed, ec.message());
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    struct RemoveFolder
    {
        fs::path folder;
        ~RemoveFolder()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } const cleanup{folder};

    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"-p", AgentQuestion, "--output-format", "json"};
    if (key)
    {
        spec.env = {{"ANTHROPIC_API_KEY", *key}};
    }
    spec.in = platform::Stdio::null();
    spec.out = platform::Stdio::append(folder / "out");
    spec.err = platform::Stdio::append(folder / "err");
    spec.own_group = true;
    auto const api = platform::make_process_api();
    auto child = api->start(spec);
    if (!child)
    {
        co_return agent_error(AgentError::Kind::Failed, child.error().message);
    }
    auto const deadline = std::chrono::steady_clock::now() + limit;
    net::steady_timer timer(co_await net::this_coro::executor);
    std::optional<platform::ExitStatus> status;
    for (;;)
    {
        auto state = (*child)->try_wait();
        if (!state)
        {
            (*child)->kill();
            co_return agent_error(AgentError::Kind::Failed, state.error().message);
        }
        if (*state)
        {
            status = **state;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            // The agent and whatever it started in its group end here.
            (*child)->kill();
            (void)(*child)->wait();
            co_return agent_error(AgentError::Kind::TimedOut, {});
        }
        timer.expires_after(std::chrono::milliseconds(50));
        (void)co_await timer.async_wait(core::use_nothrow);
    }
    auto const out = core::read_text(folder / "out");
    auto const err = core::read_text(folder / "err");
    auto judged = judge_agent_answer(status->exit_code(), out ? *out : std::string(), err ? *err : std::string());
    if (!judged)
    {
        co_return agent_error(AgentError::Kind::Failed, judged.error());
    }
    co_return base::Result<void, AgentError>{};
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::services
