#include "platform/power.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <system_error>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/linux/glib_calls.h"
#include "platform/net.h"

namespace tillgrove::platform
{

namespace
{

// Descriptors a request on the system bus may need: its connection and the lock's, with room to spare.
constexpr std::size_t BusDescriptors = 16;

std::string first_line(std::filesystem::path const& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// A logind inhibitor lock: the system stays awake while its descriptor is open.
class InhibitorLock final : public SleepBlock
{
  public:
    explicit InhibitorLock(int fd)
        : fd_(fd)
    {
    }
    ~InhibitorLock() override { ::close(fd_); }
    InhibitorLock(InhibitorLock const&) = delete;
    InhibitorLock& operator=(InhibitorLock const&) = delete;
    InhibitorLock(InhibitorLock&&) = delete;
    InhibitorLock& operator=(InhibitorLock&&) = delete;

  private:
    int fd_;
};

class LogindPower final : public PowerApi
{
  public:
    bool on_ac_power() override { return on_ac_power_in("/sys/class/power_supply"); }

    SleepRequest block_sleep() override
    {
        // The lock comes as a descriptor: without descriptors to spare, this renewal is skipped like one
        // without a bus.
        if (!descriptors_to_spare(BusDescriptors))
        {
            return {};
        }
        // Each request waits on a silent bus or logind once, within its own limits; the next one asks
        // again, so a bus or logind that was stopped for a while is found again once it answers.
        std::atomic<bool> silent{false};
        auto [bus, failure] = connect_bus(G_BUS_TYPE_SYSTEM, silent, "the system bus doesn't answer");
        if (bus == nullptr)
        {
            // No system bus (a container, CI): keeping awake is impossible and not worth an error.
            return {nullptr, silent.load()};
        }
        GError* error = nullptr;
        // Idle is blocked too, since a desktop's idle action is what would send it to sleep. logind's
        // own lid handling ignores inhibitors by default, so the lid keeps its setting.
        GAsyncResult* answered = await_glib_call(
            [bus](GAsyncReadyCallback done, gpointer data)
            {
                g_dbus_connection_call_with_unix_fd_list(
                    bus,
                    "org.freedesktop.login1",
                    "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager",
                    "Inhibit",
                    g_variant_new("(ssss)", "sleep:idle", "Tillgrove", "Keeping this computer reachable", "block"),
                    G_VARIANT_TYPE("(h)"),
                    G_DBUS_CALL_FLAGS_NONE,
                    static_cast<int>(std::chrono::milliseconds(BusLimit).count()),
                    nullptr,
                    nullptr,
                    done,
                    data);
            });
        GUnixFDList* fds = nullptr;
        GVariant* reply = answered != nullptr
                              ? g_dbus_connection_call_with_unix_fd_list_finish(bus, &fds, answered, &error)
                              : nullptr;
        g_clear_object(&answered);
        g_object_unref(bus);
        if (reply == nullptr)
        {
            // logind missing or refusing: the request fails quietly, as the keep-awake thread expects.
            bool const timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            g_clear_error(&error);
            return {nullptr, timed_out};
        }
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        g_variant_unref(reply);
        int fd = -1;
        if (fds != nullptr)
        {
            fd = g_unix_fd_list_get(fds, index, nullptr);
            g_object_unref(fds);
        }
        if (fd < 0)
        {
            return {};
        }
        return {std::make_unique<InhibitorLock>(fd)};
    }
};

} // namespace

bool on_ac_power_in(std::filesystem::path const& supplies)
{
    std::error_code ec;
    bool battery = false;
    for (auto it = std::filesystem::directory_iterator(supplies, ec);
         !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
    {
        auto const type = first_line(it->path() / "type");
        if (type == "Mains" && first_line(it->path() / "online") == "1")
        {
            return true;
        }
        if (type == "Battery")
        {
            battery = true;
        }
    }
    return !battery;
}

std::shared_ptr<PowerApi> make_system_power()
{
    return std::make_shared<LogindPower>();
}

} // namespace tillgrove::platform
