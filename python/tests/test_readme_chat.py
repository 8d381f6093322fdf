"""The Python chat example of docs/chat.md runs as shown and prints what the
page says, with the tiny SentencePiece model the page names."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CORPUS = os.path.join(ROOT, "tokenizers", "sentencepiece", "testdata", "corpus.txt")


def tiny_model(spm, tmp_path):
    """build/testdata/tiny.model under tmp_path: the build's own when ctest
    names it, else one trained as the build trains it
    (tokenizers/sentencepiece/testdata/train_tiny_model.cpp: one thread and a
    fixed seed give the same pieces every time)."""
    folder = tmp_path / "build" / "testdata"
    folder.mkdir(parents=True)
    built = os.environ.get("CONTEXT_GOVERNOR_TINY_MODEL")
    if built:
        os.symlink(built, folder / "tiny.model")
        return
    spm.set_random_generator_seed(1)
    spm.SentencePieceTrainer.train(input=CORPUS, model_prefix=str(folder / "tiny"),
                                   model_type="unigram", vocab_size=600,
                                   hard_vocab_limit=False, character_coverage=1.0,
                                   byte_fallback=True, num_threads=1, minloglevel=2)


def section_of(page, heading):
    """The text under `heading` in `page` (a path under the repository), up
    to the next heading of its level or above."""
    level = heading.split(" ", 1)[0]
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        text = f.read().split("\n" + heading + "\n", 1)[1]
    for stop in ["\n" + "#" * n + " " for n in range(2, len(level) + 1)]:
        text = text.split(stop, 1)[0]
    return text


def run_example(tmp_path, section):
    """Runs the section's Python code in tmp_path with the package this test
    imported, and returns (its lines, the lines the section says it prints)."""
    import context_governor as cg
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    expected = re.search(r"```text\n(.*?)```", section, re.S).group(1).splitlines()
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(cg.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines(), expected


def with_golden_corpus(tmp_path):
    """The tiny model and the golden bodies where the request examples read
    them. Training a model needs the sentencepiece module; the build's does
    not."""
    import context_governor as cg
    if not hasattr(cg, "chat") or not hasattr(cg, "Tokenizer"):
        pytest.skip("built without the chat library")
    spm = None
    if not os.environ.get("CONTEXT_GOVERNOR_TINY_MODEL"):
        spm = pytest.importorskip("sentencepiece")
    tiny_model(spm, tmp_path)
    (tmp_path / "chat" / "tests").mkdir(parents=True)
    os.symlink(os.path.join(ROOT, "chat", "tests", "golden"), tmp_path / "chat" / "tests" / "golden")


def test_the_chat_example_prints_what_the_page_says(tmp_path):
    spm = pytest.importorskip("sentencepiece")
    import context_governor as cg
    if not hasattr(cg, "chat") or not hasattr(cg, "SqliteReplayStore"):
        pytest.skip("built without the chat library or the SQLite store")
    tiny_model(spm, tmp_path)
    section = section_of(os.path.join("docs", "chat.md"), "## From Python")
    assert 'model_file="build/testdata/tiny.model"' in section
    got, expected = run_example(tmp_path, section)
    assert got == expected


def test_the_request_body_example_prints_what_the_page_says(tmp_path):
    with_golden_corpus(tmp_path)
    got, expected = run_example(
        tmp_path, section_of(os.path.join("docs", "chat.md"), "### Request bodies from Python"))
    assert got == expected


@pytest.mark.parametrize("heading", ["### Anthropic Messages", "### OpenAI Responses",
                                     "### Gemini", "### OpenAI Chat Completions"])
def test_each_formats_readme_example_prints_what_the_readme_says(tmp_path, heading):
    """The README's request body in each provider's format: the Python code
    prints the block the C++ program beside it prints (docs_examples_test
    holds the program to it)."""
    with_golden_corpus(tmp_path)
    got, expected = run_example(tmp_path, section_of("README.md", heading))
    assert got == expected
