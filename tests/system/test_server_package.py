"""The server package as a home-server administrator meets it, under a real systemd: a minimal
Debian root with velmora-update alone installed, booted in a container whose loopback holds the
HTTPS stand-in of the service. Then the desktop package on top, in a second root, where the
service must behave the same.

What is asserted is what systemd, the journal and the stand-in saw: two template instances with
their own logins and their own users, neither able to read the other's settings; a restart after
an edit; SIGHUP reading the settings again; a lingering user's unit that starts at boot with
nobody logged in and applies an edit on reload; the English lines in the journal at their levels,
never a password or a control byte; systemd's exposure score of each unit.

The packages come from a build of their own (build/system-build) that reaches the stand-in and
trusts only the test authority. Roots are cached in build/system-root-cache; each run boots a
fresh copy. Run by `make test-system`, as root.
"""
import json
import os
import re
import time
import unittest
import urllib.parse

import system_root
from service_stand_in import Replies, start_stand_in, wait_for_login, wait_until
from system_root import Container, RootCache, fresh_root, log, nspawn_run, remove_root
from velmora_e2e import main

# Distinctive, with a space, '/' and '%' so that the percent-encoded form differs from the
# plain one; valid inside a TOML basic string.
ALPHA = ("alpha-login", "Alpha 5e1c/77%pw", ["alpha.example"])
ALPHA_EDITED = "Alpha 90ab/3d%new"
BETA = ("beta-login", "Beta 2f6d/08%pw", ["beta.example", "b.example"])
ADMIN = ("admin-login", "Admin 4c8a/1b%pw", ["home.example"])
ADMIN_EDITED = "Admin 6e02/a9%new"
PASSWORDS = (ALPHA[1], ALPHA_EDITED, BETA[1], ADMIN[1], ADMIN_EDITED)

# An unknown code with an escape sequence and a NUL, given once to the user unit's first pass.
ODD_REPLY = "weird\x1b[31m\x00 code"
ODD_LINE = ('home.example: the service answered "weird\\x1b[31m\\x00 code", '
            "which this program does not know")
NOHOST_LINE = "b.example: nohost \u2014 the service has no such host name"
EXPOSURE_AT_MOST = 1.5

INSTANCES = {"alpha": ALPHA, "beta": BETA}
USER = "admin"

# What only a desktop needs: GTK and GDK, the web engine, X11, Wayland and their drawing stack.
DESKTOP_LIBRARIES = re.compile(
    r"^(libgtk|libgdk|libwebkit|libjavascriptcore|libsoup|libdbusmenu|libx11|libxcb|libxau|"
    r"libxdmcp|libxext|libxrender|libxi\d|libxrandr|libxfixes|libxcursor|libxinerama|"
    r"libxcomposite|libxdamage|libxkbcommon|libxt\d|libxshmfence|libxxf86vm|libwayland|"
    r"libepoxy|libegl|libgl\d|libglx|libgles|libcairo|libpango|libatk|libatspi|x11-common|"
    r"xkb-data|adwaita-icon-theme)")

# Users seen per root (the classes run in the order of their names): the desktop package must
# leave the instances' users as they were.
USERS_SEEN = {}


def settings(login, password, hosts, interval=5):
    quoted = ", ".join(f'"{h}"' for h in hosts)
    return (f'hosts = [{quoted}]\nusername = "{login}"\npassword = "{password}"\n'
            f"interval = {interval}\n")


def password_forms(password):
    """As it is and percent-encoded, with upper- and lower-case hex digits."""
    encoded = urllib.parse.quote(password, safe="")
    return {password, encoded, re.sub("%[0-9A-F]{2}", lambda m: m.group().lower(), encoded)}


def desktop_libraries(packages):
    return sorted(name for name in packages if DESKTOP_LIBRARIES.match(name))


_packages = {}


def packages():
    if not _packages:
        system_root.require_host()
        _packages.update(system_root.build_packages(system_root.test_authority()))
    return _packages


def passwd_entry(root, user):
    with open(os.path.join(root, "etc/passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == user:
                return fields
    raise AssertionError(f"no user {user} in the root")


def write_root_file(root, path, text, mode, owner=(0, 0)):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)
    os.chmod(full, mode)
    os.chown(full, *owner)


def link_in_root(root, path, target):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    os.symlink(target, full)


def prepare(root, debs, lingering_user):
    """The packages installed without a network (their dependencies are in the cached root),
    the instances' settings, and a lingering user with the user unit enabled."""
    names = " ".join("/debs/" + os.path.basename(deb) for deb in debs)
    script = f"apt-get install -y -q {names}\n"
    if lingering_user:
        script += (f"useradd --create-home --shell /bin/sh {USER}\n"
                   f"install -d -m 0755 /var/lib/systemd/linger\n"
                   f"touch /var/lib/systemd/linger/{USER}\n")
    said = nspawn_run(root, script, timeout=600, network=False,
                      binds=[(os.path.dirname(debs[0]), "/debs")])
    log("\n".join(line for line in said.splitlines() if line.startswith("Setting up velmora")))

    os.makedirs(os.path.join(root, "etc/velmora"), mode=0o700, exist_ok=True)
    os.chmod(os.path.join(root, "etc/velmora"), 0o700)
    for name, (login, password, hosts) in INSTANCES.items():
        write_root_file(root, f"/etc/velmora/{name}.toml", settings(login, password, hosts), 0o600)

    # nspawn puts a stand-in on /proc/kmsg; in a user namespace of a unit's own (PrivateUsers=)
    # systemd cannot mount over it for ProtectKernelLogs= and the unit fails with 226/NAMESPACE.
    # A machine of its own has no such mount.
    write_root_file(root, "/etc/systemd/system/container-kmsg-unmount.service",
                    "[Unit]\nDescription=Remove the container manager's /proc/kmsg\n"
                    "DefaultDependencies=no\nBefore=sysinit.target\n"
                    "[Service]\nType=oneshot\nExecStart=/bin/umount /proc/kmsg\n", 0o644)
    link_in_root(root, "/etc/systemd/system/sysinit.target.wants/container-kmsg-unmount.service",
                 "../container-kmsg-unmount.service")

    if lingering_user:
        entry = passwd_entry(root, USER)
        owner, home = (int(entry[2]), int(entry[3])), entry[5]
        for folder in (".config", ".config/velmora-client", ".config/systemd",
                       ".config/systemd/user", ".config/systemd/user/default.target.wants"):
            path = os.path.join(root, home.lstrip("/"), folder)
            os.makedirs(path, exist_ok=True)
            os.chown(path, *owner)
        write_root_file(root, f"{home}/.config/velmora-client/config.toml", settings(*ADMIN),
                        0o600, owner)
        # What `systemctl --user enable velmora-update` makes.
        wants = f"{home}/.config/systemd/user/default.target.wants/velmora-update.service"
        link_in_root(root, wants, "/usr/lib/systemd/user/velmora-update.service")
        os.lchown(os.path.join(root, wants.lstrip("/")), *owner)


class BootedRoot(unittest.TestCase):
    """A fresh copy of a cached root with the packages installed, booted once for the class
    with the stand-in on its loopback; powered off after the last test, also after a failure."""

    name = ""
    lingering_user = False
    replies = None

    @classmethod
    def role_debs(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        started = time.monotonic()
        debs = cls.role_debs()
        cache = RootCache()
        scratch = os.path.join(system_root.WORK, "system-run", cls.name + "-cache")
        tarball = cache.with_dependencies_of(cls.name, debs, scratch)
        ready = time.monotonic()
        cls.root = fresh_root(tarball, cls.name)
        cls.addClassCleanup(remove_root, cls.root)
        prepare(cls.root, debs, cls.lingering_user)
        cls.container = Container(cls.root, cls.name)
        cls.addClassCleanup(cls.container.close)
        cls.stand_in = start_stand_in(cls.container.netns_path, system_root.STAND_IN_PORT,
                                      os.path.join(system_root.WORK, "system-ca"), cls.replies)
        cls.addClassCleanup(cls.stand_in.close)
        cls.container.boot()
        log(f"{cls.name}: packages and cached root in {ready - started:.0f} s, "
            f"copied, installed and booted in {time.monotonic() - ready:.0f} s")

    # --- what the tests ask systemd -----------------------------------------------------------

    def show(self, unit, *properties, user=False):
        command = ["systemctl", "show", unit] + [f"-p{p}" for p in properties]
        if user:
            done = self.container.as_user(USER, self.uid(), command[:1] + ["--user"] + command[1:])
        else:
            done = self.container.run(command)
        return dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)

    def uid(self):
        return int(passwd_entry(self.root, USER)[2])

    def journal(self, *matches, output="cat"):
        return self.container.run(["journalctl", "-b", "--no-pager", "-o", output, *matches]).stdout

    def wait_for_journal_line(self, line, *matches, timeout=30):
        wait_until(lambda: line in self.journal(*matches).splitlines(), timeout,
                   f"the journal line {line!r}", step=0.5)

    def closure(self):
        listed = self.container.run(["dpkg-query", "-W", "-f",
                                     "${db:Status-Status} ${Package} ${Version}\n"]).stdout
        installed = [line.split(" ", 1)[1] for line in listed.splitlines()
                     if line.startswith("installed ")]
        log(f"{len(installed)} packages installed:\n" + "\n".join(installed))
        return [line.split(" ")[0] for line in installed]

    def check_instances_update_as_their_own_users(self):
        self.container.run(["systemctl", "enable", "--now"]
                           + [f"velmora-update@{name}" for name in INSTANCES])
        seen = {}
        for name, (login, password, hosts) in INSTANCES.items():
            with self.subTest(instance=name):
                self.assertEqual(wait_for_login(self.stand_in, login, password), ",".join(hosts))
                shown = self.show(f"velmora-update@{name}.service", "User", "UID", "ActiveState",
                                  "MainPID")
                log(f"velmora-update@{name}: {shown}")
                self.assertEqual(shown["ActiveState"], "active")
                self.assertNotIn(shown["UID"], ("", "0", "[not set]"))
                seen[name] = (shown["User"], shown["UID"])
        self.assertEqual(len(set(user for user, _ in seen.values())), len(INSTANCES), seen)
        self.assertEqual(len(set(uid for _, uid in seen.values())), len(INSTANCES), seen)
        USERS_SEEN[self.name] = seen
        return seen


class Step1ServerPackageAlone(BootedRoot):
    name = "server"
    lingering_user = True

    @classmethod
    def role_debs(cls):
        return [packages()["server"]]

    @classmethod
    def setUpClass(cls):
        cls.replies = Replies(always={"b.example": "nohost"}, once={"home.example": ODD_REPLY})
        super().setUpClass()

    def test_1_the_package_brings_nothing_of_a_desktop(self):
        installed = self.closure()
        self.assertIn("velmora-update", installed)
        self.assertNotIn("velmora-client", installed)
        self.assertEqual(desktop_libraries(installed), [])

    def test_2_instances_update_with_their_logins_as_their_own_users(self):
        self.check_instances_update_as_their_own_users()

    def test_3_an_instance_cannot_read_another_instances_settings(self):
        pids = {name: self.show(f"velmora-update@{name}.service", "MainPID")["MainPID"]
                for name in INSTANCES}
        uids = {name: self.show(f"velmora-update@{name}.service", "UID")["UID"]
                for name in INSTANCES}
        beta_settings = (f"/proc/{pids['beta']}/root/run/credentials/"
                         "velmora-update@beta.service/settings.toml")

        def inside(name):
            """A process of the instance's user in the instance's own mount namespace."""
            return ["nsenter", "-t", pids[name], "-m", "-S", uids[name], "-G", uids[name]]

        def outside(name):
            """A process of the instance's user with the container's view of /proc."""
            return ["setpriv", f"--reuid={uids[name]}", f"--regid={uids[name]}",
                    "--clear-groups"]

        cases = [
            # The path is right: the instance itself reads its settings there.
            ("beta, in its own namespaces", inside("beta"), True),
            ("alpha, in its own namespaces", inside("alpha"), False),
            ("alpha's user, with the container's /proc", outside("alpha"), False),
        ]
        for what, reader, allowed in cases:
            with self.subTest(reader=what):
                done = self.container.run(reader + ["cat", beta_settings], check=False)
                if allowed:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(f'username = "{BETA[0]}"', done.stdout)
                else:
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertNotIn(BETA[1], done.stdout)
                    self.assertRegex(done.stderr, "Permission denied|No such file or directory")

    def test_4_a_restart_applies_an_edited_settings_file(self):
        unit = "velmora-update@alpha.service"
        before = self.show(unit, "MainPID")["MainPID"]
        login, _, hosts = ALPHA
        self.container.write("/etc/velmora/alpha.toml", settings(login, ALPHA_EDITED, hosts))
        self.container.run(["systemctl", "restart", unit])
        self.assertEqual(wait_for_login(self.stand_in, login, ALPHA_EDITED), ",".join(hosts))
        after = self.show(unit, "MainPID", "ActiveState")
        self.assertEqual(after["ActiveState"], "active")
        self.assertNotEqual(after["MainPID"], before)

    def test_5_a_hangup_reads_the_settings_again(self):
        unit = "velmora-update@alpha.service"
        before = self.show(unit, "MainPID")["MainPID"]
        self.container.run(["systemctl", "kill", "-s", "HUP", unit])
        self.wait_for_journal_line(
            "reading the settings again from /run/credentials/velmora-update@alpha.service/"
            "settings.toml", "-u", unit)
        after = self.show(unit, "MainPID", "ActiveState")
        self.assertEqual(after, {"MainPID": before, "ActiveState": "active"})

    def test_6_a_lingering_users_unit_starts_at_boot_and_reloads(self):
        # Nobody has logged in: the unit runs because the user lingers.
        self.assertEqual(self.container.run(["loginctl", "list-sessions", "--no-legend"]).stdout
                         .strip(), "")
        user_state = self.container.run(["loginctl", "show-user", USER, "-pLinger",
                                         "-pState"]).stdout.split()
        self.assertEqual(sorted(user_state), ["Linger=yes", "State=lingering"])
        login, password, hosts = ADMIN
        self.assertEqual(wait_for_login(self.stand_in, login, password), ",".join(hosts))
        before = self.show("velmora-update.service", "MainPID", "ActiveState", user=True)
        self.assertEqual(before["ActiveState"], "active")

        self.container.as_user(USER, self.uid(), [
            "sh", "-ec", 'cat > "$HOME/.config/velmora-client/config.toml"'],
            input=settings(login, ADMIN_EDITED, hosts))
        self.container.as_user(USER, self.uid(),
                               ["systemctl", "--user", "reload", "velmora-update.service"])
        self.assertEqual(wait_for_login(self.stand_in, login, ADMIN_EDITED), ",".join(hosts))
        # Read again by the same process, not restarted.
        self.assertEqual(self.show("velmora-update.service", "MainPID", "ActiveState", user=True),
                         before)

    def test_7_the_journal_has_the_english_lines_and_nothing_else(self):
        user_unit = ["_SYSTEMD_USER_UNIT=velmora-update.service", f"_UID={self.uid()}"]
        cases = [
            ("velmora-update@alpha", ["-u", "velmora-update@alpha.service"],
             ["1 of 1 host name updated"]),
            ("velmora-update@beta", ["-u", "velmora-update@beta.service"],
             ["1 of 2 host names updated", NOHOST_LINE]),
            ("the user unit", user_unit,
             ["0 of 1 host name updated", ODD_LINE, "1 of 1 host name updated"]),
        ]
        for what, matches, expected in cases:
            with self.subTest(unit=what):
                lines = self.journal(*matches).splitlines()
                for line in expected:
                    self.assertIn(line, lines)

        # Every line of the program as the journal keeps it: text, no control byte, at the
        # level its prefix gave.
        entries = [json.loads(line) for line in
                   self.journal("SYSLOG_IDENTIFIER=velmora-update", output="json").splitlines()]
        self.assertTrue(entries)
        for entry in entries:
            message = entry.get("MESSAGE")
            self.assertIsInstance(message, str, f"a binary or missing message: {entry}")
            self.assertFalse([c for c in message if ord(c) < 0x20 or ord(c) == 0x7F], message)
            self.assertNotRegex(message, r"^<\d>")
            # The sandbox refuses nothing the program needs: GLib would say so in its own words.
            self.assertNotRegex(message, r"CRITICAL|WARNING \*\*|Operation not permitted", message)
        levels = {}
        for entry in entries:
            levels.setdefault(entry["MESSAGE"], set()).add(entry.get("PRIORITY"))
        for line, priority in (("1 of 1 host name updated", "6"),
                               ("1 of 2 host names updated", "4"), (NOHOST_LINE, "4"),
                               ("0 of 1 host name updated", "3"), (ODD_LINE, "4")):
            with self.subTest(line=line):
                self.assertEqual(levels.get(line), {priority})

        everything = self.journal(output="export")
        for password in PASSWORDS:
            for form in password_forms(password):
                with self.subTest(password_form=form):
                    self.assertNotIn(form, everything)

    def test_8_each_units_exposure_is_low(self):
        overall = re.compile(r"Overall exposure level for (\S+): (\d+\.\d+)")
        cases = [
            ("velmora-update@alpha.service",
             lambda: self.container.run(["systemd-analyze", "security", "--no-pager",
                                         "velmora-update@alpha.service"])),
            (f"velmora-update.service of {USER}",
             lambda: self.container.as_user(USER, self.uid(), [
                 "systemd-analyze", "--user", "security", "--no-pager",
                 "velmora-update.service"])),
        ]
        for what, analyze in cases:
            with self.subTest(unit=what):
                shown = analyze().stdout
                found = overall.search(shown)
                self.assertIsNotNone(found, shown)
                log(f"{what}: {found.group(0)}")
                if float(found.group(2)) > EXPOSURE_AT_MOST:
                    log("\n".join(line for line in shown.splitlines()
                                  if line.startswith("\u2717")))
                self.assertLessEqual(float(found.group(2)), EXPOSURE_AT_MOST)


class Step2DesktopPackageOnTop(BootedRoot):
    """Both packages, installed before boot into a root that has the desktop's libraries."""

    name = "desktop"

    @classmethod
    def role_debs(cls):
        return [packages()["server"], packages()["desktop"]]

    @classmethod
    def setUpClass(cls):
        cls.replies = Replies(always={"b.example": "nohost"})
        super().setUpClass()

    def test_1_both_packages_are_installed(self):
        installed = self.closure()
        self.assertIn("velmora-update", installed)
        self.assertIn("velmora-client", installed)
        # The same test that the server root passes finds the desktop here.
        self.assertIn("libgtk-3-0", desktop_libraries(installed))
        self.assertIn("libwebkit2gtk-4.1-0", desktop_libraries(installed))

    def test_2_instances_update_as_before(self):
        seen = self.check_instances_update_as_their_own_users()
        if "server" not in USERS_SEEN:
            self.fail("the server root's instances were never seen to run: nothing to compare")
        self.assertEqual(seen, USERS_SEEN["server"])


if __name__ == "__main__":
    main()
