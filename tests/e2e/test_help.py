import subprocess


def test_help_exits_zero_and_names_the_modes(binary):
    out = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    assert "machine" in out.stdout and "kubernetes" in out.stdout
