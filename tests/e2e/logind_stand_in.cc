// A stand-in for logind on the system bus that DBUS_SYSTEM_BUS_ADDRESS names, for the keep-awake tests:
// it answers Inhibit as logind does, with a descriptor that holds the inhibitor while any copy of it is
// open (here a pipe's write end), and keeps in the file given as its argument how many Inhibits it
// answered and how many inhibitors are held now ("asked N\nheld M\n", replaced whole). Once its name is
// owned it prints "ready". Stopping it with SIGSTOP makes a logind that doesn't answer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

namespace
{

constexpr char const* Introspection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

std::string state_file;
int asked = 0;
int held = 0;

void write_state()
{
    auto const temporary = state_file + ".tmp";
    {
        std::ofstream out(temporary);
        out << "asked " << asked << "\nheld " << held << "\n";
    }
    std::filesystem::rename(temporary, state_file);
}

// Every copy of the write end is closed: the inhibitor is released.
gboolean released(gint fd, GIOCondition, gpointer)
{
    ::close(fd);
    --held;
    write_state();
    return G_SOURCE_REMOVE;
}

void inhibit(GDBusConnection*,
             gchar const*,
             gchar const*,
             gchar const*,
             gchar const*,
             GVariant*,
             GDBusMethodInvocation* invocation,
             gpointer)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
    {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
    }
    // The list takes the write end: it is closed here once the answer is sent.
    GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);
    ++asked;
    ++held;
    write_state();
    g_unix_fd_add(ends[0], G_IO_HUP, released, nullptr);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: %s STATE_FILE\n", argv[0]);
        return 2;
    }
    state_file = argv[1];
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr)
    {
        std::fprintf(stderr, "no bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(Introspection, &error);
    GDBusInterfaceVTable const table{inhibit, nullptr, nullptr, {}};
    if (info == nullptr ||
        g_dbus_connection_register_object(
            bus, "/org/freedesktop/login1", info->interfaces[0], &table, nullptr, nullptr, &error) == 0)
    {
        std::fprintf(stderr, "no object: %s\n", error->message);
        return 1;
    }
    // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE.
    GVariant* owned = g_dbus_connection_call_sync(bus,
                                                  "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus",
                                                  "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u),
                                                  G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE,
                                                  -1,
                                                  nullptr,
                                                  &error);
    if (owned == nullptr)
    {
        std::fprintf(stderr, "no name: %s\n", error->message);
        return 1;
    }
    g_variant_unref(owned);
    write_state();
    std::puts("ready");
    std::fflush(stdout);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
