// The real `tillgrove uninstall` in a private session of its own (D-Bus, keyring, HOME), after the
// real supervisor has started the real gate and stand-in engine and connector programs.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/state.h"
#include "platform/process.h"
#include "services/labels.h"
#include "services/supervisor_files.h"
#include "support/child_process.h"
#include "support/platform_stand_in.h"
#include "support/processes.h"
#include "support/sandbox.h"

namespace tillgrove::services
{
namespace
{

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The names under which the script stores each credential in the keyring, each with the value "v-"
// followed by its name; uninstall() joins them with spaces into TG_CREDENTIALS, and the script
// both stores and looks them up by that list.
std::array<char const*, 5> const Credentials{
    "platform-token", "agent-api-key", "tunnel-token", "engine-password", "control-key"};

// Inside the private session: the credentials and login items of a set-up computer and a running
// supervisor (when asked for), then the uninstall, then what is left in the keyring and autostart.
constexpr char const* Script = R"sh(
set -u
TG_SESSION_BUS="$DBUS_SESSION_BUS_ADDRESS"
case "$TG_DATA_MODE" in
    home) export TILLGROVE_DATA_DIR="$HOME" ;;
    empty) export TILLGROVE_DATA_DIR="" ;;
    *) export TILLGROVE_DATA_DIR="$TG_DATA" ;;
esac
if [ "$TG_SET_UP" = 1 ] || [ -n "$TG_BUS" ]; then
    for name in $TG_CREDENTIALS; do
        printf 'v-%s' "$name" | secret-tool store --label="$name" service com.fennawick.tillgrove.desktop username "$name"
    done
fi
if [ "$TG_SET_UP" = 1 ]; then
    mkdir -p "$XDG_CONFIG_HOME/autostart"
    printf '[Desktop Entry]\nType=Application\nName=Tillgrove\nExec=tillgrove --background\nIcon=tillgrove\n' \
        > "$XDG_CONFIG_HOME/autostart/tillgrove.desktop"
    printf '[Desktop Entry]\nType=Application\nName=Tillgrove Services\nExec=tillgrove run supervisor\nIcon=tillgrove\n' \
        > "$XDG_CONFIG_HOME/autostart/tillgrove-services.desktop"
    # The icon the entries name, in the user's theme as setting them leaves it.
    mkdir -p "$XDG_DATA_HOME/icons/hicolor/48x48/apps" "$XDG_DATA_HOME/icons/hicolor/scalable/apps"
    cp "$TG_ICONS/tillgrove-48.png" "$XDG_DATA_HOME/icons/hicolor/48x48/apps/tillgrove.png"
    cp "$TG_ICONS/tillgrove.svg" "$XDG_DATA_HOME/icons/hicolor/scalable/apps/tillgrove.svg"
    find "$XDG_DATA_HOME/icons" -type f >"$TG_OUT/icons-before"
    "$TG_BINARY" run supervisor "$TILLGROVE_DATA_DIR" </dev/null >/dev/null 2>&1 &
    echo $! > "$TG_OUT/supervisor.pid"
    for _ in $(seq 1 300); do
        if grep -q '"running": {' "$TILLGROVE_DATA_DIR/supervisor/status.json" 2>/dev/null &&
            [ "$(grep -c ': true' "$TILLGROVE_DATA_DIR/supervisor/status.json")" = 3 ]; then
            break
        fi
        sleep 0.1
    done
    cp "$TILLGROVE_DATA_DIR/supervisor/status.json" "$TG_OUT/status-before" 2>/dev/null || true
    # A supervisor stalled in a pass: it never sees the stop request.
    [ "$TG_STALL" = 1 ] && kill -STOP "$(cat "$TG_OUT/supervisor.pid")"
fi
# Another program's login item and icon, in the folders setting the items makes.
if [ "$TG_FOREIGN" = 1 ]; then
    mkdir -p "$XDG_CONFIG_HOME/autostart" "$XDG_DATA_HOME/icons/hicolor/48x48/apps"
    printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other\n' >"$XDG_CONFIG_HOME/autostart/other.desktop"
    cp "$TG_ICONS/tillgrove-48.png" "$XDG_DATA_HOME/icons/hicolor/48x48/apps/other.png"
fi
# Files of the user's own in the data folder, as a removal must find them when it refuses the folder.
for file in $TG_PLANT; do
    mkdir -p "$(dirname "${TILLGROVE_DATA_DIR:-.}/$file")"
    printf mine >"${TILLGROVE_DATA_DIR:-.}/$file"
done
# The session bus as the uninstall finds it: its daemon stopped, a socket nobody listens on, or a socket
# that accepts every connection and never answers (each one counted).
case "$TG_BUS" in
    stopped)
        daemon=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.DBus |
            sed 's/.* \([0-9]*\),.*/\1/')
        kill -STOP "$daemon"
        ;;
    absent) export DBUS_SESSION_BUS_ADDRESS="unix:path=$TG_OUT/no-bus" ;;
    unset) unset DBUS_SESSION_BUS_ADDRESS DISPLAY ;;
    silent)
        python3 -c '
import socket, sys
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(64)
held = []
while True:
    held.append(server.accept()[0])
    with open(sys.argv[2], "a") as f:
        f.write("accepted\n")
' "$TG_OUT/silent-bus" "$TG_OUT/accepted" &
        silent=$!
        while [ ! -S "$TG_OUT/silent-bus" ]; do sleep 0.05; done
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$TG_OUT/silent-bus"
        ;;
esac
# Its highest memory, as the kernel counted it when it ended (an uninstall may end before /proc is
# first read). With TG_BOUND_MS set, one still running then, or past 1 GiB, is ended and counted as held.
python3 - "$TG_BINARY" <<'EOF'
import os, subprocess, sys, time
out = os.environ["TG_OUT"]
bound = os.environ.get("TG_BOUND_MS")
deadline = time.monotonic() + int(bound) / 1000 if bound else None
with open(f"{out}/stdout", "wb") as stdout, open(f"{out}/stderr", "wb") as stderr:
    uninstall = subprocess.Popen([sys.argv[1], "uninstall"], stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
def resident_peak():
    try:
        with open(f"/proc/{uninstall.pid}/status") as status:
            return next((int(line.split()[1]) for line in status if line.startswith("VmHWM:")), 0)
    except OSError:
        return 0
while True:
    pid, code, usage = os.wait4(uninstall.pid, os.WNOHANG)
    if pid:
        break
    if deadline is not None and (time.monotonic() >= deadline or resident_peak() > 1048576):
        uninstall.kill()
        open(f"{out}/held", "w").close()
        pid, code, usage = os.wait4(uninstall.pid, 0)
        break
    time.sleep(0.05)
with open(f"{out}/code", "w") as f:
    f.write(f"{os.waitstatus_to_exitcode(code)}\n")
with open(f"{out}/peak", "w") as f:
    f.write(f"{usage.ru_maxrss}\n")
EOF
case "$TG_BUS" in
    stopped) kill -CONT "$daemon" ;;
    silent) kill "$silent"; export DBUS_SESSION_BUS_ADDRESS="$TG_SESSION_BUS" ;;
    absent | unset) export DBUS_SESSION_BUS_ADDRESS="$TG_SESSION_BUS" ;;
esac
if [ "$TG_STALL" = 1 ]; then
    # What still runs a moment after the uninstall ended (a process that ended but was not reaped
    # yet counts as ended), then the stalled supervisor's pass goes on if it was left running.
    sleep 2
    for pid in $(cat "$TG_OUT/supervisor.pid" "$TG_PIDS"/*.pid 2>/dev/null); do
        state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)
        [ -n "$state" ] && [ "$state" != Z ] && echo "$pid" >>"$TG_OUT/alive"
    done
    kill -CONT "$(cat "$TG_OUT/supervisor.pid")" 2>/dev/null
    sleep 4
fi
for name in $TG_CREDENTIALS; do
    secret-tool lookup service com.fennawick.tillgrove.desktop username "$name" >>"$TG_OUT/secrets" 2>/dev/null || true
done
# The folders themselves count: the ones the login items made go when nothing is left in them.
(cd "$XDG_CONFIG_HOME" && find autostart | sort) >"$TG_OUT/autostart" 2>/dev/null || true
(cd "$XDG_DATA_HOME" && find icons | sort) >"$TG_OUT/icons" 2>/dev/null || true
[ "$TG_DATA_MODE" = home ] && { ls -A "$HOME" >"$TG_OUT/home-after"; echo "$HOME" >"$TG_OUT/home"; }
for file in $TG_PLANT; do
    [ "$(cat "${TILLGROVE_DATA_DIR:-.}/$file" 2>/dev/null)" = mine ] && echo "$file" >>"$TG_OUT/kept"
done
exit 0
)sh";

// Reads a whole file as bytes. A file that is missing or can't be opened gives "", which
// uninstall() relies on for every output the script may not have written.
std::string read_file(fs::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Splits text at newlines and drops the final terminator, so "a\nb\n" gives {"a", "b"} and ""
// gives an empty vector; this lets kept and outputs compare directly with vectors of expected
// lines.
std::vector<std::string> lines_of(std::string const& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        lines.push_back(line);
    }
    return lines;
}

// What one run of the session script left in out/, read back by uninstall(); each field keeps its
// default when its file was never written.
struct Outcome
{
    std::vector<std::string> lines;
    std::string stderr_text;
    // Stays -1 when out/code is missing or empty, as when the script ended before its
    // memory-watching step wrote it.
    int code = -1;
    std::string secrets_left;
    std::string autostart_left;
    std::string icons_left;
    long peak_kib = 0;             // the highest resident memory /proc showed for the uninstall
    bool held = false;             // still running at the bound, or swelling past 1 GiB, and ended for it
    std::vector<std::string> kept; // the planted files still whole
    std::size_t connections = 0;   // those the silent bus accepted
};

// What the uninstall meets besides its data folder.
struct Around
{
    // An empty string matches no case in the script, so the session bus is left as the session
    // gave it.
    std::string bus;                // "", "stopped", "absent", "unset" or "silent" (see the script)
    // Each is written with the text "mine" before the uninstall and listed in out/kept afterwards
    // only if it still holds exactly that.
    std::vector<std::string> plant; // files of the user's own in the data folder, by relative path
};

// Each test builds a data folder below its sandbox, runs the session script through uninstall(),
// and checks the Outcome plus the processes and files left in the sandbox.
class UninstallE2e : public ::testing::Test
{
  protected:
    // With no name this is the data folder itself; data("state.json") is
    // <sandbox>/data/state.json.
    fs::path data(std::string const& name = {}) const
    {
        return name.empty() ? sandbox_.path("data") : sandbox_.path("data") / name;
    }

    // The data folder of a computer the address set-up finished on: the plan, the state, the gate's
    // files and stand-ins for the engine's Node.js and the connector, each recording its process id.
    void set_up_folder()
    {
        // A free loopback port is saved as the gate's port so that gate_closed_within() can later
        // probe that exact port.
        gate_port_ = test::free_loopback_port();
        core::State state;
        state.computer_id = "c-9";
        state.device_id = "d-9";
        state.gate_port = gate_port_;
        state.engine_port = test::free_loopback_port();
        ASSERT_TRUE(core::save_state(state, data("state.json")));
        auto const labels = service_labels();
        Plan plan;
        for (auto const& [label, service] : {std::pair{labels.engine, "engine"},
                                             std::pair{labels.connector, "connector"},
                                             std::pair{labels.gate, "gate"}})
        {
            // Each plan entry runs the test binary alone, logging to data/logs/<service>.log, for
            // example data/logs/gate.log.
            plan.services[label] =
                ServiceSpec{label, service, {TG_BINARY}, data("logs") / (std::string(service) + ".log")};
        }
        // The plan goes below data/supervisor, where the supervisor the script starts reads it.
        ASSERT_TRUE(write_plan(plan, data("supervisor")));
        for (auto const& [program, name] :
             {std::pair{"runtime/node/bin/node", "engine"}, std::pair{"connector/cloudflared", "connector"}})
        {
            test::write_script(data(program),
                               "echo $$ > " + sandbox_.path(std::string(name) + ".pid").string() + "\nexec sleep 600");
        }
        // Files of the gate and the engine that a full removal takes; the refused-folder test
        // plants the same names and expects them kept.
        sandbox_.write("data/engine/auth.db", "db");
        sandbox_.write("data/phones.json", "[]");
        sandbox_.write("data/gate.json", "{}");
    }

    // Runs the session script once: api becomes TILLGROVE_API; mode is a folder path, "home" or
    // "empty"; set_up adds credentials, login items and a running supervisor; stall stops that
    // supervisor; foreign adds another program's login item; bound lets the script end an
    // uninstall that runs too long or grows too large.
    Outcome uninstall(std::string const& api,
                      std::string const& mode,
                      bool set_up,
                      bool stall = false,
                      bool foreign = false,
                      std::optional<std::chrono::milliseconds> bound = std::nullopt,
                      Around const& around = {})
    {
        // out/ collects every result file; callers remove it between rows so a stale file from an
        // earlier row is never read as this one's.
        fs::create_directories(sandbox_.path("out"));
        // The working directory, which is the data folder in "empty" mode because the script falls
        // back to "." when TILLGROVE_DATA_DIR is empty.
        fs::create_directories(sandbox_.path("cwd"));
        // Joined with a trailing space, e.g. "platform-token agent-api-key ... control-key ", and
        // split again by the script's for loops.
        std::string names;
        for (auto const* name : Credentials)
        {
            names += std::string(name) + " ";
        }
        platform::ProcessSpec spec;
        spec.program = "/bin/bash";
        spec.args = {std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh", "bash", "-c", Script};
        // Anything other than "home" or "empty" becomes "path", and the script then takes TG_DATA
        // itself as the folder; TMPDIR keeps temporary files inside the sandbox.
        spec.env = {
            {"TG_IN_TEST_SESSION", ""},
            {"TG_BINARY", TG_BINARY},
            {"TG_OUT", sandbox_.path("out").string()},
            {"TG_DATA", mode},
            {"TG_DATA_MODE", mode == "home" || mode == "empty" ? mode : "path"},
            {"TG_SET_UP", set_up ? "1" : "0"},
            {"TG_STALL", stall ? "1" : "0"},
            {"TG_FOREIGN", foreign ? "1" : "0"},
            {"TG_PIDS", sandbox_.root().string()},
            {"TG_CREDENTIALS", names},
            {"TG_ICONS", std::string(TG_SOURCE_DIR) + "/resources/icons"},
            {"TILLGROVE_API", api},
            {"TILLGROVE_LABEL_PREFIX", "com.fennawick.tillgrove"},
            {"TMPDIR", sandbox_.root().string()},
        };
        // Without a bound the script's watcher waits on the uninstall for as long as it runs,
        // limited only by the 120 s given to the whole session.
        if (bound)
        {
            spec.env.emplace_back("TG_BOUND_MS", std::to_string(bound->count()));
        }
        std::string plant;
        for (auto const& file : around.plant)
        {
            plant += file + " ";
        }
        // Both are set even when empty, because the script runs under "set -u" and would fail on
        // an unset variable.
        spec.env.emplace_back("TG_BUS", around.bus);
        spec.env.emplace_back("TG_PLANT", plant);
        spec.working_dir = sandbox_.path("cwd");
        auto run = platform::run_captured(spec, 120s);
        // A failed run is only recorded, so the outcome is still read from whatever files the
        // script managed to write.
        EXPECT_TRUE(run) << (run ? "" : run.error().message);
        Outcome outcome;
        outcome.lines = lines_of(read_file(sandbox_.path("out/stdout")));
        outcome.stderr_text = read_file(sandbox_.path("out/stderr"));
        auto const code = read_file(sandbox_.path("out/code"));
        // std::stoi stops at the newline the script writes, so "0\n" becomes 0.
        outcome.code = code.empty() ? -1 : std::stoi(code);
        outcome.secrets_left = read_file(sandbox_.path("out/secrets"));
        outcome.autostart_left = read_file(sandbox_.path("out/autostart"));
        outcome.icons_left = read_file(sandbox_.path("out/icons"));
        auto const peak = read_file(sandbox_.path("out/peak"));
        // The watcher writes ru_maxrss, which Linux counts in KiB.
        outcome.peak_kib = peak.empty() ? 0 : std::stol(peak);
        // The script creates out/held only when its watcher killed the uninstall at the bound or
        // past 1 GiB.
        outcome.held = fs::exists(sandbox_.path("out/held"));
        outcome.kept = lines_of(read_file(sandbox_.path("out/kept")));
        // The silent socket appends one "accepted" line for each connection it accepted, so the
        // line count is the number of connections.
        outcome.connections = lines_of(read_file(sandbox_.path("out/accepted"))).size();
        return outcome;
    }

    test::Sandbox sandbox_;
    // True once nothing accepts connections on the gate's port.
    bool gate_closed_within(std::chrono::milliseconds limit) const
    {
        // Polls until the gate stops listening or the limit passes; the result is true only if
        // that happened in time.
        return test::wait_until(
            [&]
            {
                // bash opens a TCP connection through /dev/tcp and "echo open" runs only if it
                // connected, so empty output means nothing accepted on the port.
                return test::shell("bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(gate_port_) +
                                   "' 2>/dev/null && echo open")
                    .empty();
            },
            limit);
    }

    // Zero until set_up_folder() picks a port; gate_closed_within() is only meaningful after that.
    std::uint16_t gate_port_ = 0;
};

// The four service lines every uninstall prints, in this order, before its address, credential and
// folder lines; each test builds its expected output around them.
std::vector<std::string> const ServiceLines{
    "Removed the connector", "Removed the helper", "Removed the engine", "Removed the login item"};

TEST_F(UninstallE2e, ASetUpComputerIsTakenApartWithNothingLeft)
{
    struct Row
    {
        char const* name;
        int computer_status;
        std::string address_line;
        bool foreign; // another program's login item and icon beside Tillgrove's
        std::string autostart_left;
        std::string icons_left;
    };
    // The rows differ in the platform's answer to the computer's deletion, 204 or 401, which
    // changes only the address line; the device's deletion is answered with 204 in both.
    std::array<Row, 2> const rows{{
        {"the platform takes both deletions", 204, "Removed this computer's address", false, "", ""},
        {"the platform refuses the token for the address, and another program has a login item and an icon",
         401,
         "Couldn't remove this computer's address: You're signed out. Sign in again.",
         true,
         "autostart\nautostart/other.desktop\n",
         "icons\nicons/hicolor\nicons/hicolor/48x48\nicons/hicolor/48x48/apps\nicons/hicolor/48x48/apps/other.png\n"},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Each row starts from a fresh out/ and a fresh data folder, since the previous row's
        // uninstall deleted the folder.
        fs::remove_all(sandbox_.path("out"));
        set_up_folder();
        test::PlatformStandIn platform(
            json{{"rules",
                  {{{"method", "DELETE"}, {"path", "/api/computers/c-9"}, {"status", row.computer_status}},
                   {{"method", "DELETE"}, {"path", "/api/devices/d-9"}, {"status", 204}},
                   {{"path", "/api/computers/c-9/heartbeat"}, {"status", 204}}}}});

        // Runs with set-up on, no stall, and the row's choice of a foreign login item and icon.
        auto const outcome = uninstall(platform.origin() + "/api", data().string(), true, false, row.foreign);

        // status-before is copied after the script waited up to 30 s (300 tries, 0.1 s apart) for
        // three services to show true; without any, the checks on stopping them would prove
        // nothing.
        ASSERT_NE(read_file(sandbox_.path("out/status-before")).find(": true"), std::string::npos)
            << "the services never ran: " << read_file(sandbox_.path("out/status-before"));
        auto expected = ServiceLines;
        expected.insert(expected.end(), {row.address_line, "Signed this computer out", "Deleted Tillgrove's folder"});
        EXPECT_EQ(outcome.lines, expected);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.stderr_text, "");
        std::vector<std::string> deletions;
        for (auto const& request : platform.requests())
        {
            if (request["method"] == "DELETE")
            {
                deletions.push_back(request["path"].get<std::string>());
                // Each deletion carries the stored platform-token value, "v-platform-token", as
                // written by the script's printf 'v-%s'.
                EXPECT_NE(request["head"].get<std::string>().find("authorization: Bearer v-platform-token"),
                          std::string::npos);
            }
        }
        // Both deletions are sent even when the first is refused with 401, the computer's first
        // and then the device's.
        EXPECT_EQ(deletions, (std::vector<std::string>{"/api/computers/c-9", "/api/devices/d-9"}));
        EXPECT_EQ(outcome.secrets_left, "") << "credentials left in the keyring";
        EXPECT_EQ(outcome.autostart_left, row.autostart_left) << "login items or their folder left";
        // The script copied two icon files, the 48x48 PNG and the SVG, before the uninstall.
        EXPECT_EQ(lines_of(read_file(sandbox_.path("out/icons-before"))).size(), 2u);
        EXPECT_EQ(outcome.icons_left, row.icons_left) << "the login items' icon or its folders left";
        EXPECT_FALSE(fs::exists(data()));
        for (auto const* pid_file : {"out/supervisor.pid", "engine.pid", "connector.pid"})
        {
            auto const pids = test::read_pids(sandbox_.path(pid_file));
            ASSERT_EQ(pids.size(), 1u) << pid_file;
            EXPECT_TRUE(test::wait_until([&] { return !test::process_alive(pids[0]); }, 10s)) << pid_file;
        }
        EXPECT_TRUE(gate_closed_within(10s)) << "the gate still listens";
        fs::remove(sandbox_.path("engine.pid"));
        fs::remove(sandbox_.path("connector.pid"));
    }
}

// The script stops the supervisor with SIGSTOP after its services run, so it never handles the
// stop request and the uninstall has to end it and its services.
TEST_F(UninstallE2e, ASupervisorThatMissedItsStopRequestIsEndedWithItsServices)
{
    set_up_folder();
    // Every DELETE is answered with 204, whatever its path.
    test::PlatformStandIn platform(
        json{{"rules",
              {{{"method", "DELETE"}, {"status", 204}}, {{"path", "/api/computers/c-9/heartbeat"}, {"status", 204}}}}});

    auto const outcome = uninstall(platform.origin() + "/api", data().string(), true, true);

    ASSERT_NE(read_file(sandbox_.path("out/status-before")).find(": true"), std::string::npos)
        << "the services never ran: " << read_file(sandbox_.path("out/status-before"));
    auto expected = ServiceLines;
    expected.insert(expected.end(),
                    {"Removed this computer's address", "Signed this computer out", "Deleted Tillgrove's folder"});
    EXPECT_EQ(outcome.lines, expected);
    EXPECT_EQ(outcome.code, 0);
    // The script lists in out/alive each pid that was neither gone nor a zombie two seconds after
    // the uninstall ended; an empty file means all had ended.
    EXPECT_EQ(read_file(sandbox_.path("out/alive")), "") << "the supervisor or a service outlived the uninstall";
    // The script resumes the supervisor and waits 4 s before this point, so a supervisor left
    // running would have had time to make the folder again.
    EXPECT_FALSE(fs::exists(data())) << "the data folder was made again";
    EXPECT_TRUE(gate_closed_within(10s)) << "the gate still listens";
}

// A refused folder keeps every file, the gate's and the engine's that the removal would otherwise take,
// and nothing the removal made is left in it. A folder under another name is Tillgrove's only by what
// only Tillgrove writes: names such as logs, engine or git are anyone's.
TEST_F(UninstallE2e, ANeverSetUpComputerAndRefusedFolders)
{
    // These files sit in the "empty" mode's folder and in the link's target, and are checked once
    // every row has run.
    sandbox_.write("cwd/mine.txt", "mine");
    sandbox_.write("elsewhere/mine.txt", "mine");
    fs::create_directory_symlink(sandbox_.path("elsewhere"), sandbox_.path("link"));
    // The names set_up_folder() writes for the gate and the engine, planted here as the user's own
    // files in a refused folder.
    std::vector<std::string> const gate_and_engine{"gate.json", "phones.json", "engine/auth.db"};
    struct Row
    {
        char const* name;
        std::string mode; // a path, "home" or "empty"
        std::string folder_line;
        std::vector<std::string> plant; // kept whole, each of them
        std::string listing;            // the folder's top after it ("" for none to look at)
    };
    std::string const refused = "Couldn't delete Tillgrove's folder: ";
    std::string const not_tillgroves = " holds neither Tillgrove's state.json nor its supervisor files";
    // An empty listing means there is no folder to look into afterwards: it never existed, or is
    // the home folder, or is a link.
    std::vector<Row> const rows{
        {"no data folder at all", sandbox_.path("never").string(), "Deleted Tillgrove's folder", {}, ""},
        {"the data folder is the home folder", "home", "", gate_and_engine, ""},
        {"an empty data folder setting is the current folder",
         "empty",
         refused + "the data folder is the current folder, not a folder of Tillgrove's own",
         gate_and_engine,
         "engine\ngate.json\nmine.txt\nphones.json\n"},
        {"a link",
         sandbox_.path("link").string(),
         refused + sandbox_.path("link").string() + " is a link, not a folder",
         {},
         ""},
        {"a folder holding only logs",
         sandbox_.path("logs-only").string(),
         refused + sandbox_.path("logs-only").string() + not_tillgroves,
         {"logs/gate.log"},
         "logs\n"},
        {"a folder holding only engine and git",
         sandbox_.path("parts-only").string(),
         refused + sandbox_.path("parts-only").string() + not_tillgroves,
         {"engine/auth.db", "engine/node_modules/x/index.js", "git/cmd/git"},
         "engine\ngit\n"},
    };
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.name);
        fs::remove_all(sandbox_.path("out"));
        // No platform token: nothing is asked of the platform, whatever its address.
        auto const outcome =
            uninstall("http://127.0.0.1:9/api", row.mode, false, false, false, std::nullopt, Around{"", row.plant});
        auto expected = ServiceLines;
        if (row.mode == "home")
        {
            // The script wrote the home path with a trailing newline, which substr drops before it
            // goes into the expected sentence.
            auto const home = read_file(sandbox_.path("out/home"));
            expected.push_back(refused + home.substr(0, home.size() - 1) + " is your home folder");
            auto const left = lines_of(read_file(sandbox_.path("out/home-after")));
            EXPECT_FALSE(left.empty()) << "the home folder was emptied";
            // A "supervisor" entry in the home folder would be one the removal made and then left
            // behind.
            EXPECT_EQ(std::count(left.begin(), left.end(), "supervisor"), 0) << "the removal left its folder";
        }
        else
        {
            expected.push_back(row.folder_line);
        }
        EXPECT_EQ(outcome.lines, expected);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.kept, row.plant) << "files of a refused folder were deleted";
        if (!row.listing.empty())
        {
            // In "empty" mode the folder is cwd; for the other listed rows the mode is the
            // folder's path.
            auto const folder = row.mode == "empty" ? sandbox_.path("cwd") : fs::path(row.mode);
            // Nothing the removal made is left in it.
            EXPECT_EQ(test::shell("ls -A '" + folder.string() + "'"), row.listing);
        }
    }
    EXPECT_EQ(read_file(sandbox_.path("cwd/mine.txt")), "mine");
    EXPECT_EQ(read_file(sandbox_.path("elsewhere/mine.txt")), "mine");
    // The link's target holds only the file put there, so nothing was written through the link.
    EXPECT_EQ(test::shell("ls -A '" + sandbox_.path("elsewhere").string() + "'"), "mine.txt\n");
    // The row with no data folder must not leave one made.
    EXPECT_FALSE(fs::exists(sandbox_.path("never")));
}

// A session bus that doesn't answer (its daemon stopped, or a socket that accepts and never answers) or
// isn't there: the uninstall says it couldn't reach the window application, asks the credential store,
// which goes over that bus, nothing more once it couldn't be read, says so, and takes everything else.
// A silent bus is connected to once.
TEST_F(UninstallE2e, ASessionBusThatDoesNotAnswerIsWaitedOnOnceAndTheRestGoes)
{
    struct Row
    {
        char const* bus;
        std::string window_line;
        // Only the silent bus accepts, so only that row expects one connection; the stopped
        // daemon's socket and the missing socket count none.
        std::size_t connections;
    };
    std::string const unreached = "Couldn't reach the window application: ";
    std::array<Row, 3> const rows{{
        {"stopped", unreached + "the session bus doesn't answer", 0},
        {"silent", unreached + "the session bus doesn't answer", 1},
        {"absent", unreached + "Could not connect: No such file or directory", 0},
    }};
    for (auto const& row : rows)
    {
        SCOPED_TRACE(row.bus);
        fs::remove_all(sandbox_.path("out"));
        // Each row gets a fresh data folder with an empty state, so there are no ids to remove and
        // no address or sign-out lines are printed.
        fs::remove_all(data());
        ASSERT_TRUE(core::save_state(core::State{}, data("state.json")));
        sandbox_.write("data/gate.json", "{}");

        // A 60 s bound lets the watcher end an uninstall that waits on the bus for too long, which
        // would show as held.
        auto const outcome =
            uninstall("http://127.0.0.1:9/api", data().string(), false, false, false, 60s, Around{row.bus, {}});

        EXPECT_FALSE(outcome.held) << "still running after 60 s";
        std::vector<std::string> expected{row.window_line};
        expected.insert(expected.end(), ServiceLines.begin(), ServiceLines.end());
        // The credential step is the only one after the services that reports a failure; the
        // folder is still deleted.
        expected.insert(expected.end(),
                        {"Couldn't delete Tillgrove's credentials: This computer's password store is not available.",
                         "Deleted Tillgrove's folder"});
        EXPECT_EQ(outcome.lines, expected);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.stderr_text, "");
        EXPECT_FALSE(fs::exists(data()));
        EXPECT_EQ(outcome.connections, row.connections);
        // Not reached, so not deleted: the store still holds every one once its bus answers again.
        std::string all;
        // The script stores the credentials before it breaks the bus and looks them up after
        // restoring it, so every value should still be there; the lookups are compared as one
        // string with no separator between them.
        for (auto const* name : Credentials)
        {
            all += std::string("v-") + name;
        }
        EXPECT_EQ(outcome.secrets_left, all);
    }
}

// Run with no session bus at all (over SSH): the credential store can't be reached, so the platform
// token can't be read, and each step that needed it says it wasn't made, with the store's sentence,
// instead of passing over in silence a computer left registered at the platform.
TEST_F(UninstallE2e, WithNoSessionBusThePlatformStepsSayTheyWerentMade)
{
    // Ids in the state give the uninstall a computer and a device it would ask the platform to
    // remove, had it a token.
    core::State ids;
    ids.computer_id = "c-9";
    ids.device_id = "d-9";
    ASSERT_TRUE(core::save_state(ids, data("state.json")));
    // Any DELETE would be answered with 204, so any request that arrives shows up in requests().
    test::PlatformStandIn platform(json{{"rules", {{{"method", "DELETE"}, {"status", 204}}}}});

    auto const outcome =
        uninstall(platform.origin() + "/api", data().string(), false, false, false, 60s, Around{"unset", {}});

    EXPECT_FALSE(outcome.held) << "still running after 60 s";
    ASSERT_FALSE(outcome.lines.empty());
    // The text after this prefix depends on the environment without a bus, so only the prefix is
    // checked and the line itself is copied into the expected output.
    EXPECT_TRUE(outcome.lines.front().starts_with("Couldn't reach the window application: ")) << outcome.lines.front();
    std::vector<std::string> expected{outcome.lines.front()};
    expected.insert(expected.end(), ServiceLines.begin(), ServiceLines.end());
    std::string const store = "This computer's password store is not available.";
    expected.insert(expected.end(),
                    {"Couldn't remove this computer's address: " + store,
                     "Couldn't delete Tillgrove's credentials: " + store,
                     "Couldn't sign this computer out: " + store,
                     "Deleted Tillgrove's folder"});
    EXPECT_EQ(outcome.lines, expected);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_TRUE(platform.requests().empty()) << "the platform was asked without a token";
}

// What stands at a record the uninstall reads (the state, the plan, the supervisor's status) never
// holds it nor swells it: each is named on standard error, read as no file, and the folder goes.
TEST_F(UninstallE2e, ARecordThatIsNoFileIsNamedAndTheFolderStillGoes)
{
    struct Row
    {
        char const* file;
        test::Planted planted;
    };
    // Three kinds of non-file at the state, two at the plan and a pipe at the status; each row
    // plants one of them in a fresh supervisor folder.
    std::array<Row, 6> const rows{{
        {"state.json", test::Planted::Pipe},
        {"state.json", test::Planted::EndlessDevice},
        {"state.json", test::Planted::PastTheBound},
        {"supervisor/services.json", test::Planted::Pipe},
        {"supervisor/services.json", test::Planted::EndlessDevice},
        {"supervisor/status.json", test::Planted::Pipe},
    }};
    for (auto const& row : rows)
    {
        // The trace names the file and the refusal sentence that goes with its planted kind.
        SCOPED_TRACE(std::string(row.file) + test::refusal_of(row.planted));
        fs::remove_all(sandbox_.path("out"));
        fs::create_directories(data("supervisor"));
        test::plant(row.planted, data(row.file));

        // A 10 s bound ends an uninstall that blocks on the planted record or grows past 1 GiB,
        // and marks it held.
        auto const outcome = uninstall("http://127.0.0.1:9/api", data().string(), false, false, false, 10s);

        EXPECT_FALSE(outcome.held) << "ended after 10 s or 1 GiB; " << outcome.peak_kib << " KiB at the peak";
        // The peak must stay under 200 MiB (200 × 1024 KiB); being above zero shows the peak was
        // measured at all.
        EXPECT_LT(outcome.peak_kib, 200 * 1024) << "KiB at the peak";
        EXPECT_GT(outcome.peak_kib, 0);
        auto expected = ServiceLines;
        expected.push_back("Deleted Tillgrove's folder");
        EXPECT_EQ(outcome.lines, expected);
        EXPECT_EQ(outcome.code, 0);
        auto const sentence = data(row.file).string() + test::refusal_of(row.planted);
        auto const said = lines_of(outcome.stderr_text);
        EXPECT_FALSE(said.empty());
        // Every line on standard error must be that one sentence; the same refusal may be told
        // more than once.
        for (auto const& line : said)
        {
            EXPECT_EQ(line, sentence);
        }
        EXPECT_FALSE(fs::exists(data()));
    }
}

// A hard link planted at the stop request is refused to the removal that would empty it; the file it
// shares stays whole while the data folder goes.
TEST_F(UninstallE2e, AHardLinkAtTheStopRequestLeavesTheFileOutsideAlone)
{
    sandbox_.write("outside/request", "outside");
    fs::create_directories(data("supervisor/requests"));
    // The stop request shares its file with one outside the data folder, so writing or emptying
    // the request would change the outside file.
    fs::create_hard_link(sandbox_.path("outside/request"), data("supervisor/requests/stop"));

    auto const outcome = uninstall("http://127.0.0.1:9/api", data().string(), false);

    std::vector<std::string> expected;
    // Each of the three service removals reports the refusal of the hard link as its reason; the
    // login item's removal and the folder's deletion still go through.
    for (auto const* name : {"connector", "helper", "engine"})
    {
        expected.push_back("Couldn't remove the " + std::string(name) + ": " +
                           data("supervisor/requests/stop").string() + " is a hard link, not a file of its own");
    }
    expected.insert(expected.end(), {"Removed the login item", "Deleted Tillgrove's folder"});
    EXPECT_EQ(outcome.lines, expected);
    // The outside file keeps its text, so nothing was written through the link even as the data
    // folder was deleted.
    EXPECT_EQ(sandbox_.read("outside/request"), "outside");
    EXPECT_FALSE(fs::exists(data()));
}

} // namespace
} // namespace tillgrove::services
