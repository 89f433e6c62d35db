#pragma once

// A window `App` over a temporary data folder with recording stand-ins for what the window shell and
// the other processes provide, for tests of the window commands.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/desktop.h"
#include "core/dispatcher.h"
#include "core/events.h"
#include "support/fake_setup.h"
#include "support/sandbox.h"
#include "window/app.h"
#include "window/commands.h"

namespace tillgrove::test
{

// Keeps every event sent, in order. Thread-safe.
class RecordingSink final : public core::EventSink
{
  public:
    void emit(std::string_view name, nlohmann::ordered_json const& payload) override
    {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, nlohmann::json>> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// Records what the window back end asks of the desktop; open_url answers `open_error` when set, ask
// answers `ask_answer` and the updater's settings are `updater`.
class RecordingDesktop final : public core::Desktop
{
  public:
    void show_main() override { record("show_main"); }
    void hide_main() override { record("hide_main"); }
    void request_attention() override { record("request_attention"); }
    void exit(int code) override { record("exit " + std::to_string(code)); }
    void restart() override { record("restart"); }
    base::Result<void> open_url(std::string const& url) override
    {
        record("open_url " + url);
        std::lock_guard lock(mutex_);
        if (open_error)
        {
            return base::fail(*open_error);
        }
        return {};
    }
    void reveal_item(std::filesystem::path const& file) override { record("reveal_item " + file.string()); }
    void show_message(std::string const& title, std::string const& text) override
    {
        record("show_message " + title + ": " + text);
    }
    boost::asio::awaitable<bool>
    ask(std::string const& title, std::string const& text, std::string const&, std::string const&) override
    {
        record("ask " + title + ": " + text);
        co_return ask_answer;
    }

    // The tray's setters record "tray_menu" (keeping the menu), "tray_level N" and "tray_tooltip TEXT".
    void set_tray_menu(std::vector<core::TrayMenuItem> const& menu) override
    {
        record("tray_menu");
        std::lock_guard lock(mutex_);
        tray_menu_ = menu;
    }
    void set_tray_level(core::TrayLevel level) override
    {
        record("tray_level " + std::to_string(static_cast<int>(level)));
    }
    void set_tray_tooltip(std::string const& tooltip) override { record("tray_tooltip " + tooltip); }

    std::vector<core::TrayMenuItem> tray_menu() const
    {
        std::lock_guard lock(mutex_);
        return tray_menu_;
    }
    void clear_calls()
    {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::optional<core::UpdaterSettings> updater_settings() const override
    {
        std::lock_guard lock(mutex_);
        return updater;
    }

    std::optional<std::string> open_error;
    bool ask_answer = false;
    std::optional<core::UpdaterSettings> updater;

  private:
    void record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<core::TrayMenuItem> tray_menu_;
};

struct WindowApp
{
    boost::asio::io_context io;
    Sandbox sandbox;
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<core::PlatformApi> platform;
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    RecordingSink events;
    RecordingDesktop desktop;
    window::App app;

    // The data folder is the sandbox unless `data` names another.
    explicit WindowApp(std::shared_ptr<core::PlatformApi> platform_ = std::make_shared<FakePlatform>(),
                       std::optional<std::filesystem::path> const& data = std::nullopt)
        : platform(std::move(platform_))
        , app(io.get_executor(), core::DataDir{data.value_or(sandbox.root())}, platform, services, secrets, events)
    {
        app.desktop = &desktop;
    }

    // Runs one call through the window's dispatcher to its answer, as the shell would (a name that
    // is no command gets the shell's refusal).
    core::CommandAnswer invoke(std::string const& name, nlohmann::json args = nullptr)
    {
        auto dispatcher = window::make_command_dispatcher(app, io.get_executor());
        std::optional<core::CommandAnswer> answer;
        if (!dispatcher->dispatch(name, std::move(args), [&](core::CommandAnswer a) { answer = std::move(a); }))
        {
            return {false, "Command " + name + " not found"};
        }
        io.restart();
        io.run();
        return answer.value_or(core::CommandAnswer{false, "no answer"});
    }
};

} // namespace tillgrove::test
