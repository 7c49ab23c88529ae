#!/usr/bin/python3
"""test_check_package.py CLIENT-DEB SERVER-DEB APPSTREAM-ID: the package check refuses packages
that lack what a user needs, and names each missing piece. Each case repacks one of the built
packages with a fault."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DEB, SERVER_DEB, APPSTREAM_ID = sys.argv[1:4]
SETTINGS = "/usr/libexec/velmora-client/velmora-settings"
ICON_22 = "/usr/share/icons/hicolor/22x22/apps/velmora-client.png"
SCALABLE = "/usr/share/icons/hicolor/scalable/apps/velmora-client.svg"
SERVICE = "/usr/bin/velmora-update"
USER_UNIT = "/usr/lib/systemd/user/velmora-update.service"
SYSTEM_UNIT = "/usr/lib/systemd/system/velmora-update@.service"
EXAMPLE = "/usr/share/doc/velmora-update/examples/home.toml"

CASES = [
    dict(name="no settings executable", remove=[SETTINGS], said=[f"missing {SETTINGS}"]),
    dict(name="an icon size missing", remove=[ICON_22], said=[f"missing {ICON_22}"]),
    dict(name="every missing piece is named", remove=[SETTINGS, ICON_22, SCALABLE],
         said=[f"missing {path}" for path in (SETTINGS, ICON_22, SCALABLE)] + ["3 problem(s)"]),
    dict(name="a settings executable nobody may run", make_plain=[SETTINGS],
         said=[f"{SETTINGS} has mode -rw-r--r--, expected -rwxr-xr-x"]),
    dict(name="no program for machines without a desktop", package="server", remove=[SERVICE],
         said=[f"missing {SERVICE}"]),
    dict(name="no systemd units", package="server", remove=[USER_UNIT, SYSTEM_UNIT],
         said=[f"missing {USER_UNIT}", f"missing {SYSTEM_UNIT}", "2 problem(s)"]),
    dict(name="no example settings file", package="server", remove=[EXAMPLE],
         said=[f"missing {EXAMPLE}"]),
]


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


class IncompletePackages(unittest.TestCase):
    def check(self, client, server):
        return run("bash", os.path.join(HERE, "check-package.sh"), client, server, APPSTREAM_ID)

    def test_the_built_packages_pass(self):
        result = self.check(CLIENT_DEB, SERVER_DEB)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_package_with_a_fault_fails_and_names_it(self):
        for case in CASES:
            with self.subTest(case["name"]), tempfile.TemporaryDirectory() as work:
                tree = os.path.join(work, "tree")
                server = case.get("package") == "server"
                original = SERVER_DEB if server else CLIENT_DEB
                self.assertEqual(run("dpkg-deb", "-R", original, tree).returncode, 0)
                for path in case.get("remove", []):
                    os.remove(tree + path)
                for path in case.get("make_plain", []):
                    os.chmod(tree + path, stat.S_IRUSR | stat.S_IWUSR | stat.S_IRGRP | stat.S_IROTH)
                faulty = os.path.join(work, "faulty.deb")
                built = run("dpkg-deb", "--root-owner-group", "-b", tree, faulty)
                self.assertEqual(built.returncode, 0, built.stderr)

                result = self.check(CLIENT_DEB, faulty) if server else self.check(faulty, SERVER_DEB)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                for text in case["said"]:
                    self.assertIn(text, result.stderr)
                reported = [line for line in result.stderr.splitlines() if "missing" in line]
                self.assertEqual(len(reported), len(case.get("remove", [])), result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
