#include "roles.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async.h"
#include "core/clock.h"
#include "core/data_dir.h"
#include "core/http_client.h"
#include "core/maker_api.h"
#include "core/state.h"
#include "gate/gate.h"
#include "platform/folders.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/program_versions.h"
#include "platform/secret_store.h"
#include "platform/window_instance.h"
#include "services/foreground.h"
#include "services/removal.h"
#include "services/service_manager.h"
#include "services/supervisor.h"
#include "shell/host.h"
#include "window/app.h"
#include "window/commands.h"
#include "window/folder_watch.h"
#include "window/heartbeat_loop.h"
#include "window/pairing_watch.h"
#include "window/parts_commands.h"
#include "window/removal_commands.h"
#include "window/tray_actions.h"
#include "window/tray_menu.h"
#include "window/tray_refresh.h"
#include "window/update_checks.h"

namespace tillgrove
{

namespace
{

int run_supervisor(core::DataDir const& data)
{
    // The job first, while this process has a single thread: it forks its watcher.
    auto processes = platform::make_job_process_api();
    if (!processes)
    {
        // Without a job the children are still killed with the supervisor, their own children not.
        processes = platform::make_process_api();
    }
    core::SystemClock clock;
    auto secrets = platform::make_system_secret_store();
    return services::supervisor_main(data, **processes, clock, *secrets);
}

// `run` NAME [DATA]: the data folder is the given text unchanged, else the default one.
int run_service(std::string const& name, std::optional<std::string> const& folder)
{
    core::DataDir const data = folder ? core::DataDir{std::filesystem::path(*folder), false} : core::data_dir();
    if (name == "supervisor")
    {
        return run_supervisor(data);
    }
    if (name == "gate")
    {
        gate::run_gate(data);
    }
    auto processes = platform::make_process_api();
    auto secrets = platform::make_system_secret_store();
    return services::run_foreground(name, data, *processes, *secrets);
}

// How long the command-line removal waits for a window application it asked to quit.
constexpr std::chrono::seconds WindowEndLimit{10};

// The command-line removal; its exit code is 0 whatever the report says.
int run_uninstall()
{
    // A window application of this user would go on showing, and writing, the set-up taken apart here.
    // One that has not ended in time, or could not be asked, is left: the removal goes on all the same.
    if (auto ended = platform::end_window_application(WindowEndLimit); !ended)
    {
        std::printf("%s\n", ended.error().message.c_str());
        std::fflush(stdout);
    }
    auto secrets = platform::make_system_secret_store();
    return services::cli_uninstall(*secrets);
}

// Start-up failures of the window role end the process with this code and a sentence on stderr.
constexpr int StartupFailed = 101;

int fail_startup(std::string const& what)
{
    std::fprintf(stderr, "error while running Tillgrove: %s\n", what.c_str());
    return StartupFailed;
}

// `text` as one word of a POSIX shell: unchanged when it holds only characters the shell leaves alone.
std::string shell_word(std::string const& text)
{
    auto const plain = [](char c)
    {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain))
    {
        return text;
    }
    std::string quoted = "'";
    for (char c : text)
    {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Without a display only the window fails: the command that runs the background services still works.
int fail_without_display(std::string const& why, std::string const& program, core::DataDir const& data)
{
    return fail_startup(why + ". The background services run without one: " +
                        shell_word(program.empty() ? std::string("tillgrove") : program) + " run supervisor " +
                        shell_word(data.root.string()));
}

// A start with --background keeps the window hidden once the address is set up: the tray brings it.
bool starts_hidden(std::vector<std::string> const& args, core::State const& state)
{
    bool const background = std::find(args.begin(), args.end(), "--background") != args.end();
    auto const& steps = state.steps_done;
    return background && std::find(steps.begin(), steps.end(), "address") != steps.end();
}

[[nodiscard]] base::Result<void> create_first_tray(window::App& app)
{
    // The first model is always the not-set-up one: the heartbeat's refresh shows the real state.
    auto const first = window::tray_model(std::nullopt, *app.services, core::State{}, 0, true);
    {
        std::lock_guard lock(app.tray_lock);
        app.tray_shown = first;
    }
    return app.desktop->create_tray(first.level,
                                    "Tillgrove",
                                    window::build_tray_menu(first),
                                    [&app](std::string const& id) { window::on_tray_menu_event(app, id); });
}

// The window runtime's contexts: the commands', run by a few threads, and the one of the tasks that
// turn all day (the heartbeat and the pairing watch), run by one thread alone. A turn of those hands
// its work from one step to the next on that thread, where a context of several threads would wake
// another thread at nearly every step.
struct Runtimes
{
    boost::asio::io_context commands;
    boost::asio::io_context turns{1};
};

void start_background_tasks(window::App& app, Runtimes& runtimes)
{
    core::spawn_reported(runtimes.turns.get_executor(), window::heartbeat_loop(app), "heartbeat");
    core::spawn_reported(runtimes.turns.get_executor(), window::watch_pairing_requests(app), "pairing watch");
    core::spawn_reported(runtimes.turns.get_executor(), window::watch_data_folder(app), "data folder watch");
    core::spawn_reported(runtimes.commands.get_executor(), window::update_loop(app), "update loop");
    core::spawn_reported(runtimes.commands.get_executor(), window::refresh_parts_on_start(app), "parts refresh");
    core::spawn_reported(runtimes.commands.get_executor(), window::delete_leftover_folders(app), "leftover deletions");
}

// The set-up hook: runs on the main thread once the window exists, before it shows.
[[nodiscard]] base::Result<void> set_up_window(window::App& app, Runtimes& runtimes)
{
    if (auto tray = create_first_tray(app); !tray)
    {
        return tray;
    }
    start_background_tasks(app, runtimes);
    return {};
}

// Builds the shell's application context on a thread with a large stack; the exit code when it fails.
[[nodiscard]] std::optional<int> build_shell_context(shell::ShellHost& desktop)
{
    bool built = false;
    auto thread = shell::run_on_large_stack([&] { built = desktop.native().build_context().has_value(); });
    if (!thread)
    {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", thread.error().message.c_str());
        return StartupFailed;
    }
    if (!built)
    {
        std::fputs("generated application context failed during creation\n", stderr);
        return StartupFailed;
    }
    return std::nullopt;
}

// How long the blocking work of an ending window application may still run.
constexpr std::chrono::seconds BlockingWorkLimit{3};

// Joins the pool's threads; false when they have not all ended within `limit`, which leaves them running.
bool joined_within(boost::asio::thread_pool& pool, std::chrono::milliseconds limit)
{
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    std::thread waiter(
        [&pool, joined]
        {
            pool.join();
            joined->set_value();
        });
    if (done.wait_for(limit) == std::future_status::ready)
    {
        waiter.join();
        return true;
    }
    waiter.detach();
    return false;
}

// The window runtime's worker threads, running until its contexts stop.
std::vector<std::thread> start_workers(Runtimes& runtimes)
{
    std::vector<std::thread> workers;
    unsigned const count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < count; ++i)
    {
        workers.emplace_back([&runtimes] { runtimes.commands.run(); });
    }
    workers.emplace_back([&runtimes] { runtimes.turns.run(); });
    return workers;
}

int run_window(std::vector<std::string> const& args)
{
    // An updated program becomes the one window application only once the program it replaces has
    // ended; until then a start would hand over to the ending one.
    platform::wait_for_replaced_program(std::chrono::seconds(10));
    core::DataDir const data = core::data_dir();
    auto state = core::load_state(data.root / core::StateFile);
    auto shell = shell::load_shell(shell::ShellStart{
        args, core::tray_image_folder(data), platform::machine_hardware_name(), starts_hidden(args, state)});
    if (!shell)
    {
        return fail_startup(shell.error().message);
    }
    auto& desktop = **shell;

    auto platform = core::platform_from_env();
    if (!platform)
    {
        return fail_startup(platform.error().message);
    }
    core::DataDir const services_data = core::data_dir();
    auto services = std::make_shared<services::SupervisorServiceManager>(services_data.root / core::SupervisorFolder,
                                                                         services_data.root);
    std::shared_ptr<platform::SecretStore> secrets = platform::make_system_secret_store();

    Runtimes runtimes;
    auto work = boost::asio::make_work_guard(runtimes.commands);
    auto turns_work = boost::asio::make_work_guard(runtimes.turns);
    window::App app(runtimes.commands.get_executor(), data, *platform, services, secrets, desktop);
    app.state = std::move(state);
    app.desktop = &desktop;
    app.program_args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    app.refresh_tray = [&app](window::TaskGateClient* gate)
    {
        return window::refresh_tray(app, gate);
    };

    if (auto failed = build_shell_context(desktop))
    {
        return *failed;
    }
    auto workers = start_workers(runtimes);
    auto dispatcher = window::make_command_dispatcher(app, runtimes.commands.get_executor());
    auto code = desktop.native().run(*dispatcher, [&] { return set_up_window(app, runtimes); });

    // The window and the tray are gone from the screen by now. The blocking work ends with the
    // children it waits on (version probes, npm), and nothing queued there starts any more.
    platform::end_captured_runs();
    app.blocking.stop();
    work.reset();
    turns_work.reset();
    runtimes.commands.stop();
    runtimes.turns.stop();
    for (auto& worker : workers)
    {
        worker.join();
    }
    // A request still in flight (a heartbeat's, an update check's) would keep its client's thread
    // running into the library clean-up at exit.
    core::stop_http_clients();
    int exit_code = 0;
    if (!code && code.error().code == base::ErrorCode::Unavailable)
    {
        exit_code = fail_without_display(code.error().message, args.empty() ? std::string() : args[0], data);
    }
    else if (!code)
    {
        exit_code = fail_startup(code.error().message);
    }
    else
    {
        exit_code = *code;
    }
    if (!joined_within(app.blocking, BlockingWorkLimit))
    {
        // Blocking work that is no child (a folder scan, an unpacking) would keep the ended window
        // application running: the process ends without waiting for it.
        std::fflush(nullptr);
        std::_Exit(exit_code);
    }
    return exit_code;
}

} // namespace

int run_role(std::vector<std::string> const& args)
{
    if (args.size() > 1 && args[1] == "uninstall")
    {
        return run_uninstall();
    }
    if (args.size() > 1 && args[1] == "run")
    {
        return run_service(args.size() > 2 ? args[2] : std::string(),
                           args.size() > 3 ? std::optional<std::string>(args[3]) : std::nullopt);
    }
    return run_window(args);
}

} // namespace tillgrove
