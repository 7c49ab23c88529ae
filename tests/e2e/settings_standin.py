#!/usr/bin/python3
"""Stands in for a settings executable that misbehaves in the way its argument names. Each start
appends its process id to the file in VELMORA_STANDIN_STARTS.

  exit-at-once   connects to the program, then exits with 101
  hang           connects, then stops itself (SIGSTOP): it never answers Show
  crash-shown    connects, answers Show, then aborts half a second later
"""
import os
import signal
import socket
import sys

from gi.repository import Gio, GLib

SETTINGS_XML = """<node>
  <interface name="org.velmora.Client.Settings">
    <method name="Show"><arg name="activation_token" type="s" direction="in"/></method>
  </interface>
</node>"""


def main():
    mode = sys.argv[1]
    with open(os.environ["VELMORA_STANDIN_STARTS"], "a") as starts:
        starts.write(f"{os.getpid()}\n")
    stream = Gio.Socket.new_from_fd(socket.dup(3)).connection_factory_create_connection()
    channel = Gio.DBusConnection.new_sync(
        stream, None, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)
    if mode == "exit-at-once":
        sys.exit(101)
    if mode == "hang":
        os.kill(os.getpid(), signal.SIGSTOP)

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        invocation.return_value(None)
        GLib.timeout_add(500, os.abort)

    info = Gio.DBusNodeInfo.new_for_xml(SETTINGS_XML).interfaces[0]
    channel.register_object("/org/velmora/Client/Settings", info, on_call, None, None)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
