/*
 * Presents a window-shell module, loaded at run time from beside the executable, as the back end's
 * Desktop and EventSink. Most methods pass straight through to the NativeShell that the module
 * made. `ask` and `tell` are the exceptions: they turn the shell's callbacks, which run on the
 * main thread, into Asio awaitables that resume on the waiting task's own executor. `load_shell`
 * must succeed before any of this can be used. `run_on_large_stack` is separate: it runs a piece
 * of work on a thread of its own and waits for it to finish.
 */
#include "shell/host.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#include <dlfcn.h>
#include <pthread.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process.h"
#include "platform/program_versions.h"

namespace tillgrove::shell
{

namespace net = boost::asio;

// `shell` was made by the entry point of `module`, so its code lives in that module; the host
// keeps both together.
ShellHost::ShellHost(void* module, std::unique_ptr<NativeShell> shell, std::vector<std::string> args)
    : module_(module)
    , shell_(std::move(shell))
    , args_(std::move(args))
{
}

// The module is never unloaded: GLib types it registered live until the process ends.
ShellHost::~ShellHost() = default;

void ShellHost::show_main()
{
    shell_->show_main();
}

void ShellHost::hide_main()
{
    shell_->hide_main();
}

void ShellHost::request_attention()
{
    shell_->request_attention();
}

void ShellHost::exit(int code)
{
    shell_->exit(code);
}

// Any return from `restart_program` is treated as a failure, and its message is printed without a
// further check.
void ShellHost::restart()
{
    // The stable path, not the file this process runs from: after an update that file is the old
    // version, and its folder goes once nothing runs it.
    auto const failed = platform::restart_program(args_);
    // Not started again: this process goes on as it was.
    std::fprintf(stderr, "Tillgrove could not restart itself: %s\n", failed.message.c_str());
}

base::Result<void> ShellHost::open_url(std::string const& url)
{
    return shell_->open_url(url);
}

void ShellHost::reveal_item(std::filesystem::path const& file)
{
    shell_->reveal_item(file);
}

void ShellHost::show_message(std::string const& title, std::string const& text)
{
    shell_->show_message(title, text);
}

net::awaitable<bool> ShellHost::ask(std::string const& title,
                                    std::string const& text,
                                    std::string const& ok_label,
                                    std::string const& cancel_label)
{
    // The lambda receives the coroutine's completion handler for the signature void(bool). The
    // handler is move-only, but `std::function` needs a copyable callable, so the handler is put
    // behind a `shared_ptr` that the callback can copy.
    co_return co_await net::async_initiate<decltype(net::use_awaitable), void(bool)>(
        [&](auto handler)
        {
            // The answer comes on the main thread; the waiting task resumes on its own executor.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            shell_->ask(title,
                        text,
                        ok_label,
                        cancel_label,
                        [shared](bool answer)
                        {
                            // For a `use_awaitable` handler, the associated executor is the one
                            // the awaiting coroutine runs on. Calling the handler directly would
                            // resume the coroutine on the GTK thread instead.
                            auto ex = net::get_associated_executor(*shared);
                            // The handler is invoked once, as an rvalue, from the posted task.
                            // That task also holds `shared`, which keeps the handler alive until
                            // it has run.
                            net::post(ex, [shared, answer]() mutable { std::move (*shared)(answer); });
                        });
        },
        net::use_awaitable);
}

net::awaitable<void> ShellHost::tell(std::string const& title, std::string const& text)
{
    // This follows the same pattern as `ask`, but with the signature void(), so the awaiter learns
    // only that the dialog was closed.
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [&](auto handler)
        {
            // Closed on the main thread; the waiting task resumes on its own executor.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            shell_->tell(title,
                         text,
                         [shared]
                         {
                             auto ex = net::get_associated_executor(*shared);
                             net::post(ex, [shared]() mutable { std::move (*shared)(); });
                         });
        },
        net::use_awaitable);
}

bool ShellHost::tray_shown() const
{
    return shell_->tray_shown();
}

base::Result<void> ShellHost::create_tray(core::TrayLevel level,
                                          std::string const& tooltip,
                                          std::vector<core::TrayMenuItem> const& menu,
                                          core::TrayHandler handler)
{
    return shell_->create_tray(level, tooltip, menu, std::move(handler));
}

void ShellHost::set_tray_menu(std::vector<core::TrayMenuItem> const& menu)
{
    shell_->set_tray_menu(menu);
}

void ShellHost::set_tray_level(core::TrayLevel level)
{
    shell_->set_tray_level(level);
}

void ShellHost::set_tray_tooltip(std::string const& tooltip)
{
    shell_->set_tray_tooltip(tooltip);
}

std::optional<core::UpdaterSettings> ShellHost::updater_settings() const
{
    return shell_->updater_settings();
}

void ShellHost::emit(std::string_view name, nlohmann::ordered_json const& payload)
{
    shell_->emit(name, payload);
}

base::Result<void> run_on_large_stack(std::function<void()> work)
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 8 << 20 = 8,388,608 bytes, which is 8 MiB.
    pthread_attr_setstacksize(&attributes, std::size_t{8} << 20);
    pthread_t thread;
    // The work goes onto the heap so that it can cross the `void*` argument of `pthread_create`.
    // From here it belongs to the new thread, which deletes it once the work has returned.
    auto* task = new std::function<void()>(std::move(work));
    int const failed = pthread_create(
        &thread,
        &attributes,
        [](void* data) -> void*
        {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
            (*owned)();
            return nullptr;
        },
        task);
    // Destroying the attributes does not affect a thread that has already been created with them.
    pthread_attr_destroy(&attributes);
    if (failed != 0)
    {
        // The thread was never created, so ownership never passed to it, and the task is freed
        // here.
        delete task;
        return base::fail(std::strerror(failed));
    }
    // The caller blocks until `work` has returned, so `work` may refer to the caller's locals.
    pthread_join(thread, nullptr);
    return {};
}

base::Result<std::unique_ptr<ShellHost>> load_shell(ShellStart const& start)
{
    auto const exe = platform::current_executable();
    if (!exe)
    {
        return base::fail("the program's own path could not be read: " + exe.error().message);
    }
    // The module is looked up next to the program's own file, not on the library search path.
    auto const path = exe->parent_path() / platform::WindowModuleName;
    // `RTLD_NOW` resolves every symbol at load time, so an unresolved dependency fails here rather
    // than on a later call. `RTLD_LOCAL` keeps the module's symbols out of the global namespace.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        // `dlerror` can return null, hence the fallback text.
        char const* why = dlerror();
        return base::fail("the window module " + path.string() + " could not be loaded (" +
                          std::string(why != nullptr ? why : "unknown error") + ")");
    }
    auto create = reinterpret_cast<CreateShellFn>(dlsym(module, CreateShellSymbol));
    if (create == nullptr)
    {
        return base::fail("the window module " + path.string() + " has no entry point");
    }
    std::string error;
    // The entry point signals failure by returning null and writing the reason into `error`.
    std::unique_ptr<NativeShell> shell(create(start, error));
    if (!shell)
    {
        return base::fail(error);
    }
    // The host keeps its own copy of `start.args` so that `restart` can start the program again.
    return std::make_unique<ShellHost>(module, std::move(shell), start.args);
}

} // namespace tillgrove::shell
