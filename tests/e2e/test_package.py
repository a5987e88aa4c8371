"""The Debian package end to end: built from the tested binary's tree, installed into this
machine, one task run with it as the service user, purged again. Needs root and dpkg."""

import fcntl
import grp
import os
import pathlib
import pwd
import re
import shutil
import stat
import subprocess
import time

import pytest
from runnerapi import RC_TOKEN, task

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = "quillbay-runner"
UNIT = "/lib/systemd/system/quillbay-runner.service"
ENABLED = "/etc/systemd/system/multi-user.target.wants/quillbay-runner.service"
MASK = "/etc/systemd/system/quillbay-runner.service"
# What the package's scripts create beside its files, and purge deletes.
STATE_DIRS = ["/etc/quillbay-runner", "/var/lib/quillbay", "/var/log/quillbay-runner"]

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("dpkg") is None,
                                reason="installing a package needs root and dpkg")


def dpkg(*args):
    """Runs dpkg, waiting while another package tool holds its lock; gives the CompletedProcess."""
    for _ in range(60):
        out = subprocess.run(["dpkg", *args], capture_output=True, text=True, timeout=300)
        if out.returncode == 0 or "lock" not in out.stderr:
            return out
        time.sleep(2)
    return out


def installed():
    out = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE],
                         capture_output=True, text=True)
    return out.returncode == 0 and out.stdout not in ("", "not-installed")


def purge():
    out = dpkg("--purge", PACKAGE)
    assert out.returncode == 0, out.stderr


@pytest.fixture(scope="module")
def deb(binary, tmp_path_factory):
    """The package of the tested binary (scripts/package checks it with lintian)."""
    out_dir = tmp_path_factory.mktemp("deb")
    build_dir = pathlib.Path(binary).resolve().parents[1]
    result = subprocess.run([str(ROOT / "scripts" / "package"), "--build-dir", str(build_dir),
                             "--out", str(out_dir)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    debs = list(out_dir.glob(f"{PACKAGE}_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture
def system_package():
    """Holds this machine's installation of the package for one test (other test runs here
    wait), starting from a purged state; purges again at the end."""
    with open("/tmp/quillbay-runner-package-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed():  # left over from an interrupted run
            purge()
        yield
        if installed():
            purge()


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(quillbay-runner VERSION ([0-9.]+)", text).group(1)


def mode_and_owner(path):
    st = os.stat(path)
    return (stat.S_IMODE(st.st_mode), pwd.getpwuid(st.st_uid).pw_name,
            grp.getgrgid(st.st_gid).gr_name)


def test_install_run_a_task_as_quillbay_and_purge(deb, system_package, server):
    first = dpkg("-i", str(deb))
    assert first.returncode == 0, first.stdout + first.stderr
    # Installed and enabled, never started: the message says how to configure and start it.
    assert "sudoedit /etc/quillbay-runner/runner.yaml" in first.stdout
    assert "systemctl start quillbay-runner" in first.stdout
    assert os.path.islink(ENABLED)
    # Installing again (as an upgrade does) finds the user and directories in place.
    again = dpkg("-i", str(deb))
    assert again.returncode == 0, again.stdout + again.stderr

    version = subprocess.run(["/usr/bin/quillbay-runner", "--version"], capture_output=True,
                             text=True)
    assert version.returncode == 0
    assert version.stdout.startswith(f"quillbay-runner version {project_version()}")
    assert pwd.getpwnam("quillbay").pw_dir == "/var/lib/quillbay"
    assert mode_and_owner("/etc/quillbay-runner") == (0o750, "root", "quillbay")
    assert mode_and_owner("/etc/quillbay-runner/runner.yaml") == (0o640, "root", "quillbay")
    assert mode_and_owner("/var/lib/quillbay")[:2] == (0o750, "quillbay")
    assert mode_and_owner("/var/log/quillbay-runner")[:2] == (0o750, "quillbay")

    # The runner as the service runs it: the packaged configuration (read through the group),
    # its working directory and log file; only the API address, name and mode given here, the
    # placeholder token overridden from the environment.
    t = task("pkg-0", "task-token-package", [])
    t["job"] = {"steps": [{"name": "who", "run": 'id -un; echo "$PWD"'}]}
    srv = server([t])
    run = subprocess.run(
        [shutil.which("runuser", path="/usr/sbin:/sbin:/usr/bin:/bin"), "-u", "quillbay", "--", "/usr/bin/quillbay-runner", "machine",
         "--config", "/etc/quillbay-runner/runner.yaml", f"--api.url={srv.url}",
         "--runner.name=e2e-package", "--runner.mode=single-task"],
        capture_output=True, text=True, timeout=120, cwd="/var/lib/quillbay",
        env={"PATH": "/usr/bin:/bin", "QUILLBAY_RUNNER_API_AUTH_TOKEN": RC_TOKEN})
    log = pathlib.Path("/var/log/quillbay-runner/runner.log")
    assert run.returncode == 0, run.stderr + (log.read_text() if log.exists() else "")
    record = srv.call("GET", "/_test/tasks")[1]["pkg-0"]
    assert record["failures"] == []
    step = next(s for s in record["steps"] if s["name"] == "who")
    assert step["output"] == "quillbay\n/var/lib/quillbay/work\n"
    assert step["result"] == "success"
    assert mode_and_owner(log)[1] == "quillbay"

    files = [p for p in dpkg("-L", PACKAGE).stdout.splitlines()
             if os.path.isfile(p) and not os.path.islink(p)]
    assert "/usr/bin/quillbay-runner" in files and UNIT in files
    purge()
    assert not installed()
    left = [p for p in files + STATE_DIRS + [ENABLED, MASK] if os.path.lexists(p)]
    assert left == []
    assert pwd.getpwnam("quillbay")  # kept, as Debian keeps system users


def test_removal_keeps_the_configuration_and_stops_the_unit_from_starting(deb, system_package):
    assert dpkg("-i", str(deb)).returncode == 0
    config = pathlib.Path("/etc/quillbay-runner/runner.yaml")
    config.write_text(config.read_text().replace("<< AUTH_TOKEN >>", "configured-token"))
    # Configured: no message about the token any more.
    again = dpkg("-i", str(deb))
    assert again.returncode == 0 and "sudoedit" not in again.stdout

    removed = dpkg("-r", PACKAGE)
    assert removed.returncode == 0, removed.stderr
    assert not os.path.exists("/usr/bin/quillbay-runner")
    assert "configured-token" in config.read_text()
    assert os.path.isdir("/var/lib/quillbay")
    assert os.readlink(MASK) == "/dev/null"  # the unit's symlinks stay, masked


def test_installed_unit_passes_systemd_analyze(deb, system_package):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    assert dpkg("-i", str(deb)).returncode == 0
    out = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    # Its dependencies may draw remarks on some systems; the unit itself has none.
    assert "quillbay-runner" not in out.stderr, out.stderr
