#!/usr/bin/python3
"""A desktop panel's side of the tray, for window tests (run with Debian's python3, which has GObject
introspection).

    status_notifier.py watch [--no-host]
                                        owns org.kde.StatusNotifierWatcher on the session bus as a panel
                                        would, and prints "item BUS_NAME OBJECT_PATH" for each item that
                                        registers; a host is registered unless --no-host. A line "host" or
                                        "no host" on its input registers or removes the host as a panel
                                        coming or going does, answered by "host on" or "host off"; each
                                        answer to IsStatusNotifierHostRegistered is printed as "asked True"
                                        or "asked False" once it has been sent; each NewStatus signal of a
                                        registered item is printed as "status STATUS" ("Passive": the
                                        panel leaves the item out)
    status_notifier.py files            owns org.freedesktop.FileManager1 as a file manager would, and
                                        prints "show URI" for each item it is asked to show
    status_notifier.py layout BUS PATH  prints an item's menu (com.canonical.dbusmenu GetLayout of the
                                        item's Menu property) as JSON: nested {"id", "type", "label",
                                        "enabled", "toggle-type", "toggle-state", "children"}
"""

import json
import sys

from gi.repository import Gio, GLib

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""


def watch(host):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    items = []
    hosts = [host]

    def call(connection, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem":
            service = args.unpack()[0]
            # An item names either its object path (on the caller's connection) or its bus name.
            name, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(name + item_path)
            print("item", name, item_path, flush=True)
            bus.signal_subscribe(name, "org.kde.StatusNotifierItem", "NewStatus", None, None,
                                 Gio.DBusSignalFlags.NONE,
                                 lambda *signal: print("status", signal[5].unpack()[0], flush=True))
            connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (name + item_path,)))
        invocation.return_value(None)

    def sent(answer):
        bus.flush_sync(None)
        print("asked", answer, flush=True)
        return False

    def get(connection, sender, path, interface, prop):
        if prop == "IsStatusNotifierHostRegistered":
            # Said once the answer has left, after this handler.
            GLib.idle_add(sent, hosts[0])
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", hosts[0]),
                "ProtocolVersion": GLib.Variant("i", 0)}[prop]

    # Real watchers announce a host that comes or goes with these signals, not as a property change.
    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            return False
        hosts[0] = line.strip() == "host"
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierHostRegistered" if hosts[0] else "StatusNotifierHostUnregistered", None)
        bus.flush_sync(None)
        print("host on" if hosts[0] else "host off", flush=True)
        return True

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, call, get, None)
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, command)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True), None)
    GLib.MainLoop().run()


FILE_MANAGER = """
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg name="uris" type="as" direction="in"/><arg name="startup_id" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""


def files():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)

    def call(connection, sender, path, interface, method, args, invocation):
        for uri in args.unpack()[0]:
            print("show", uri, flush=True)
        invocation.return_value(None)

    info = Gio.DBusNodeInfo.new_for_xml(FILE_MANAGER).interfaces[0]
    bus.register_object("/org/freedesktop/FileManager1", info, call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True), None)
    GLib.MainLoop().run()


def layout(name, path):
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    menu = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                         Gio.DBusCallFlags.NONE, 10000, None).unpack()[0]
    answer = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 10000, None)
    _, root = answer.unpack()

    def node(entry):
        ident, props, children = entry
        return {"id": ident,
                "type": props.get("type", "standard"),
                "label": props.get("label", ""),
                "enabled": props.get("enabled", True),
                "visible": props.get("visible", True),
                "toggle-type": props.get("toggle-type", ""),
                "toggle-state": props.get("toggle-state", -1),
                "children": [node(child) for child in children]}

    print(json.dumps({"menu": menu, "root": node(root)}))


if __name__ == "__main__":
    if sys.argv[1] == "watch":
        watch("--no-host" not in sys.argv[2:])
    elif sys.argv[1] == "files":
        files()
    else:
        layout(sys.argv[2], sys.argv[3])
