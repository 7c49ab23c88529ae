"""The end-to-end tests' HTTPS stand-in of the service (tests/e2e/velmora_e2e.py), listening on
a container's loopback at the port built into the packages under test.

The stand-in runs in the test's own process: its listening socket is made while the thread is
in the container's network namespace, and stays there when the thread goes back, so the test
reads what the stand-in recorded directly.
"""
import contextlib
import ctypes
import os
import socketserver
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import velmora_e2e  # noqa: E402
from velmora_e2e import StandIn, wait_until  # noqa: E402,F401

CLONE_NEWNET = 0x40000000
GOOD = "good 203.0.113.7"


@contextlib.contextmanager
def in_network_namespace(path):
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"cannot enter the network namespace {path}")
        try:
            yield
        finally:
            if libc.setns(own, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "cannot return to the test's network namespace")
    finally:
        os.close(own)
        os.close(target)


@contextlib.contextmanager
def servers_bound_to(port):
    """The stand-in asks for any free port; the packages' built-in address names one."""
    original = socketserver.TCPServer.server_bind

    def bind(server):
        server.server_address = (server.server_address[0], port)
        original(server)

    socketserver.TCPServer.server_bind = bind
    try:
        yield
    finally:
        socketserver.TCPServer.server_bind = original


class Replies:
    """The stand-in's answer to an update: a line per host name in the request's order. A host
    name in `once` gets that line the first time it is asked for; one in `always` every time;
    any other is updated."""

    def __init__(self, always=None, once=None):
        self.always = dict(always or {})
        self.once = dict(once or {})

    def __call__(self, request):
        hosts = request.query.get("hostname", [""])[0].split(",")
        return "\n".join(self.once.pop(h, None) or self.always.get(h, GOOD) for h in hosts)


def start_stand_in(netns_path, port, certs, replies):
    velmora_e2e.CERTS = certs
    with in_network_namespace(netns_path), servers_bound_to(port):
        stand_in = StandIn()
    stand_in.update_reply = replies
    return stand_in


def logins(stand_in):
    """Every 'login:password' that reached the update endpoint, with the host names asked."""
    return [(request.credentials(), request.query.get("hostname", [""])[0])
            for request in stand_in.updates()]


def wait_for_login(stand_in, login, password, timeout=90):
    """The host names of the first update request with this login and password."""
    wanted = f"{login}:{password}"

    def seen():
        return next((hosts for credentials, hosts in logins(stand_in) if credentials == wanted),
                    None)

    return wait_until(seen, timeout, f"an update with the login {login!r} and its password",
                      step=0.2)
