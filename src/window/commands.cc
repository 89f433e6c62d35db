/*
 * Holds the window's command table and the dispatcher that routes a named call from the shell to
 * its handler. dispatch answers "system_os" at once. Otherwise it finds the row by exact name and
 * spawns run_command on the executor. run_command awaits the handler and turns its result, error
 * or exception into one CommandAnswer through ReplyOnce. A name found nowhere returns false, and
 * the reply is dropped without being called.
 */
#include "window/commands.h"

#include <exception>
#include <utility>

#include "core/async.h"
#include "core/utf8.h"
#include "platform/system.h"
#include "window/address_command.h"
#include "window/agent_commands.h"
#include "window/awake_commands.h"
#include "window/checks.h"
#include "window/diagnostics.h"
#include "window/help_commands.h"
#include "window/pairing_commands.h"
#include "window/parts_commands.h"
#include "window/projects_commands.h"
#include "window/quit_commands.h"
#include "window/removal_commands.h"
#include "window/requirements.h"
#include "window/sign_in_commands.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

// Hands the call its one answer: the first `answer` wins, and a call dropped unanswered (its task
// destroyed by a runtime that shuts down) answers CommandAbandoned from the destructor.
class ReplyOnce
{
  public:
    explicit ReplyOnce(core::CommandReply reply)
        : reply_(std::move(reply))
    {
    }
    // The moved-from object is left with a null reply, so its destructor's answer does nothing.
    ReplyOnce(ReplyOnce&& other) noexcept
        : reply_(std::exchange(other.reply_, nullptr))
    {
    }
    ReplyOnce& operator=(ReplyOnce&&) = delete;
    ReplyOnce(ReplyOnce const&) = delete;
    ReplyOnce& operator=(ReplyOnce const&) = delete;
    ~ReplyOnce()
    {
        try
        {
            // Does nothing once an answer was given, so only a call left unanswered gets
            // CommandAbandoned.
            answer({false, CommandAbandoned});
        }
        catch (...)
        {
            // A shell that can't take the answer any more has no page left to give it to.
        }
    }

    void answer(core::CommandAnswer a)
    {
        // The reply is cleared before it is called, so a second answer, even a re-entrant one,
        // finds null and does nothing.
        if (auto reply = std::exchange(reply_, nullptr))
        {
            reply(std::move(a));
        }
    }

  private:
    core::CommandReply reply_;
};

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> run_command(App& app, CommandRow const& row, nlohmann::json args, ReplyOnce reply)
{
    try
    {
        auto result = co_await row.run(app, args);
        if (result)
        {
            // Paths and system texts may hold bytes that are not UTF-8: they are replaced, never a throw.
            reply.answer({true, result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
        }
        else
        {
            // Error texts go through lossy_utf8, just as successful results replace bad bytes.
            reply.answer({false, core::lossy_utf8(result.error().message)});
        }
    }
    catch (std::exception const& e)
    {
        reply.answer({false, core::lossy_utf8(e.what())});
    }
    catch (...)
    {
        // A throw that is not a std::exception carries no text, so it answers CommandAbandoned.
        reply.answer({false, CommandAbandoned});
    }
}
TG_FRAME_DELETE_WARNING_ON

net::awaitable<base::Result<nlohmann::json>> address_get_command(App& app)
{
    return address_get(app);
}

net::awaitable<base::Result<nlohmann::json>> start_over_command(App& app)
{
    return start_over(app);
}

net::awaitable<base::Result<nlohmann::json>> uninstall_command(App& app)
{
    return uninstall(app);
}

// dispatch scans these rows in order and runs the first with a matching name, so any later row
// with the same name would never run.
CommandRow const rows[] = {
    command("state_get", &state_get),
    command("sign_in_send_code", &sign_in_send_code, text("email")),
    command("sign_in_verify", &sign_in_verify, text("email"), text("code")),
    command("signed_out", &signed_out),
    command("checks_run", &checks_run),
    command("parts_install", &parts_install),
    command("parts_installed", &parts_installed),
    command("agent_status", &agent_status),
    command("agent_install", &agent_install),
    command("agent_save_key", &agent_save_key, text("key")),
    command("agent_test", &agent_test),
    command("projects_candidates", &projects_candidates),
    command("projects_choose", &projects_choose, text("path")),
    command("address_get", &address_get_command),
    command("start_over", &start_over_command),
    command("uninstall", &uninstall_command),
    command("awake_status", &awake_status),
    command("awake_set", &awake_set, boolean("on")),
    command("checks_all", &checks_all),
    command("checks_fix", &checks_fix, text("id")),
    command("diagnostics_save", &diagnostics_save),
    command("phone_code", &phone_code),
    command("phone_done", &phone_done),
    command("gate_status", &gate_status),
    command("pairing_decide", &pairing_decide, text("id"), boolean("allow")),
    command("phone_remove", &phone_remove, text("id")),
    command("open_settings", &open_settings, text("pane")),
    command("open_help", &open_help, text("page")),
    command("screen_skip", &screen_skip),
    command("screen_check", &screen_check),
    command("tray_shown", &tray_shown),
    command("quit", &quit),
};

} // namespace

std::string missing_key_text(std::string_view command, std::string_view key)
{
    // Example: ("sign_in_verify", "code") gives "command sign_in_verify missing required key
    // code".
    return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason)
{
    // Example: ("awake_set", "on", "expected bool") gives "invalid args `on` for command
    // `awake_set`: expected bool".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::span<CommandRow const> command_table()
{
    // The span views a static array, so it stays valid for the whole program.
    return rows;
}

CommandDispatcher::CommandDispatcher(App& app, net::any_io_executor executor, std::span<CommandRow const> table)
    : app_(app)
    , executor_(std::move(executor))
    , table_(table)
{
}

bool CommandDispatcher::dispatch(std::string const& name, nlohmann::json args, core::CommandReply reply)
{
    if (name == "system_os")
    {
        // Answered at once without spawning. Because this test comes before the table search, a
        // table row named "system_os" would never run.
        reply({true, nlohmann::json(std::string(platform::system_forms().os)).dump()});
        return true;
    }
    for (auto const& row : table_)
    {
        if (row.name == name)
        {
            // args and the reply are moved into the coroutine, which outlives this call. The
            // wrapped reply guarantees one answer even if the task is destroyed.
            core::spawn_reported(
                executor_, run_command(app_, row, std::move(args), ReplyOnce(std::move(reply))), "command");
            return true;
        }
    }
    return false;
}

std::unique_ptr<core::Dispatcher> make_command_dispatcher(App& app, net::any_io_executor executor)
{
    // Uses the built-in table; the CommandDispatcher constructor also accepts any other span of
    // rows.
    return std::make_unique<CommandDispatcher>(app, std::move(executor), command_table());
}

} // namespace tillgrove::window
