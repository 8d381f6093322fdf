"""The README's Python chat example runs as shown and prints what it says."""

import os
import re
import subprocess
import sys

import pytest

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tokenizers",
                      "sentencepiece", "testdata", "corpus.txt")


def test_the_chat_example_prints_what_the_readme_says(tmp_path):
    spm = pytest.importorskip("sentencepiece")
    import context_governor as cg
    if not hasattr(cg, "chat") or not hasattr(cg, "SqliteReplayStore"):
        pytest.skip("built without the chat library or the SQLite store")
    # The example's tokenizer.model: a small model trained from the corpus
    # the C++ tokenizer's tests use (one thread, a fixed seed: the same
    # pieces every time).
    spm.set_random_generator_seed(1)
    spm.SentencePieceTrainer.train(input=CORPUS, model_prefix=str(tmp_path / "tokenizer"),
                                   vocab_size=200, hard_vocab_limit=False, num_threads=1,
                                   minloglevel=2)
    with open(README, encoding="utf-8") as f:
        section = f.read().split("### From Python\n", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    expected = re.search(r"```text\n(.*?)```", section, re.S).group(1).splitlines()
    # The package this test imported, wherever the example runs from.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(cg.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected
