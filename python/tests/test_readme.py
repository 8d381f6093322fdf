"""The Python examples of the README and docs/python.md run as shown and
print what their comments say."""

import os
import re
import subprocess
import sys

import pytest

from fixtures import require
from test_tokenizer import o200k_reference

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def section(page, heading):
    """The lines of `page` under the heading line `heading`, up to the next
    heading of the same or a higher level outside a fenced block."""
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        lines = f.read().split("\n")
    level = len(heading.split(" ", 1)[0])
    start = lines.index(heading) + 1
    fenced = False
    for end in range(start, len(lines)):
        if lines[end].startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,%d} " % level, lines[end]):
            break
    else:
        end = len(lines)
    return "\n".join(lines[start:end])


@pytest.mark.parametrize("page, heading", [
    ("README.md", "### Python"),
    ("docs/python.md", "# Python"),
])
def test_the_examples_print_what_their_comments_say(tmp_path, page, heading):
    examples = re.findall(r"```python\n(.*?)```", section(page, heading), re.S)
    assert examples, f"{page} shows no Python example under {heading}"
    for code in examples:
        if "SqliteReplayStore" in code:
            require("SqliteReplayStore")
        if "o200k_base.tiktoken" in code:
            require("Tokenizer")
            o200k_reference(tmp_path, [])
        expected = [line.split("# ", 1)[1] for line in code.splitlines()
                    if line.startswith("print(")]
        assert expected, code
        out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120)
        assert out.returncode == 0, out.stderr
        assert out.stdout.splitlines() == expected
