#!/usr/bin/python3
"""Stands in for the settings executable: connects to the program over the channel it was
given, as the real one does, sends the calls that the test names (VELMORA_FAKE_CALLS, a JSON list
like CALLS) and writes each outcome as a JSON line to the file in VELMORA_FAKE_OUTCOMES. Then it
stays connected until the program ends."""
import json
import os
import socket
import sys

from gi.repository import Gio, GLib

TRAY_PATH = "/org/velmora/Client/Tray"
TRAY_INTERFACE = "org.velmora.Client.Tray"

# (method, D-Bus signature, arguments)
CALLS = [
    ("Invoke", "(ss)", ["get_version", ""]),
    ("Invoke", "(ss)", ["save_config", "not json"]),
    ("Invoke", "(ss)", ["save_config", '{"config": {"hosts": 1}}']),
    ("Invoke", "(ss)", ["no_such_command", "{}"]),
    ("Invoke", "(si)", ["save_config", 7]),
    ("Invoke", "(s)", ["get_config"]),
    ("Invoke", "()", []),
    ("Erase", "(s)", ["everything"]),
]


def main():
    stream = Gio.Socket.new_from_fd(socket.dup(3)).connection_factory_create_connection()
    channel = Gio.DBusConnection.new_sync(
        stream, None, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT, None, None)
    with open(os.environ["VELMORA_FAKE_OUTCOMES"], "w") as out:
        calls = json.loads(os.environ["VELMORA_FAKE_CALLS"]) if "VELMORA_FAKE_CALLS" in os.environ \
            else CALLS
        for method, signature, args in calls:
            try:
                reply = channel.call_sync(None, TRAY_PATH, TRAY_INTERFACE, method,
                                          GLib.Variant(signature, tuple(args)), None,
                                          Gio.DBusCallFlags.NONE, 5000, None)
                outcome = {"reply": reply.unpack()}
            except GLib.Error as error:
                name = Gio.DBusError.get_remote_error(error)
                Gio.DBusError.strip_remote_error(error)
                outcome = {"error": name, "message": error.message}
            out.write(json.dumps({"call": [method, signature, args], **outcome}) + "\n")
            out.flush()
    channel.connect("closed", lambda *_: sys.exit(0))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
