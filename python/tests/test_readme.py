"""The README's Python example runs as shown and prints what it says."""

import os
import re
import subprocess
import sys

from fixtures import require

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def test_the_readme_example_prints_what_its_comments_say(tmp_path):
    require("SqliteReplayStore")
    with open(README, encoding="utf-8") as f:
        section = f.read().split("## Python\n", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    expected = [line.split("# ", 1)[1] for line in code.splitlines()
                if line.startswith("print(")]
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected
