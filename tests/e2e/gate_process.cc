/*
 * Runs the real gate for a test and gives tests handles on it. GateProcess forks a child that
 * starts its own process group and runs the session script under bash. The session runs Script,
 * which stores each credential with secret-tool, writes its pid and then becomes the gate, which
 * writes stdout and stderr to files in a scratch folder. GateProcess keeps the child's pid so it
 * can reap the child, and uses it as the group id so stop can signal every process under it.
 * ControlledGate writes a free port into state.json before each start and drives the gate with
 * curl.
 */
#include "e2e/gate_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/child_process.h"
#include "support/processes.h"

namespace tillgrove::test
{

namespace
{

// A file not yet written, such as the pid file before Script runs, reads as an empty string.
std::string read_all(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Stores each credential, then becomes the gate with its own output files.
constexpr char const* Script = R"sh(
set -e
for name in $TG_CREDENTIAL_NAMES; do
    eval "value=\$TG_CREDENTIAL_$(echo "$name" | tr '-' '_')"
    printf '%s' "$value" | secret-tool store --label="$name" service com.fennawick.tillgrove.desktop username "$name"
done
if [ -n "$TG_GATE_NOFILE" ]; then ulimit -n "$TG_GATE_NOFILE"; fi
echo $$ >"$TG_GATE_PID"
exec $TG_GATE_WRAPPER "$TG_GATE_BINARY" run gate "$TG_GATE_DATA" >"$TG_GATE_OUT" 2>"$TG_GATE_ERR"
)sh";

} // namespace

GateProcess::GateProcess(std::filesystem::path const& data,
                         std::map<std::string, std::string> const& credentials,
                         std::optional<unsigned> descriptor_limit,
                         std::string const& wrapper,
                         std::map<std::string, std::string> const& env)
{
    // The scratch folder sits beside the data folder and is named after it, so "/t/x/data" gives
    // "/t/x/gate-process-data". Two gates over one data folder share it.
    scratch_ = data.parent_path() / ("gate-process-" + data.filename().string());
    std::filesystem::create_directories(scratch_);
    std::string names;
    std::vector<std::string> env_strings;
    for (auto const& [name, value] : credentials)
    {
        // Names are joined with spaces for Script's for loop. Shell variables cannot hold a dash,
        // so "control-key" becomes TG_CREDENTIAL_control_key, and Script rebuilds that name with
        // tr.
        names += name + " ";
        auto var = name;
        std::replace(var.begin(), var.end(), '-', '_');
        env_strings.push_back("TG_CREDENTIAL_" + var + "=" + value);
    }
    env_strings.push_back("TG_CREDENTIAL_NAMES=" + names);
    env_strings.push_back(std::string("TG_GATE_BINARY=") + TG_BINARY);
    env_strings.push_back("TG_GATE_DATA=" + data.string());
    env_strings.push_back("TG_GATE_OUT=" + (scratch_ / "stdout").string());
    env_strings.push_back("TG_GATE_ERR=" + (scratch_ / "stderr").string());
    env_strings.push_back("TMPDIR=" + scratch_.string());
    env_strings.push_back("TG_GATE_PID=" + (scratch_ / "pid").string());
    env_strings.push_back("TG_GATE_WRAPPER=" + wrapper);
    // With no limit this is left empty, and Script's -n test then skips ulimit.
    env_strings.push_back("TG_GATE_NOFILE=" + (descriptor_limit ? std::to_string(*descriptor_limit) : std::string()));
    for (auto const& [name, value] : env)
    {
        env_strings.push_back(name + "=" + value);
    }
    std::string const session = std::string(TG_SOURCE_DIR) + "/scripts/test-session.sh";

    // Both the child and the parent call setpgid, so the group exists whichever runs first.
    // Without it, a stop sent at once could find no group to signal.
    pid_ = ::fork();
    if (pid_ == 0)
    {
        ::setpgid(0, 0);
        ::unsetenv("TG_IN_TEST_SESSION");
        // putenv keeps the pointer rather than a copy, so env_strings must stay unchanged in the
        // child until execl replaces it.
        for (auto& s : env_strings)
        {
            ::putenv(s.data());
        }
        // The session's own output goes to session.log. stderr opens it for appending so it does
        // not truncate what stdout writes.
        auto const log = (scratch_ / "session.log").string();
        std::freopen(log.c_str(), "w", stdout);
        std::freopen(log.c_str(), "a", stderr);
        ::execl("/bin/bash", "bash", session.c_str(), "sh", "-c", Script, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
}

GateProcess::~GateProcess()
{
    // Removing the scratch folder also discards the gate's stdout, stderr and pid files.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
}

std::optional<int> GateProcess::wait_exit(std::chrono::milliseconds wait)
{
    // The process is polled every 20 ms, and a wait of 0 checks once. After reaping, pid_ becomes
    // -1, so later calls return the cached code and stop does nothing.
    auto const until = std::chrono::steady_clock::now() + wait;
    while (!exit_code_ && pid_ > 0)
    {
        int status = 0;
        auto const r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
        {
            // A process killed by a signal reports 128 plus the signal number, so SIGTERM (15)
            // gives 143.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= until)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
}

bool GateProcess::wait_listening(std::uint16_t port, std::chrono::milliseconds wait)
{
    auto const until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until)
    {
        // Each attempt uses a fresh socket. If the session's process has already ended, the gate
        // cannot start listening, so the wait gives up early.
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
        if (!ec)
        {
            return true;
        }
        if (wait_exit(std::chrono::milliseconds(0)))
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

BoundedStart start_within(GateProcess& gate, std::uint16_t port, std::chrono::milliseconds limit)
{
    BoundedStart out;
    auto const health = "'http://127.0.0.1:" + std::to_string(port) + "/__tillgrove/health'";
    // A gate that swells is stopped long before it can strain the machine.
    constexpr long Cap = 1024 * 1024;
    // The check ends on a 200 from health or on a peak above Cap (1 GiB, counted in KiB). Once
    // over Cap, curl is no longer asked.
    wait_until(
        [&]
        {
            out.peak_kib = std::max(out.peak_kib, peak_resident_kib(gate.gate_pid()));
            out.answered = out.peak_kib <= Cap && curl("-m 2 " + health).status == 200;
            return out.answered || out.peak_kib > Cap;
        },
        limit);
    // A last reading is taken after the loop, so the peak covers the moment the wait ended.
    out.peak_kib = std::max(out.peak_kib, peak_resident_kib(gate.gate_pid()));
    out.err = gate.stderr_text();
    // A gate that answered is left running for the caller to use or stop.
    if (!out.answered)
    {
        gate.stop();
    }
    return out;
}

void GateProcess::stop()
{
    if (pid_ > 0)
    {
        ::kill(-pid_, SIGTERM);
        // The whole group gets SIGTERM and then up to 5 s to end. After that it gets SIGKILL and
        // another 5 s.
        if (!wait_exit(std::chrono::seconds(5)))
        {
            ::kill(-pid_, SIGKILL);
            wait_exit(std::chrono::seconds(5));
        }
    }
}

std::string GateProcess::stderr_text() const
{
    return read_all(scratch_ / "stderr");
}

int GateProcess::gate_pid() const
{
    auto const text = read_all(scratch_ / "pid");
    // The result is -1 until Script has written the pid, and stoi ignores the newline echo leaves.
    return text.empty() ? -1 : std::stoi(text);
}

std::string GateProcess::stdout_text() const
{
    return read_all(scratch_ / "stdout");
}

std::uint16_t free_port()
{
    return free_loopback_port();
}

CurlReply curl(std::string const& args)
{
    // -w adds a newline and the status after the body, so "ok\n200" splits into status 200 and
    // body "ok". With no answer, curl writes 000, which gives status 0.
    auto const text = shell("curl -s -w '\\n%{http_code}' " + args + " 2>&1");
    auto const nl = text.rfind('\n');
    if (nl == std::string::npos)
    {
        return {};
    }
    return CurlReply{std::atoi(text.c_str() + nl + 1), text.substr(0, nl)};
}

ControlledGate::ControlledGate(std::string control_key, std::string wrapper, std::map<std::string, std::string> env)
    : control_key_(std::move(control_key))
    , wrapper_(std::move(wrapper))
    , env_(std::move(env))
{
}

bool ControlledGate::start()
{
    // A gate started before ends first: every gate of this data folder keeps its output in one folder.
    process_.reset();
    // The port is only free at the moment it is picked. Writing it into state.json makes the gate
    // listen on it.
    port_ = free_port();
    sandbox_.write("data/state.json", R"({"gate_port":)" + std::to_string(port_) + "}");
    process_ = std::make_unique<GateProcess>(
        sandbox_.path("data"),
        std::map<std::string, std::string>{{"control-key", control_key_}, {"engine-password", "pw"}},
        std::nullopt,
        wrapper_,
        env_);
    return process_->wait_listening(port_, std::chrono::seconds(30));
}

std::string ControlledGate::url(std::string const& path) const
{
    return "'http://127.0.0.1:" + std::to_string(port_) + path + "'";
}

CurlReply ControlledGate::control(std::string const& method, std::string const& path, std::string const& body) const
{
    // The key and the body are placed inside single quotes in a shell command line.
    std::string args = "-X " + method + " -H 'x-tillgrove-control: " + control_key_ + "' ";
    if (!body.empty())
    {
        args += "-H 'content-type: application/json' --data-raw '" + body + "' ";
    }
    return curl(args + url("/__tillgrove/control/" + path));
}

std::future<CurlReply> ControlledGate::ask_to_pair(std::string const& code, std::string const& name) const
{
    auto const body = nlohmann::json{{"code", code}, {"name", name}}.dump();
    return std::async(std::launch::async,
                      [args = "-X POST -H 'content-type: application/json' --data-raw '" + body + "' " +
                              url("/__tillgrove/pair")] { return curl(args); });
}

std::optional<nlohmann::json> ControlledGate::first_pending() const
{
    // 100 tries at 50 ms apart give about 5 s. A body that does not parse comes back as a
    // discarded value, which fails is_object.
    for (int i = 0; i < 100; ++i)
    {
        auto const status = nlohmann::json::parse(control("GET", "status").body, nullptr, false);
        if (status.is_object() && status.contains("pending") && !status["pending"].empty())
        {
            return status["pending"][0];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

} // namespace tillgrove::test
