/*
 * Builds the eleven health rows of checks_all and runs the fix of one row for checks_fix.
 * checks_all takes one copy of the state, then gathers the gate's status, platform reachability,
 * the requirement rows, installed versions, the service states and the stored platform token. It
 * turns each into a Check through new_check and serializes the list with check_record. Blocking
 * work, such as the version probe and the token read, goes to app.blocking through
 * core::run_blocking. A fix either acts and answers open_step null, or answers the id of the setup
 * step where the user can act.
 */
#include "window/checks.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <vector>

#include "core/async.h"
#include "core/maker_api.h"
#include "platform/folders.h"
#include "services/agent.h"
#include "services/installer.h"
#include "services/labels.h"
#include "services/parts.h"
#include "services/service_manager.h"
#include "window/gate_client.h"
#include "window/help_commands.h"
#include "window/parts_commands.h"
#include "window/requirements.h"
#include "window/state_access.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

constexpr char const* PlatformToken = "platform-token";

// Example: {"a", "b"} gives "a, b", and an empty list gives "".
std::string join(std::vector<std::string> const& names)
{
    std::string out;
    for (auto const& name : names)
    {
        // The comma is added only once out has text. An empty first name therefore leaves out
        // empty, and the next name gets no comma before it.
        out += (out.empty() ? "" : ", ") + name;
    }
    return out;
}

// Without a profile folder the agent is looked for relative to the working folder.
std::filesystem::path profile()
{
    auto folder = platform::profile_folder();
    return folder ? *folder : std::filesystem::path();
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing, and
// nullopt also answers false.
bool is_folder(std::optional<std::filesystem::path> const& path)
{
    std::error_code ec;
    return path && std::filesystem::is_directory(*path, ec);
}

// new_check drops the "Restart" caption when the service is running.
Check service_check(App& app, std::string id, std::string label, std::string const& service)
{
    bool const running = app.services->is_running(service);
    return new_check(std::move(id), std::move(label), running, running ? "Running" : "Stopped", "Restart");
}

nlohmann::ordered_json open_step(std::optional<std::string> step)
{
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["open_step"] = step ? nlohmann::ordered_json(*step) : nlohmann::ordered_json(nullptr);
    return out;
}

// On success, the answer opens no step. A refusal from the supervisor becomes its message text.
base::Result<nlohmann::ordered_json> restart(App& app, std::string const& label)
{
    if (auto r = app.services->restart(label); !r)
    {
        return base::fail(r.error().message);
    }
    return open_step(std::nullopt);
}

} // namespace

Check new_check(std::string id, std::string label, bool ok, std::string detail, std::optional<std::string> fix)
{
    // The fix caption is dropped whenever ok is true, and optional is always false for rows built
    // here.
    return Check{std::move(id), std::move(label), ok, std::move(detail), ok ? std::nullopt : std::move(fix), false};
}

nlohmann::ordered_json check_record(Check const& c)
{
    // ordered_json keeps insertion order, which gives the key order the header promises.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = c.id;
    out["label"] = c.label;
    out["ok"] = c.ok;
    out["detail"] = c.detail;
    out["fix"] = c.fix ? nlohmann::ordered_json(*c.fix) : nlohmann::ordered_json(nullptr);
    out["optional"] = c.optional;
    return out;
}

// Every co_await below gets named values: GCC 12 destroys a temporary passed into a co_await twice.
TG_FRAME_DELETE_WARNING_OFF
namespace
{

net::awaitable<services::InstalledVersions> probe_versions(App& app)
{
    // Only exceptions derived from std::exception are caught here; any other throw propagates.
    try
    {
        auto probe = [&data = app.data]
        {
            return services::installed_versions(data);
        };
        auto versions = co_await core::run_blocking(app.blocking.get_executor(), std::move(probe));
        co_return versions;
    }
    catch (std::exception const&)
    {
        // A probe that ended abnormally reads as nothing installed: every part is then outdated.
    }
    co_return services::InstalledVersions{};
}

// The rows of what is installed on this computer: mac, parts, agent and projects.
void add_computer_checks(App& app,
                         core::State const& state,
                         std::vector<Requirement> const& rows,
                         services::InstalledVersions const& versions,
                         std::vector<Check>& checks)
{
    auto const agent = services::agent_path(profile(), app.data.windows);
    // Only the first unmet requirement's detail is shown, even when several fail. The row is given
    // no fix, so it never gets a button.
    auto const unmet = std::find_if(rows.begin(), rows.end(), [](Requirement const& r) { return !r.ok; });
    checks.push_back(new_check(
        "mac", "This computer", unmet == rows.end(), unmet == rows.end() ? "Can run Tillgrove" : unmet->detail, {}));

    // Reads the manifest through App, so tests that replace parts_manifest change this row.
    auto const outdated = services::outdated_parts(versions, app.parts_manifest());
    checks.push_back(new_check("parts",
                               "Tillgrove's parts",
                               outdated.empty(),
                               outdated.empty() ? "The tested versions" : "Not the tested version: " + join(outdated),
                               "Reinstall"));

    checks.push_back(
        new_check("agent", "Coding agent", agent.has_value(), agent ? "Installed" : "Not installed", "Install"));

    // The chosen folder must still exist and be a directory; an unset projects_dir also fails.
    bool const projects_ok = is_folder(state.projects_dir);
    checks.push_back(new_check("projects",
                               "Projects folder",
                               projects_ok,
                               projects_ok ? state.projects_dir->string() : "No folder chosen, or it was moved",
                               "Choose a folder"));
}

net::awaitable<Check> address_check(App& app, core::State const& state, std::optional<std::string> const& token)
{
    // A missing token or computer id fails the row without any network call.
    if (!token || !state.computer_id)
    {
        co_return new_check("address", "Your address", false, "No address yet", "Get my address");
    }
    auto const& token_text = *token;
    auto const computer = *state.computer_id;
    auto probe = co_await app.platform->probe(token_text, computer);
    if (!probe)
    {
        // A failed probe shows the error's sentence() as the detail and still offers the connector
        // restart.
        co_return new_check("address", "Your address", false, probe.error().sentence(), "Restart connector");
    }
    co_return new_check("address",
                        "Your address",
                        probe->reachable,
                        probe->reachable ? "Answers from outside your network"
                                         : "Doesn't answer from outside your network",
                        "Restart connector");
}

// The rows the gate's status answers: phones, awake and account.
void add_gate_checks(std::optional<GateStatus> const& gate,
                     std::optional<std::string> const& token,
                     std::vector<Check>& checks)
{
    std::vector<std::string> phones;
    if (gate)
    {
        for (auto const& phone : gate->phones)
        {
            phones.push_back(phone.name);
        }
    }
    checks.push_back(new_check("phones",
                               "Phones",
                               !phones.empty(),
                               phones.empty() ? "No phone connected yet" : join(phones),
                               "Connect a phone"));

    // An unknown gate reads as awake, which matches the default in awake_status.
    bool const awake = !gate || gate->keep_awake;
    checks.push_back(new_check("awake", "Keep awake on power", awake, awake ? "On" : "Off", "Turn on"));

    // Needs a stored token, and a gate that does not report signed_out. With no gate status at
    // all, the token alone decides.
    bool const signed_in = token.has_value() && !(gate && gate->signed_out);
    checks.push_back(
        new_check("account", "Tillgrove account", signed_in, signed_in ? "Signed in" : "Signed out", "Sign in again"));
}

} // namespace

net::awaitable<base::Result<nlohmann::ordered_json>> checks_all(App& app)
{
    // A failure of copy_state is returned as it stands.
    auto copy = co_await copy_state(app);
    if (!copy)
    {
        co_return tl::unexpected(copy.error());
    }
    // One copy feeds every row, so all rows judge the same state even if it changes meanwhile.
    auto const state = std::move(*copy);

    auto const gate = co_await gate_status_now(app, state);
    // The reachability result feeds requirements, so the "mac" row reflects the internet check.
    auto const internet = co_await reach_platform(core::api_base());
    auto const rows = requirements(app.data.root, internet);
    auto const versions = co_await probe_versions(app);

    std::vector<Check> checks;
    add_computer_checks(app, state, rows, versions, checks);

    auto const labels = services::service_labels();
    checks.push_back(service_check(app, "engine", "Engine", labels.engine));
    checks.push_back(service_check(app, "gate", "Helper", labels.gate));
    checks.push_back(service_check(app, "connector", "Connector", labels.connector));

    auto read_token = [secrets = app.secrets]
    {
        return secrets->get(PlatformToken);
    };
    // The token read runs on the blocking pool, and its result serves both the address and account
    // rows.
    auto const token = co_await core::run_blocking(app.blocking.get_executor(), std::move(read_token));
    // Awaited before the gate rows are added, so "address" lands between "connector" and "phones".
    auto address = co_await address_check(app, state, token);
    checks.push_back(std::move(address));
    add_gate_checks(gate, token, checks);

    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (auto const& check : checks)
    {
        answer.push_back(check_record(check));
    }
    co_return answer;
}

namespace
{

// Reinstalls the parts, then restarts the services of a computer that has an address so they run the new ones.
net::awaitable<base::Result<nlohmann::ordered_json>> fix_parts(App& app, services::ServiceLabels const& labels)
{
    // A failed install returns before any restart.
    if (auto installed = co_await install_parts_reporting(app); !installed)
    {
        co_return tl::unexpected(installed.error());
    }
    auto copy = co_await copy_state(app);
    if (!copy)
    {
        co_return tl::unexpected(copy.error());
    }
    // Restarts happen only on a computer with an id, in the order engine, gate, connector. The
    // first failure stops the rest.
    if (copy->computer_id)
    {
        for (auto const* label : {&labels.engine, &labels.gate, &labels.connector})
        {
            if (auto r = restart(app, *label); !r)
            {
                co_return r;
            }
        }
    }
    co_return open_step(std::nullopt);
}

net::awaitable<base::Result<nlohmann::ordered_json>> fix_agent(App& app)
{
    auto const home = profile();
    auto installed = co_await services::install_agent(app.data, home, app.blocking.get_executor());
    if (!installed)
    {
        co_return base::fail(installed.error().message());
    }
    co_return open_step(std::nullopt);
}

net::awaitable<base::Result<nlohmann::ordered_json>> fix_awake(App& app)
{
    auto gate = co_await gate_client_from_app(app);
    if (!gate)
    {
        co_return tl::unexpected(gate.error());
    }
    // Switches keep-awake on only; this fix never turns it off.
    if (auto set = co_await gate->set_keep_awake(true); !set)
    {
        co_return tl::unexpected(set.error());
    }
    co_return open_step(std::nullopt);
}

// Without an address the user gets one on its step; with one, the connector starts again.
net::awaitable<base::Result<nlohmann::ordered_json>> fix_address(App& app, services::ServiceLabels const& labels)
{
    auto copy = co_await copy_state(app);
    if (!copy)
    {
        co_return tl::unexpected(copy.error());
    }
    // Without a computer id, nothing is restarted and the user is sent to the "address" step.
    if (!copy->computer_id)
    {
        co_return open_step("address");
    }
    co_return restart(app, labels.connector);
}

} // namespace

// The id is compared against each known row in turn. Ids with no branch, such as "mac", fall
// through to NothingToFix.
net::awaitable<base::Result<nlohmann::ordered_json>> checks_fix(App& app, std::string id)
{
    auto const labels = services::service_labels();
    if (id == "parts")
    {
        auto fixed = co_await fix_parts(app, labels);
        co_return fixed;
    }
    if (id == "agent")
    {
        auto fixed = co_await fix_agent(app);
        co_return fixed;
    }
    if (id == "awake")
    {
        auto fixed = co_await fix_awake(app);
        co_return fixed;
    }
    if (id == "engine")
    {
        co_return restart(app, labels.engine);
    }
    if (id == "gate")
    {
        co_return restart(app, labels.gate);
    }
    if (id == "connector")
    {
        co_return restart(app, labels.connector);
    }
    if (id == "address")
    {
        auto fixed = co_await fix_address(app, labels);
        co_return fixed;
    }
    if (id == "screen")
    {
        // A failure to open the pane is returned as the command's error.
        if (auto opened = open_settings_pane(app, ScreenSharingPane); !opened)
        {
            co_return tl::unexpected(opened.error());
        }
        co_return open_step(std::nullopt);
    }
    if (id == "phones")
    {
        co_return open_step("phone");
    }
    if (id == "account")
    {
        co_return open_step("sign-in");
    }
    if (id == "projects")
    {
        co_return open_step("projects");
    }
    co_return base::fail(NothingToFix);
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
