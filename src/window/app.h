#pragma once

// The window role's shared state, handed to every window command and background task.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/async.h"
#include "core/data_dir.h"
#include "core/desktop.h"
#include "core/events.h"
#include "core/maker_api.h"
#include "core/state.h"
#include "platform/program_versions.h"
#include "platform/secret_store.h"
#include "services/engine_client.h"
#include "services/parts.h"
#include "window/tray_menu.h"

namespace tillgrove::services
{
class ServiceManager;
}

namespace tillgrove::window
{

class TaskGateClient;

struct App
{
    App(boost::asio::any_io_executor const& ex,
        core::DataDir data_,
        std::shared_ptr<core::PlatformApi> platform_,
        std::shared_ptr<services::ServiceManager> services_,
        std::shared_ptr<platform::SecretStore> secrets_,
        core::EventSink& events_)
        : data(std::move(data_))
        , platform(std::move(platform_))
        , services(std::move(services_))
        , secrets(std::move(secrets_))
        , events(events_)
        , executor(ex)
        , state_lock(ex)
        , update_lock(ex)
    {
    }
    App(App const&) = delete;
    App& operator=(App const&) = delete;

    core::DataDir const data;
    std::shared_ptr<core::PlatformApi> const platform;
    std::shared_ptr<services::ServiceManager> const services;
    std::shared_ptr<platform::SecretStore> const secrets;
    core::EventSink& events;
    // The runtime the commands run on, and the tray's actions. The heartbeat and the pairing watch may
    // run on a runtime of their own.
    boost::asio::any_io_executor const executor;
    services::EngineFactory engine_factory = services::engine_factory();

    // The setup state. Lock, copy or change it, and save before unlocking.
    core::AsyncMutex state_lock;
    core::State state;

    // The window, dialogs and opener; set by the window shell before the first command runs.
    core::Desktop* desktop = nullptr;

    // The tray's refresh (refresh_tray in window/tray_refresh.h in the window role; tests may set their
    // own); the address set-up and start over await it before answering. The heartbeat hands it the
    // gate client it keeps; other callers hand none.
    std::function<boost::asio::awaitable<void>(TaskGateClient*)> refresh_tray;

    // The tray model shown last. A refresh holds the lock from its comparison to its store, never
    // across a wait, so two refreshes never interleave.
    std::mutex tray_lock;
    std::optional<TrayModel> tray_shown;

    // Set once the window's own uninstall has begun, before it moves the data folder aside: the folder
    // watch (window/folder_watch.h) then leaves the ending to the uninstall.
    std::atomic<bool> uninstalling{false};

    // One address set-up at a time: two registrations would race on the tunnel token.
    std::atomic<bool> address_setup_running{false};

    // Moves once the address set-up or start over has ended, either of which may have replaced or
    // removed the control key: the background tasks' gate clients read it again.
    std::atomic<std::uint64_t> control_key_changes{0};

    // The parts manifest the installs work from: the built-in one, replaced only by tests.
    std::function<services::Parts()> parts_manifest = services::parts_manifest;

    // The program's stable path, where an update installs, and the arguments after the program's name
    // it was started with, which the updated program gets too. Tests point them elsewhere.
    std::function<base::Result<std::filesystem::path>()> program_path = platform::program_path;
    std::vector<std::string> program_args;

    // One update install at a time in this process: a second accepted offer waits for the first.
    core::AsyncMutex update_lock;

    // False after the start-up parts refresh failed, until a parts check finds them current again.
    std::atomic<bool> parts_current{true};

    // Blocking work of commands and tasks (version probes, unpacking, npm, child processes) runs here,
    // never on the runtime's own threads. Declared last, so it is destroyed first: its destructor waits
    // for the tasks running on it, and those read the members above.
    boost::asio::thread_pool blocking{4};
};

} // namespace tillgrove::window
