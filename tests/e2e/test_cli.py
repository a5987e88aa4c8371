"""The command line: version, help, and every way start-up can refuse its settings."""
import re

import pytest

ERROR = "quillbay-runner: error: "
VERSION = re.compile(r"^quillbay-runner version \d+\.\d+\.\d+-\d+-\w+ \(built \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n$")
VALID = ["--api.auth-token=tok", "--runner.name=runner-1"]


@pytest.mark.parametrize("args", [["--version"], ["-v"], ["machine", "--version"], ["machine", "-v"]])
def test_version(run, args):
    out = run(*args)
    assert out.returncode == 0
    assert VERSION.match(out.stdout), out.stdout


def test_version_comes_before_validation(run):
    out = run("machine", "--runner.mode=nonsense", "--version")
    assert out.returncode == 0
    assert VERSION.match(out.stdout)


@pytest.mark.parametrize("args,expect", [
    (["--help"], ["machine", "kubernetes (default)", "unified agent for Quillbay"]),
    (["-h"], ["Commands:"]),
    (["machine", "--help"], ["--runner.name=STRING", "$QUILLBAY_RUNNER_API_AUTH_TOKEN", "(default: 5h)"]),
    (["kubernetes", "--help"], ["--kube.task-pod-config=STRING", "($KUBE_TASK_POD_CONFIG)",
                                "Port for admin API to listen on (default: 7623) ($ADMIN_API_PORT)"]),
])
def test_help(run, args, expect):
    out = run(*args)
    assert out.returncode == 0
    for text in expect:
        assert text in out.stdout
    assert "task-agent-version" not in out.stdout  # hidden
    assert "disable-pod-deletion" not in out.stdout  # hidden


def error_of(out):
    assert out.returncode == 1, (out.stdout, out.stderr)
    assert out.stdout == ""
    lines = out.stderr.splitlines()
    assert lines and lines[0].startswith(ERROR), out.stderr
    return out.stderr[len(ERROR):].rstrip("\n")


@pytest.mark.parametrize("args,env,message", [
    (["machine", "--bogus"], {}, "unknown flag --bogus"),
    (["machine", *VALID, "--runner.mode=single"], {},
     '--runner.mode must be one of "continuous","single-task" but got "single"'),
    (["machine", *VALID], {"QUILLBAY_RUNNER_MODE": ""},
     '--runner.mode must be one of "continuous","single-task" but got ""'),
    (["machine", *VALID, "--logging.level=trace"], {},
     '--logging.level must be one of "debug","info","warn","error" but got "trace"'),
    (["machine", "--runner.name=r"], {}, "machine: api.auth_token must be set"),
    (["machine", *VALID], {"QUILLBAY_RUNNER_MAX_RUN_TIME": "abc"},
     '--runner.max-run-time: time: invalid duration "abc" '
     '(from envar QUILLBAY_RUNNER_MAX_RUN_TIME="abc")'),
    (["machine", *VALID], {"QUILLBAY_RUNNER_COMMAND_PREFIX": "sudo"},
     "--runner.command-prefix: yaml: unmarshal errors:\n" + " " * len(ERROR) +
     "  line 1: cannot unmarshal !!str `sudo` into a list of texts "
     '(from envar QUILLBAY_RUNNER_COMMAND_PREFIX="sudo")'),
    # Validation comes before the required-flag check, and no file means no resource class.
    (["kubernetes"], {}, "kubernetes: must set at least one resourceClass"),
    ([], {}, "kubernetes: must set at least one resourceClass"),
    ([], {"KUBE_TASK_POD_CONFIG": "nowhere.yaml"},
     "--kube.task-pod-config: failed to open task pod config file: open nowhere.yaml: "
     'No such file or directory (from envar KUBE_TASK_POD_CONFIG="nowhere.yaml")'),
    (["kubernetes", "--kube.task-pod-config=~/pods.yaml"], {},
     "--kube.task-pod-config: failed to open task pod config file: open ~/pods.yaml: "
     "No such file or directory"),
    (["--max-concurrent-tasks=3"], {}, "unknown flag --max-concurrent-tasks"),
])
def test_refused_settings(run, args, env, message):
    assert error_of(run(*args, env=env)) == message


@pytest.mark.parametrize("token,name,addr,message", [
    ("<< AUTH_TOKEN >>", "r", "", "api.auth_token cannot have the value '<< AUTH_TOKEN >>'"),
    (" << AUTH_TOKEN >> ", "r", "", "api.auth_token cannot have the value '<< AUTH_TOKEN >>'"),
    ("tok", "", "", "runner.name must be set"),
    ("tok", "<< AGENT_NAME >>", "", "runner.name cannot have the value '<< AGENT_NAME >>'"),
    ("tok", "Runner_Name", "", "runner.name cannot have the value 'RUNNER_NAME', 'runner_name'"),
    ("tok", "a" * 65, "", "runner.name must contain only letters, numbers, .()_-, and spaces"),
    ("tok", "me@host", "", "runner.name must contain only letters, numbers, .()_-, and spaces"),
    ("tok", "r", "host", "runner.ssh.advertise_addr must be a host:port"),
    ("tok", "r", "host:", "runner.ssh.advertise_addr must have a host:port with a port of 54782"),
    ("tok", "r", "host:99999", "runner.ssh.advertise_addr must have a host:port with a port of 54782"),
])
def test_validate_messages(run, token, name, addr, message):
    env = {"QUILLBAY_RUNNER_API_AUTH_TOKEN": token, "QUILLBAY_RUNNER_NAME": name,
           "QUILLBAY_RUNNER_SSH_ADVERTISE_ADDR": addr}
    assert error_of(run("machine", env=env)) == "machine: " + message


@pytest.mark.parametrize("content,message", [
    ("resourceClasses: {}\n", "kubernetes: must set at least one resourceClass"),
    ("", "kubernetes: must set at least one resourceClass"),
    ('resourceClasses:\n  "":\n    token: t\n', "kubernetes: resourceClasses.name must be set"),
    ("resourceClasses:\n  small:\n    tokne: t\n",
     "--kube.task-pod-config: error parsing task pod config: error unmarshaling JSON: "
     'while decoding JSON: json: unknown field "tokne"'),
])
def test_refused_task_pod_config(run, tmp_path, content, message):
    (tmp_path / "pods.yaml").write_text(content)
    assert error_of(run("kubernetes", "--kube.task-pod-config", "pods.yaml")) == message


def test_kubernetes_mode_outside_a_cluster_stops_at_the_driver(run, tmp_path):
    (tmp_path / "pods.yaml").write_text("resourceClasses:\n  org/small:\n    token: tok\n")
    out = run(env={"KUBE_TASK_POD_CONFIG": "pods.yaml", "O11Y_FORMAT": "none"})
    assert out.returncode == 1, (out.stdout, out.stderr)
    last = out.stderr.splitlines()[-1]
    assert re.fullmatch(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to make driver: cannot create "
                        r"clients: unable to find in-cluster configuration: unable to load "
                        r"in-cluster configuration, KUBERNETES_SERVICE_HOST and "
                        r"KUBERNETES_SERVICE_PORT must be defined", last), last


def test_missing_config_file(run, tmp_path):
    message = error_of(run("machine", *VALID, "--config", "nowhere.yaml"))
    assert message == f"open {tmp_path}/nowhere.yaml: No such file or directory"


@pytest.mark.parametrize("text", ["", "\n  \n# just a comment\n"])
def test_empty_config_file(run, tmp_path, text):
    (tmp_path / "config.yaml").write_text(text)
    assert error_of(run("machine", *VALID, "-c", "config.yaml")) == "error parsing config file: EOF"


def test_invalid_config_file(run, tmp_path):
    (tmp_path / "config.yaml").write_text("runner:\n  max_run_time: soon\n")
    assert error_of(run("machine", *VALID, "-c", "config.yaml")) == (
        "error parsing config file: yaml: line 2: cannot unmarshal !!str `soon` into a duration")


def test_shipped_sample_configuration_reads_and_asks_for_its_placeholders(run):
    import pathlib

    sample = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "runner.yaml"
    assert error_of(run("machine", "-c", str(sample))) == (
        "machine: api.auth_token cannot have the value '<< AUTH_TOKEN >>'")
    assert error_of(run("machine", "-c", str(sample),
                        env={"QUILLBAY_RUNNER_API_AUTH_TOKEN": "tok"})) == (
        "machine: runner.name cannot have the value '<< AGENT_NAME >>'")
