/*
 * Runs the cached engine install as a child process on loopback and waits for it to answer HTTP.
 * start() checks the install, makes the data folders and builds the command line and environment.
 * It sends output to engine.log, then polls /api/auth/status with loopback_get_status until an
 * answer, an exit or the deadline. log_tail() feeds its failure messages. lay_engine_install links
 * the same install into a data folder instead of running it.
 */
#include "support/real_engine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tillgrove::test
{

namespace
{

constexpr char const* CliPath = "node_modules/@cloudcli-ai/cloudcli/dist-server/server/modules/cli/cli.js";

} // namespace

std::optional<std::filesystem::path> RealEngine::install_dir()
{
    char const* dir = std::getenv("TG_ENGINE_DIR");
    // An empty value is treated like an unset one.
    if (dir == nullptr || *dir == '\0')
    {
        return std::nullopt;
    }
    return std::filesystem::path(dir);
}

base::Result<std::unique_ptr<RealEngine>> RealEngine::start(Options options, std::chrono::seconds ready_limit)
{
    auto dir = install_dir();
    if (!dir)
    {
        return base::fail("TG_ENGINE_DIR is not set");
    }
    auto const cli = *dir / CliPath;
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing; either way it
    // counts as no engine.
    if (!std::filesystem::is_regular_file(cli, ec))
    {
        return base::fail("TG_ENGINE_DIR holds no engine: " + cli.string() + " is missing");
    }
    // These three folders are the ones the environment below points HOME, DATABASE_PATH and
    // WORKSPACES_ROOT into.
    for (auto const* sub : {"engine", "home", "workspaces"})
    {
        std::filesystem::create_directories(options.data / sub, ec);
        if (ec)
        {
            return base::fail("could not create " + (options.data / sub).string() + ": " + ec.message());
        }
    }

    auto engine = std::unique_ptr<RealEngine>(new RealEngine());
    // The port is read here, before options is moved from on the next line.
    engine->port_ = options.port != 0 ? options.port : free_loopback_port();
    engine->options_ = std::move(options);
    auto const& data = engine->options_.data;

    ChildProcess::Options child;
    child.argv = engine->options_.wrapper;
    // The wrapper comes first, so {"faketime", "-f", "+4d"} yields faketime -f +4d node <cli>
    // start.
    child.argv.insert(child.argv.end(), {"node", cli.string(), "start"});
    child.env = {
        {"HOME", (data / "home").string()},
        {"HOST", "127.0.0.1"},
        {"SERVER_PORT", std::to_string(engine->port_)},
        {"DATABASE_PATH", (data / "engine" / "auth.db").string()},
        {"WORKSPACES_ROOT", (data / "workspaces").string()},
    };
    // The caller's variables are appended after these defaults.
    child.env.insert(child.env.end(), engine->options_.env.begin(), engine->options_.env.end());
    child.cwd = data;
    child.output = engine->log_path();
    auto process = ChildProcess::start(child);
    if (!process)
    {
        return tl::unexpected(process.error());
    }
    engine->process_ = std::move(*process);

    auto const deadline = std::chrono::steady_clock::now() + ready_limit;
    while (std::chrono::steady_clock::now() < deadline)
    {
        // This is checked before each request, so an engine that crashes fails at once with its
        // log rather than after the whole limit.
        if (!engine->process_.running())
        {
            return base::fail("the engine ended before it answered:\n" + engine->log_tail());
        }
        // Any HTTP status counts as ready, even an error one. Each attempt may take up to 2 s,
        // then 200 ms pass before the next.
        if (loopback_get_status(engine->port_, "/api/auth/status", std::chrono::seconds(2)))
        {
            return engine;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return base::fail("the engine did not answer within " + std::to_string(ready_limit.count()) + " s:\n" +
                      engine->log_tail());
}

std::string RealEngine::log_tail() const
{
    std::ifstream in(log_path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto all = text.str();
    constexpr std::size_t Tail = 4000;
    // Keeps only the last 4000 bytes, which may begin mid-line.
    return all.size() > Tail ? all.substr(all.size() - Tail) : all;
}

void RealEngine::stop()
{
    process_.stop();
}

std::optional<int> loopback_get_status(std::uint16_t port, std::string const& path, std::chrono::milliseconds limit)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return std::nullopt;
    }
    timeval tv{};
    // A limit of 2500 ms gives tv_sec 2 and tv_usec 500000; reads and writes then give up after
    // that long.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<int> status;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
    {
        auto request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE in the test
        // process.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
        {
            char buffer[64] = {};
            // Makes one read of at most 63 bytes, since only the start of the status line is
            // needed.
            auto n = ::recv(fd, buffer, sizeof buffer - 1, 0);
            std::string_view head(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (head.starts_with("HTTP/1.") && head.size() >= 12)
            {
                // In "HTTP/1.1 200 OK" the code takes bytes 9 to 11, which are "200"; the size
                // check makes sure those three bytes exist.
                status = std::atoi(std::string(head.substr(9, 3)).c_str());
            }
        }
    }
    ::close(fd);
    return status;
}

::testing::AssertionResult lay_engine_install(std::filesystem::path const& install, std::filesystem::path const& data)
{
    if (!std::filesystem::is_directory(install / "node_modules/@cloudcli-ai/cloudcli"))
    {
        return ::testing::AssertionFailure() << "no engine in " << install;
    }
    std::filesystem::create_directories(data / "runtime/node/bin");
    // These calls throw filesystem_error if a link already exists, so the data folder must not
    // hold one yet.
    std::filesystem::create_symlink("/usr/bin/node", data / "runtime/node/bin/node");
    std::filesystem::create_directories(data / "engine");
    // The engine's packages are linked, not copied, so the data folder shares them with the cache.
    std::filesystem::create_directory_symlink(install / "node_modules", data / "engine/node_modules");
    return ::testing::AssertionSuccess();
}

} // namespace tillgrove::test
