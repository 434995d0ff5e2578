#!/usr/bin/python3
"""A desktop notification server for tests, on the session bus it is started
in: it owns org.freedesktop.Notifications, answers as a server that shows
body text, and writes every Notify call to LOG as one JSON line (app_name,
replaces_id, summary, body). Nothing is shown anywhere.

    notification_server.py LOG
"""

import json
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""


def main():
    log = open(sys.argv[1], "a", buffering=1)
    last_id = 0

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        nonlocal last_id
        if method == "Notify":
            app_name, replaces_id, _icon, summary, body, _actions, _hints, _timeout = parameters.unpack()
            log.write(json.dumps({"app_name": app_name, "replaces_id": replaces_id,
                                  "summary": summary, "body": body}) + "\n")
            last_id = replaces_id or last_id + 1
            invocation.return_value(GLib.Variant("(u)", (last_id,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test", "depthpane", "1", "1.2")))
        else:
            invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications",
                                   Gio.BusNameOwnerFlags.NONE, None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
