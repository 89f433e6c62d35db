#pragma once

// The program's side of the window shell: loads the module beside the executable and presents it as
// the back end's Desktop and EventSink. No window-system header is included here.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/desktop.h"
#include "core/events.h"
#include "shell/native.h"

namespace tillgrove::shell
{

class ShellHost final : public core::Desktop, public core::EventSink
{
  public:
    // `args`: the program's command line, its own name first; a restart starts it again with them.
    ShellHost(void* module, std::unique_ptr<NativeShell> shell, std::vector<std::string> args);
    ShellHost(ShellHost const&) = delete;
    ShellHost& operator=(ShellHost const&) = delete;
    ShellHost(ShellHost&&) = delete;
    ShellHost& operator=(ShellHost&&) = delete;
    // Destroys the shell; the module stays loaded until the process ends.
    ~ShellHost() override;

    NativeShell& native() { return *shell_; }

    void show_main() override;
    void hide_main() override;
    void request_attention() override;
    void exit(int code) override;
    void restart() override;
    [[nodiscard]] base::Result<void> open_url(std::string const& url) override;
    void reveal_item(std::filesystem::path const& file) override;
    void show_message(std::string const& title, std::string const& text) override;
    boost::asio::awaitable<void> tell(std::string const& title, std::string const& text) override;
    boost::asio::awaitable<bool> ask(std::string const& title,
                                     std::string const& text,
                                     std::string const& ok_label,
                                     std::string const& cancel_label) override;
    [[nodiscard]] base::Result<void> create_tray(core::TrayLevel level,
                                                 std::string const& tooltip,
                                                 std::vector<core::TrayMenuItem> const& menu,
                                                 core::TrayHandler handler) override;
    [[nodiscard]] bool tray_shown() const override;
    void set_tray_menu(std::vector<core::TrayMenuItem> const& menu) override;
    void set_tray_level(core::TrayLevel level) override;
    void set_tray_tooltip(std::string const& tooltip) override;

    [[nodiscard]] std::optional<core::UpdaterSettings> updater_settings() const override;

    void emit(std::string_view name, nlohmann::ordered_json const& payload) override;

  private:
    void* module_;
    std::unique_ptr<NativeShell> shell_;
    std::vector<std::string> args_;
};

// Runs `work` on a new thread with an 8 MiB stack and waits for it. The error is the system's, when
// the thread could not be made.
[[nodiscard]] base::Result<void> run_on_large_stack(std::function<void()> work);

// Loads the shell module found beside the running executable and makes the shell. The error names
// the module and says why it could not be used.
[[nodiscard]] base::Result<std::unique_ptr<ShellHost>> load_shell(ShellStart const& start);

} // namespace tillgrove::shell
