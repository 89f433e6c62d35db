#include "window/folder_watch.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.h"
#include "window/turns.h"

namespace tillgrove::window
{

namespace net = boost::asio;

namespace
{

// A look under way on its own thread, and its finding once it has one.
class PendingLook
{
  public:
    void found(FolderFinding finding)
    {
        std::lock_guard lock(mutex_);
        finding_ = std::move(finding);
    }

    [[nodiscard]] std::optional<FolderFinding> finding()
    {
        std::lock_guard lock(mutex_);
        return finding_;
    }

  private:
    std::mutex mutex_;
    std::optional<FolderFinding> finding_;
};

// Starts `look` on a thread of its own, which nothing waits for: a look that never returns keeps that
// thread to the process's end and touches nothing else. None when no thread could be had.
std::shared_ptr<PendingLook> start_look(FolderLook const& look,
                                        std::filesystem::path const& root,
                                        std::shared_ptr<platform::HeldFolder const> const& held)
{
    auto pending = std::make_shared<PendingLook>();
    try
    {
        std::thread([pending, look, root, held] { pending->found(look(root, held)); }).detach();
    }
    catch (std::system_error const&)
    {
        // No thread left for now: the look is taken at a later turn, as one that failed.
        return nullptr;
    }
    return pending;
}

} // namespace

FolderFinding look_at_data_folder(std::filesystem::path const& root,
                                  std::shared_ptr<platform::HeldFolder const> const& held)
{
    if (held)
    {
        auto const there = held->at(root);
        // A look that fails says nothing about the folder.
        return FolderFinding{there && !*there, held};
    }
    auto opened = platform::HeldFolder::open(root);
    if (!opened || !*opened)
    {
        // Nothing there yet, or unknown: the next look tries again.
        return {};
    }
    return FolderFinding{false, std::make_shared<platform::HeldFolder const>(std::move(**opened))};
}

TG_FRAME_DELETE_WARNING_OFF
net::awaitable<void> watch_data_folder(App& app, std::chrono::milliseconds period, FolderLook look)
{
    std::shared_ptr<platform::HeldFolder const> held;
    std::shared_ptr<PendingLook> pending;
    net::steady_timer pause(co_await net::this_coro::executor);
    for (;;)
    {
        if (pending)
        {
            if (auto finding = pending->finding())
            {
                pending.reset();
                if (finding->gone)
                {
                    // Read after the look: the window's uninstall marks itself before it moves the
                    // folder, and ends the application itself once its dialog is closed.
                    if (!app.uninstalling.load() && app.desktop != nullptr)
                    {
                        app.desktop->exit(0);
                    }
                    co_return;
                }
                held = std::move(finding->held);
            }
        }
        // A look still unanswered is waited for: a hung server is asked nothing more meanwhile.
        if (!pending)
        {
            pending = start_look(look, app.data.root, held);
        }
        if (!co_await wait_for_turn(pause, period))
        {
            co_return;
        }
    }
}
TG_FRAME_DELETE_WARNING_ON

} // namespace tillgrove::window
