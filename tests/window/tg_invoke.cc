// tg-invoke: runs window commands in one process against a real window `App`, the way the window
// shell runs them, and prints each answer.
//
//   tg-invoke [--parallel] NAME [ARGS] [-- NAME [ARGS]]...
//
// ARGS is the JSON argument object (none sends no object). Commands run one after another, or all at
// once with --parallel; answers are printed in the order the commands were given. The App is built
// from the environment like the window role's: the data folder by the data folder rule
// (TILLGROVE_DATA_DIR), state.json from it, the platform client from TILLGROVE_API, the supervisor's
// service manager and the system credential store.
//
// Standard output, one line each: "ok <compact JSON>", "error <text>", and "event <name> <payload>"
// for each event a command sends.
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/data_dir.h"
#include "core/json.h"
#include "core/maker_api.h"
#include "core/state.h"
#include "platform/secret_store.h"
#include "services/service_manager.h"
#include "window/app.h"
#include "window/commands.h"

namespace
{

using namespace tillgrove;
namespace net = boost::asio;

std::mutex output;

void print_line(std::string const& line)
{
    std::lock_guard lock(output);
    std::cout << line << '\n' << std::flush;
}

class PrintingSink final : public core::EventSink
{
  public:
    void emit(std::string_view name, nlohmann::ordered_json const& payload) override
    {
        print_line("event " + std::string(name) + " " +
                   payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
};

struct Call
{
    std::string name;
    nlohmann::json args;
};

int usage()
{
    std::cerr << "usage: tg-invoke [--parallel] NAME [ARGS] [-- NAME [ARGS]]...\n";
    return 2;
}

// The calls of the command line (without --parallel), or none after saying what is wrong.
std::optional<std::vector<Call>> parse_calls(std::vector<std::string> words)
{
    std::vector<Call> calls;
    std::vector<std::string> group;
    words.emplace_back("--");
    for (auto const& word : words)
    {
        if (word != "--")
        {
            group.push_back(word);
            continue;
        }
        if (group.empty() || group.size() > 2)
        {
            usage();
            return std::nullopt;
        }
        Call call{group[0], nullptr};
        if (group.size() == 2)
        {
            auto args = core::parse_json(group[1]);
            if (!args)
            {
                std::cerr << "tg-invoke: arguments of " << group[0] << ": " << args.error() << "\n";
                return std::nullopt;
            }
            call.args = std::move(*args);
        }
        calls.push_back(std::move(call));
        group.clear();
    }
    return calls;
}

// Sends each call to the dispatcher and prints the answers in the order of the calls.
void run_calls(core::Dispatcher& dispatcher, std::vector<Call> const& calls, bool parallel)
{
    auto start = [&](Call const& call)
    {
        auto promise = std::make_shared<std::promise<core::CommandAnswer>>();
        auto answer = promise->get_future();
        if (!dispatcher.dispatch(
                call.name, call.args, [promise](core::CommandAnswer a) { promise->set_value(std::move(a)); }))
        {
            promise->set_value({false, "Command " + call.name + " not found"});
        }
        return answer;
    };
    auto print = [](core::CommandAnswer const& a)
    {
        print_line((a.ok ? "ok " : "error ") + a.text);
    };
    if (parallel)
    {
        std::vector<std::future<core::CommandAnswer>> answers;
        answers.reserve(calls.size());
        for (auto const& call : calls)
        {
            answers.push_back(start(call));
        }
        for (auto& answer : answers)
        {
            print(answer.get());
        }
    }
    else
    {
        for (auto const& call : calls)
        {
            print(start(call).get());
        }
    }
}

} // namespace

// An escaped exception ends the tool through std::terminate, with a message and a failing status.
int main(int argc, char** argv) // NOLINT(bugprone-exception-escape)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    bool const parallel = !words.empty() && words.front() == "--parallel";
    if (parallel)
    {
        words.erase(words.begin());
    }
    auto const calls = parse_calls(std::move(words));
    if (!calls)
    {
        return 2;
    }

    auto const data = core::data_dir();
    auto platform = core::platform_from_env();
    if (!platform)
    {
        std::cerr << "tg-invoke: " << platform.error().message << "\n";
        return 1;
    }
    auto services = std::make_shared<services::SupervisorServiceManager>(data.root / "supervisor", data.root);
    std::shared_ptr<platform::SecretStore> secrets = platform::make_system_secret_store();
    PrintingSink sink;

    net::io_context io;
    auto work = net::make_work_guard(io);
    window::App app(io.get_executor(), data, *platform, services, secrets, sink);
    app.state = core::load_state(data.root / "state.json");
    auto dispatcher = window::make_command_dispatcher(app, io.get_executor());
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int i = 0; i < 4; ++i)
    {
        threads.emplace_back([&io] { io.run(); });
    }
    run_calls(*dispatcher, *calls, parallel);

    work.reset();
    io.stop();
    for (auto& t : threads)
    {
        t.join();
    }
    return 0;
}
