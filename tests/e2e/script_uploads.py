"""What the script tests share besides their recording Upload server (servers.py): the
filled Bootstrap script and the names of a report's steps."""

import os
import subprocess
import tempfile


def fill_script(fill_tool, server_url, provider_id, script_text=None, builtin=None):
    """The filled Bootstrap script, made by the project's own filling code."""
    if builtin is not None:
        args = [fill_tool, server_url, provider_id, "--builtin", builtin]
        return subprocess.run(args, check=True, capture_output=True).stdout.decode("utf-8")
    with tempfile.NamedTemporaryFile("w", suffix=".js", delete=False, encoding="utf-8") as f:
        f.write(script_text)
        path = f.name
    try:
        args = [fill_tool, server_url, provider_id, path]
        return subprocess.run(args, check=True, capture_output=True).stdout.decode("utf-8")
    finally:
        os.unlink(path)


def step_names(report):
    return [step["name"] for step in report["steps"]]
