"""Containers of the simulated kubelet: real process trees, each in its own PID, mount and UTS
namespaces, and the catalogue of images they can be made from.

A container's root is an overlay whose lower layer is the host's root file system and whose
upper layer is a tmpfs private to the container's mount namespace: the container sees the
host's programs, but what it writes (/tmp, /root, ...) stays inside it and disappears with it.
Volumes are bind mounts of per-pod host directories. Every process of a container is a
descendant of its PID 1, so killing PID 1 ends the whole tree.
"""

import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import threading
import time

DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# The long-running main process of an image without a command of its own. It ends on SIGTERM,
# as a well-behaved init does (a bare `sleep` as PID 1 would ignore it).
IDLE_COMMAND = ["/bin/sh", "-c", 'trap "exit 0" TERM INT; sleep infinity & wait']

_BASH = ("/usr/bin/bash", "/usr/bin/rbash", "/bin/bash", "/bin/rbash")


# --- image references and the catalogue


class InvalidImageName(Exception):
    pass


_COMPONENT = r"[a-z0-9]+(?:(?:[._]|__|-+)[a-z0-9]+)*"
_DOMAIN = r"(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?)*|\[[0-9a-fA-F:]+\])(?::[0-9]+)?"
_REFERENCE = re.compile(
    rf"^(?:(?P<domain>{_DOMAIN})/)?(?P<path>{_COMPONENT}(?:/{_COMPONENT})*)"
    r"(?::(?P<tag>[\w][\w.-]{0,127}))?(?:@(?P<digest>[A-Za-z][A-Za-z0-9]*(?:[-_+.][A-Za-z][A-Za-z0-9]*)*:[0-9a-fA-F]{32,}))?$")


def normalize_image(image):
    """The fully qualified reference a container runtime reports for `image`
    ("busybox" -> "docker.io/library/busybox:latest"); raises InvalidImageName with the text
    the kubelet shows."""
    prefix = f"couldn't parse image name {_go_quote(image)}: "
    if not image:
        raise InvalidImageName(prefix + "repository name must have at least one component")
    if re.fullmatch(r"[a-f0-9]{64}", image):
        raise InvalidImageName(
            prefix + f"invalid repository name ({image}), cannot specify 64-byte hexadecimal strings")
    # The registry is the first component when it looks like a host name.
    first, sep, rest = image.partition("/")
    if sep and ("." in first or ":" in first or first == "localhost" or first.lower() != first):
        domain, remainder = first, rest
    else:
        domain, remainder = "docker.io", image
    if domain == "index.docker.io":
        domain = "docker.io"
    if domain == "docker.io" and "/" not in remainder:
        remainder = "library/" + remainder
    remote = remainder.split(":", 1)[0].split("@", 1)[0]
    if remote.lower() != remote:
        raise InvalidImageName(
            prefix + f"invalid reference format: repository name ({remote}) must be lowercase")
    m = _REFERENCE.match(f"{domain}/{remainder}")
    if not m:
        raise InvalidImageName(prefix + "invalid reference format")
    if len(m.group("path")) + len(domain) + 1 > 255:
        raise InvalidImageName(prefix + "repository name must not be more than 255 characters")
    name = f"{domain}/{m.group('path')}"
    if m.group("digest"):
        return f"{name}@{m.group('digest')}"
    return f"{name}:{m.group('tag') or 'latest'}"


def _go_quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Image:
    """How an image behaves on the simulated node.

    pull: "ok" | "fail" (the registry says it does not exist); pull_seconds: how long a pull
    takes; preloaded: already on every node; command: the default main process; exit_code and
    run_seconds: the default main process ends with that code after that long; no_bash: bash
    is absent from the container; env, working_dir: the image's configuration; size: bytes.
    """

    def __init__(self, reference, **behaviour):
        self.reference = reference  # normalized
        self.pull = behaviour.get("pull", "ok")
        self.pull_seconds = float(behaviour.get("pull_seconds", 0.2))
        self.preloaded = bool(behaviour.get("preloaded", False))
        self.no_bash = bool(behaviour.get("no_bash", False))
        self.env = dict(behaviour.get("env", {}))
        self.working_dir = behaviour.get("working_dir", "/")
        digest = hashlib.sha256(reference.encode()).hexdigest()
        self.size = int(behaviour.get("size", 2_000_000 + int(digest[:6], 16) * 4))
        self.exit_code = behaviour.get("exit_code")
        if "command" in behaviour:
            self.command = list(behaviour["command"])
        elif self.exit_code is not None:
            run = float(behaviour.get("run_seconds", 1))
            self.command = ["/bin/sh", "-c", f"sleep {run:g}; exit {int(self.exit_code)}"]
        else:
            self.command = list(IDLE_COMMAND)
        repo = reference.rsplit("@", 1)[0]
        if ":" in repo.rsplit("/", 1)[-1]:
            repo = repo.rsplit(":", 1)[0]
        self.image_id = f"{repo}@sha256:{digest}"

    @property
    def removed_paths(self):
        return _BASH if self.no_bash else ()


class Catalogue:
    """Images by name. Entries of the cluster config's "images" (keyed by the name as written in
    a pod, or its normalized form) come first; then these built-in rules on the repository's
    last path component:

      *no-bash*            bash is not installed
      *pull-fails*, *does-not-exist*, *never-pull*   no registry has it
      *exit-N*             the main process exits with code N after a second
      *slow-pull-N*        a pull takes N seconds
      anything else        a normal image: the main process idles until stopped
    """

    def __init__(self, configured=None):
        self.configured = dict(configured or {})

    def lookup(self, image):
        ref = normalize_image(image)  # raises InvalidImageName
        for key in (image, ref):
            if key in self.configured:
                return Image(ref, **self.configured[key])
        last = ref.rsplit("/", 1)[-1]
        behaviour = {}
        if "no-bash" in last:
            behaviour["no_bash"] = True
        if any(word in last for word in ("pull-fails", "does-not-exist", "never-pull")):
            behaviour["pull"] = "fail"
        m = re.search(r"exit-(\d+)", last)
        if m:
            behaviour["exit_code"] = int(m.group(1))
        m = re.search(r"slow-pull-(\d+(?:\.\d+)?)", last)
        if m:
            behaviour["pull_seconds"] = float(m.group(1))
        return Image(ref, **behaviour)


# --- processes


def go_duration(seconds):
    """A duration as Go prints a time.Duration truncated to milliseconds (e.g. 1.5s, 312ms)."""
    ms = int(seconds * 1000)
    if ms < 1000:
        return f"{ms}ms" if ms else "0s"
    mins, ms = divmod(ms, 60_000)
    secs = f"{ms / 1000:.3f}".rstrip("0").rstrip(".")
    if mins:
        hours, mins = divmod(mins, 60)
        return (f"{hours}h" if hours else "") + f"{mins}m{secs}s"
    return f"{secs}s"


def resolve(command, path, root="/", removed=()):
    """The path that exec would run for `command` under `root`, or None."""
    if "/" in command:
        candidates = [command if command.startswith("/") else "/" + command]
    else:
        candidates = [os.path.join(d or ".", command) for d in path.split(":")]
    for c in candidates:
        if c in removed:
            continue
        full = os.path.join(root, c.lstrip("/"))
        if os.path.isfile(full) and os.access(full, os.X_OK):
            return c
    return None


def _pdeathsig_prefix():
    # The container must not outlive the thread of the kubelet that started it, even when the
    # kubelet's process is killed outright.
    if shutil.which("setpriv"):
        return ["setpriv", "--pdeathsig", "KILL", "--"]
    return []


def resolve_in_root(path, root="/", removed=()):
    """`path` with the symbolic links of the image followed the way they resolve inside the
    container (an absolute link points into the container's root, not the host's), as a path
    relative to that root. Mount points must be resolved so: /var/run -> /run would otherwise
    put a volume onto the host."""
    parts = [p for p in path.split("/") if p]
    resolved = []
    hops = 0
    while parts:
        part = parts.pop(0)
        if part == ".":
            continue
        if part == "..":
            if resolved:
                resolved.pop()
            continue
        candidate = "/" + "/".join(resolved + [part])
        host = os.path.join(root, candidate.lstrip("/"))
        if candidate not in removed and os.path.islink(host):
            hops += 1
            if hops > 40:
                raise OSError(f"too many levels of symbolic links: {path}")
            target = os.readlink(host)
            if target.startswith("/"):
                resolved = []
            parts = [p for p in target.split("/") if p] + parts
            continue
        resolved.append(part)
    return "/".join(resolved)


class Mount:
    def __init__(self, source, target, read_only=False):
        self.source, self.target, self.read_only = source, target, read_only


class Container:
    """One run of a container: a process tree whose PID 1 is the main process.

    `directory` is a fresh host directory for this run (its mount points and log);
    `env` the complete environment, `command` the resolved argv. With `stdin` the main process
    gets a standard input that stays open and silent for the life of the run, as a runtime
    attaches one nobody writes to (a terminal when `tty` is set too): a shell as the main
    process then waits instead of ending at once.
    """

    def __init__(self, directory, command, env, working_dir, hostname, mounts, image,
                 stdin=False, tty=False):
        self.directory = directory
        self.stdin, self.tty = stdin, tty
        self._stdin_keep = None  # our end of the open standard input
        self.command = command
        self.env = env
        self.working_dir = working_dir or "/"
        self.hostname = hostname
        self.mounts = mounts
        self.image = image
        self.log_path = os.path.join(directory, "log")
        self.proc = None
        self._init_pid = None
        self._lock = threading.Lock()
        self.exit_code = None
        self.started_at = None
        self.finished_at = None

    def _setup_script(self):
        root = os.path.join(self.directory, "rootfs")
        layer = os.path.join(self.directory, "layer")
        q = shlex.quote
        lines = [
            "set -e",
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            f"mount -t tmpfs -o mode=0755 tmpfs {q(layer)}",
            f"mkdir {q(layer)}/upper {q(layer)}/work",
            f"mount -t overlay overlay -o lowerdir=/,upperdir={q(layer)}/upper,"
            f"workdir={q(layer)}/work {q(root)}",
            f"mount -t proc proc {q(root)}/proc",
            f"mount --rbind /dev {q(root)}/dev",
            f"mount --rbind /sys {q(root)}/sys",
            f"hostname {q(self.hostname)}",
            f"echo {q(self.hostname)} > {q(root)}/etc/hostname",
        ]
        for p in self.image.removed_paths:
            lines.append(f"rm -f {q(root + p)}")
        for m in self.mounts:
            target = root + "/" + resolve_in_root(m.target, removed=self.image.removed_paths)
            if os.path.isdir(m.source):
                lines.append(f"mkdir -p {q(target)}")
            else:
                lines.append(f"mkdir -p {q(os.path.dirname(target))}; touch {q(target)}")
            lines.append(f"mount --bind {q(m.source)} {q(target)}")
            if m.read_only:
                lines.append(f"mount -o remount,bind,ro {q(target)}")
        wd = root + "/" + resolve_in_root(self.working_dir)
        lines.append(f"mkdir -p {q(wd)}")
        lines.append('PATH="$CONTAINER_PATH"; unset CONTAINER_PATH')
        lines.append(f'exec chroot {q(root)} /usr/bin/env -C {q(self.working_dir)} -- "$@"')
        return "\n".join(lines)

    def start(self):
        os.makedirs(os.path.join(self.directory, "rootfs"), exist_ok=True)
        os.makedirs(os.path.join(self.directory, "layer"), exist_ok=True)
        env = dict(self.env)
        env["CONTAINER_PATH"] = env.get("PATH", DEFAULT_PATH)
        env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin"
        script = os.path.join(self.directory, "init.sh")
        with open(script, "w") as f:
            f.write(self._setup_script())
        argv = [*_pdeathsig_prefix(), "unshare", "--pid", "--mount", "--uts", "--fork",
                "--kill-child", "--propagation", "private", "/bin/sh", script, *self.command]
        child_stdin = subprocess.DEVNULL
        if self.stdin:
            if self.tty:
                self._stdin_keep, child_stdin = os.openpty()
            else:
                child_stdin, self._stdin_keep = os.pipe()
        try:
            with open(self.log_path, "ab") as log:
                self.proc = subprocess.Popen(argv, stdin=child_stdin, stdout=log,
                                             stderr=subprocess.STDOUT, env=env, close_fds=True)
        finally:
            if self.stdin:
                os.close(child_stdin)
        self.started_at = time.time()

    def init_pid(self, timeout=2.0):
        """The host PID of the container's PID 1 (the child of unshare), or None once gone."""
        with self._lock:
            if self._init_pid:
                return self._init_pid
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    kids = f.read().split()
            except OSError:
                kids = []
            if kids:
                with self._lock:
                    self._init_pid = int(kids[0])
                return self._init_pid
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
        return None

    def ready_for_exec(self, timeout=5.0):
        """Waits until PID 1 runs the main command (the mounts are in place)."""
        deadline = time.monotonic() + timeout
        while self.running:
            pid = self.init_pid()
            if pid:
                try:
                    if os.readlink(f"/proc/{pid}/root") != "/":
                        return pid
                except OSError:
                    pass
            if time.monotonic() > deadline:
                return None
            time.sleep(0.01)
        return None

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=None):
        """Waits for the end of the container and gives its exit code (128+n after signal n)."""
        rc = self.proc.wait(timeout)
        with self._lock:
            if self.exit_code is None:
                self.exit_code = 128 - rc if rc < 0 else rc
                self.finished_at = time.time()
            if self._stdin_keep is not None:
                os.close(self._stdin_keep)
                self._stdin_keep = None
            return self.exit_code

    def signal(self, sig):
        pid = self.init_pid(timeout=0.5)
        if pid is None:
            if sig == signal.SIGKILL and self.running:
                self.proc.kill()  # --kill-child takes PID 1 along
            return
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

    def kill(self):
        self.signal(signal.SIGKILL)
        if self.running:
            try:
                self.proc.kill()
            except ProcessLookupError:
                pass
        self.wait()

    def exec_argv(self, command, tty=False):
        """The host command line that runs `command` inside this container (same namespaces,
        root, working directory), or raises LookupError when the command is not found."""
        pid = self.ready_for_exec()
        if pid is None:
            raise ProcessLookupError("container is not running")
        if resolve(command[0], self.env.get("PATH", DEFAULT_PATH), f"/proc/{pid}/root") is None:
            raise LookupError(command[0])
        return ["nsenter", "--target", str(pid), "--pid", "--mount", "--uts", "--root", "--wd",
                "--", *command]

    def exec(self, command, timeout=None):
        """Runs a command inside (a probe or a hook): gives (exit code, combined output),
        exit code None on timeout."""
        try:
            argv = self.exec_argv(command)
        except LookupError:
            return 126, (f"OCI runtime exec failed: exec failed: unable to start container process: "
                         f'exec: "{command[0]}": executable file not found in $PATH: unknown')
        except ProcessLookupError as e:
            return 1, str(e)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=self.env)
        try:
            out, _ = proc.communicate(timeout=timeout)
            return proc.returncode, out.decode(errors="replace")
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            return None, ""

    def logs(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read()
        except OSError:
            return b""
