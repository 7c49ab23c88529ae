"""What the tests of the packages under a real systemd stand on.

- `build_packages()`: the Debian packages of a build of its own that reaches the stand-in of the
  service (https://127.0.0.1:8443/) and trusts only the test authority.
- `RootCache`: a minimal Debian root made by mmdebstrap from the machine's own mirror, kept as a
  tarball in the build folder and keyed by what went into it; on top of it, roots that hold
  the dependencies of given packages (downloaded once, with the mirror reachable), so that each
  run installs the packages themselves without a network.
- `Container`: a fresh copy of such a root booted with systemd as PID 1 in systemd-nspawn, on a
  network namespace of its own (loopback only) made before boot, so that the stand-in listens
  before the first unit starts. Commands run inside through nsenter. Closing powers it off and
  removes what nspawn leaves on the host, also after a failure.

Every wait is bounded; every command has a time limit.
"""
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VELMORA_SYSTEM_SOURCE", os.path.normpath(os.path.join(HERE, "..", "..")))
WORK = os.environ.get("VELMORA_SYSTEM_WORK", os.path.join(SOURCE, "build"))
MAKE_TEST_CA = os.environ.get("VELMORA_SYSTEM_MAKE_CA", "")
WERROR = os.environ.get("VELMORA_SYSTEM_WERROR", "OFF")
JOBS = "2"

STAND_IN_PORT = 8443
STAND_IN_URL = f"https://127.0.0.1:{STAND_IN_PORT}/"

SUITE = "bookworm"
BASE_PACKAGES = ("systemd", "systemd-sysv", "dbus", "libpam-systemd", "ca-certificates")
# A shell with a clean search path for commands inside roots; the host's may name its own tools.
INSIDE_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
              "LANG": "C.UTF-8", "SYSTEMD_PAGER": "", "SYSTEMD_COLORS": "0",
              "DEBIAN_FRONTEND": "noninteractive"}
HOST_TOOLS = ("mmdebstrap", "systemd-nspawn", "nsenter", "ip", "openssl")


def log(text):
    print(text, flush=True)


def run(command, timeout, **kwargs):
    """A host command that must succeed; what it wrote is in the failure."""
    done = subprocess.run(command, capture_output=True, encoding="utf-8", errors="replace",
                          timeout=timeout, **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(command)} failed ({done.returncode}):\n"
                             f"{done.stdout[-4000:]}{done.stderr[-4000:]}")
    return done.stdout


def require_host():
    if os.geteuid() != 0:
        raise AssertionError("the system test boots containers and must run as root")
    missing = [tool for tool in HOST_TOOLS if shutil.which(tool) is None]
    if missing:
        raise AssertionError(f"not installed: {', '.join(missing)}; "
                             "run scripts/install-system-test.sh (make test-system does)")
    if not MAKE_TEST_CA or not os.access(MAKE_TEST_CA, os.X_OK):
        raise AssertionError(f"no test authority maker at {MAKE_TEST_CA!r}: build make_test_ca "
                             "(make test-system does)")


# --- the packages ------------------------------------------------------------------------------

def test_authority():
    """The folder with ca.pem, server.pem and server.key: made once per build folder by the
    end-to-end tests' maker, which writes ca.pem last."""
    folder = os.path.join(WORK, "system-ca")
    if not os.path.exists(os.path.join(folder, "ca.pem")):
        run([MAKE_TEST_CA, folder], timeout=60)
    return folder


def build_packages(authority):
    """{'server': path, 'desktop': path} of the packages built to reach the stand-in."""
    build = os.path.join(WORK, "system-build")
    started = time.monotonic()
    run(["cmake", "-S", SOURCE, "-B", build,
         f"-DVELMORA_UPDATE_URL={STAND_IN_URL}",
         f"-DVELMORA_MANIFEST_URL={STAND_IN_URL}client/version.json",
         f"-DVELMORA_TRUST_ROOTS={os.path.join(authority, 'ca.pem')}",
         "-DVELMORA_TESTS=OFF", "-DVELMORA_E2E=OFF", "-DVELMORA_BENCH=OFF",
         f"-DVELMORA_WERROR={WERROR}"], timeout=300)
    run(["cmake", "--build", build, "-j", JOBS], timeout=1500)
    # A folder of their own, emptied first: a package left from an older build never counts.
    debs = os.path.join(build, "debs")
    shutil.rmtree(debs, ignore_errors=True)
    run(["cpack", "-G", "DEB", "-B", debs], timeout=600, cwd=build)
    found = {}
    for role, name in (("server", "velmora-update"), ("desktop", "velmora-client")):
        matches = glob.glob(os.path.join(debs, f"{name}_*.deb"))
        if len(matches) != 1:
            made = sorted(os.path.basename(p) for p in glob.glob(os.path.join(debs, "*.deb")))
            raise AssertionError(f"expected one {name}_*.deb, the build made {made}")
        found[role] = matches[0]
    log(f"packages built in {time.monotonic() - started:.0f} s: "
        + ", ".join(os.path.basename(p) for p in found.values()))
    return found


def package_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field], timeout=30).strip()


# --- roots ---------------------------------------------------------------------------------------

def machine_mirror():
    """The Debian archive that the machine's own apt sources name."""
    candidates = glob.glob("/etc/apt/sources.list.d/*.sources") + glob.glob(
        "/etc/apt/sources.list.d/*.list") + ["/etc/apt/sources.list"]
    for path in candidates:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        for uri in re.findall(r"^\s*URIs:\s*(\S+)", text, re.M) + re.findall(
                r"^\s*deb\s+(?:\[[^]]*\]\s+)?(\S+)", text, re.M):
            if uri.rstrip("/").endswith("/debian"):
                return uri
    raise AssertionError("no Debian archive in the machine's apt sources")


def nspawn_run(root, script, timeout, network=True, binds=()):
    """A shell script in the root, not booted (package installation, users)."""
    command = ["systemd-nspawn", "-q", "-D", root, "--register=no", "--keep-unit"]
    if not network:
        command.append("--private-network")
    command += [f"--bind-ro={source}:{target}" for source, target in binds]
    command += ["sh", "-ec", script]
    try:
        return run(command, timeout=timeout, env=INSIDE_ENV)
    finally:
        remove_nspawn_leftovers()


def extract(tarball, root):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    run(["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-xpf", tarball, "-C", root],
        timeout=600)


def pack(root, tarball):
    """Written beside its name and renamed: a half-written cache never counts."""
    partial = tarball + ".partial"
    run(["tar", "--numeric-owner", "--xattrs", "--xattrs-include=*", "-cf", partial, "-C", root,
         "."], timeout=900)
    os.replace(partial, tarball)


def short_hash(value):
    return hashlib.sha256(json.dumps(value, sort_keys=True).encode()).hexdigest()[:16]


class RootCache:
    """Tarballs in build/system-root-cache, never changed once written."""

    def __init__(self):
        self.folder = os.path.join(WORK, "system-root-cache")
        os.makedirs(self.folder, exist_ok=True)
        self.mirror = machine_mirror()
        self.base_key = short_hash([SUITE, "minbase", BASE_PACKAGES, self.mirror])

    def _keep_only(self, prefix, keep):
        for path in glob.glob(os.path.join(self.folder, prefix + "-*.tar*")):
            if os.path.basename(path) != os.path.basename(keep):
                os.remove(path)

    def base(self):
        tarball = os.path.join(self.folder, f"base-{self.base_key}.tar")
        if os.path.exists(tarball):
            return tarball
        started = time.monotonic()
        partial = tarball + ".partial.tar"  # mmdebstrap writes a tarball for a name ending .tar
        run(["mmdebstrap", "--variant=minbase", "--include=" + ",".join(BASE_PACKAGES), SUITE,
             partial, self.mirror], timeout=1500)
        os.replace(partial, tarball)
        self._keep_only("base", tarball)
        log(f"minimal root made in {time.monotonic() - started:.0f} s")
        return tarball

    def with_dependencies_of(self, name, debs, scratch):
        """The base root with everything the packages need from the archive, installed as apt
        installs it for `apt-get install ./PACKAGE.deb` (with recommends); the packages
        themselves are removed again. Keyed by what the packages declare."""
        declared = [[os.path.basename(deb).split("_")[0]]
                    + [package_field(deb, f) for f in ("Depends", "Pre-Depends", "Recommends")]
                    for deb in debs]
        tarball = os.path.join(self.folder,
                               f"{name}-{short_hash([self.base_key, declared])}.tar")
        if os.path.exists(tarball):
            return tarball
        started = time.monotonic()
        extract(self.base(), scratch)
        folder = os.path.dirname(debs[0])
        names = " ".join(os.path.basename(deb).split("_")[0] for deb in debs)
        inside = " ".join("/debs/" + os.path.basename(deb) for deb in debs)
        nspawn_run(scratch, f"apt-get update -qq; apt-get install -y -qq {inside}; "
                   f"dpkg --purge {names}; apt-get clean; rm -rf /var/lib/apt/lists/*",
                   timeout=1500, binds=[(folder, "/debs")])
        pack(scratch, tarball)
        shutil.rmtree(scratch, ignore_errors=True)
        self._keep_only(name, tarball)
        log(f"root with the dependencies of {names} made in {time.monotonic() - started:.0f} s")
        return tarball


# --- what nspawn leaves on the host --------------------------------------------------------------

def _own_cgroup_folders():
    """The folders of this process's cgroup in the hierarchies where nspawn makes its
    'payload' and 'supervisor' groups: the unified one and systemd's named one."""
    paths = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            paths[controllers] = path.lstrip("/")
    folders = []
    with open("/proc/self/mounts") as f:
        for line in f:
            _, mount_point, fstype, options = line.split()[:4]
            if fstype == "cgroup2" and "" in paths:
                folders.append(os.path.join(mount_point, paths[""]))
            elif fstype == "cgroup" and "name=systemd" in options.split(","):
                folders.append(os.path.join(mount_point, paths.get("name=systemd", "")))
    return folders


def _remove_empty_tree(top):
    """rmdir from the leaves up; a group that still has processes stays."""
    if not os.path.isdir(top):
        return
    for folder, _, _ in sorted(os.walk(top), key=lambda entry: -entry[0].count("/")):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def remove_nspawn_leftovers():
    for folder in _own_cgroup_folders():
        for group in ("payload", "supervisor"):
            _remove_empty_tree(os.path.join(folder, group))
    _remove_empty_tree("/run/systemd/nspawn")


# --- the booted container ------------------------------------------------------------------------

def remove_stale_network_namespaces():
    """Those of an earlier run that was killed before it could clean up."""
    for name in os.listdir("/run/netns") if os.path.isdir("/run/netns") else []:
        found = re.fullmatch(r"velmora-[a-z]+-(\d+)", name)
        if found and not os.path.exists(f"/proc/{found.group(1)}"):
            subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)


class Container:
    """A root booted under systemd; `run()` acts inside it as root."""

    def __init__(self, root, name):
        remove_stale_network_namespaces()
        remove_nspawn_leftovers()
        self.root = root
        self.netns = f"velmora-{name}-{os.getpid()}"
        self.log_path = root.rstrip("/") + ".boot.log"
        self.process = None
        self.pid = None
        run(["ip", "netns", "add", self.netns], timeout=30)
        run(["ip", "-n", self.netns, "link", "set", "lo", "up"], timeout=30)

    @property
    def netns_path(self):
        return f"/run/netns/{self.netns}"

    def boot(self, timeout=180):
        self.boot_log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            ["systemd-nspawn", "-D", self.root, "-b", "--register=no", "--keep-unit",
             f"--network-namespace-path={self.netns_path}"],
            stdin=subprocess.DEVNULL, stdout=self.boot_log, stderr=subprocess.STDOUT,
            env=INSIDE_ENV)
        deadline = time.monotonic() + timeout
        self.pid = self._wait_for_init(deadline)
        state = ""
        while time.monotonic() < deadline:
            state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.5)
        if state == "degraded":
            failed = self.run(["systemctl", "--failed", "--no-legend"], check=False).stdout
            raise AssertionError(f"the container booted degraded; failed units:\n{failed}"
                                 + self.journal_tail())
        if state != "running":
            raise AssertionError(f"the container is not running after {timeout} s "
                                 f"(state {state!r})\n" + self.boot_output())

    def _wait_for_init(self, deadline):
        """nspawn's only child once it is systemd in a PID namespace of its own."""
        own = os.readlink("/proc/self/ns/pid")
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"systemd-nspawn ended with {self.process.returncode}\n"
                                     + self.boot_output())
            children = []
            for task in glob.glob(f"/proc/{self.process.pid}/task/*/children"):
                try:
                    with open(task) as f:
                        children += f.read().split()
                except OSError:
                    pass
            if len(children) == 1:
                child = children[0]
                try:
                    with open(f"/proc/{child}/comm") as f:
                        comm = f.read().strip()
                    if comm == "systemd" and os.readlink(f"/proc/{child}/ns/pid") != own:
                        return int(child)
                except OSError:
                    pass
            time.sleep(0.1)
        raise AssertionError("systemd did not start in the container\n" + self.boot_output())

    def boot_output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()[-6000:].decode(errors="replace")
        except OSError:
            return ""

    def journal_tail(self):
        return self.run(["journalctl", "-b", "--no-pager", "-n", "80"], check=False).stdout

    def run(self, command, check=True, timeout=60, input=None):
        # Bytes that are not UTF-8 stay visible to the test as lone surrogates.
        done = subprocess.run(["nsenter", "-t", str(self.pid), "-a", *command],
                              capture_output=True, encoding="utf-8", errors="surrogateescape",
                              timeout=timeout, input=input, env=INSIDE_ENV)
        if check and done.returncode != 0:
            raise AssertionError(f"in the container: {' '.join(command)} failed "
                                 f"({done.returncode}):\n{done.stdout}{done.stderr}")
        return done

    def as_user(self, user, uid, command, **kwargs):
        """A command as a user who is not logged in, with their service manager at hand."""
        return self.run(["runuser", "-u", user, "--", "env", f"XDG_RUNTIME_DIR=/run/user/{uid}",
                         *command], **kwargs)

    def write(self, path, text, **kwargs):
        """Writes a file from inside, as an administrator would: an existing file keeps its
        owner and mode."""
        return self.run(["sh", "-ec", 'cat > "$1"', "sh", path], input=text, **kwargs)

    def close(self):
        """Powers off (systemd inside first, then nspawn's own signal, then a kill); removes
        the network namespace and what nspawn leaves on the host."""
        try:
            if self.process and self.process.poll() is None:
                steps = [(signal.SIGTERM, 30), (signal.SIGKILL, 30)]
                if self.pid:
                    try:
                        self.run(["systemctl", "poweroff", "--no-block"], check=False,
                                 timeout=20)
                        steps.insert(0, (None, 60))
                    except subprocess.TimeoutExpired:
                        pass
                for stop, seconds in steps:
                    if stop is not None:
                        self.process.send_signal(stop)
                    try:
                        self.process.wait(seconds)
                        break
                    except subprocess.TimeoutExpired:
                        continue
        finally:
            if self.process:
                self.boot_log.close()
            remove_nspawn_leftovers()
            subprocess.run(["ip", "netns", "delete", self.netns], capture_output=True,
                           timeout=30)


def fresh_root(tarball, name):
    """A copy of a cached root to boot and change; the cache stays as it was."""
    root = os.path.join(WORK, "system-run", name)
    extract(tarball, root)
    return root


def remove_root(root):
    shutil.rmtree(root, ignore_errors=True)
    for leftover in (root + ".boot.log",):
        if os.path.exists(leftover):
            os.remove(leftover)
