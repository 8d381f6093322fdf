"""context_governor.Tokenizer: the library's own tokenizers by name, counted
in C++ wherever a tokenizer is taken. A rank file counts as npm tiktoken
does (tokenizers/bpe/tests/reference/, which scripts/setup's part bpe
installs); a SentencePiece model as the same model does through Python."""

import json
import os
import shutil
import subprocess

import pytest

import context_governor as cg
from fixtures import require
from test_stores import tiny_model

chat = cg.chat

REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tokenizers",
                         "bpe", "tests", "reference", "reference.cjs")

# Prose, code, JSON, CJK, emoji, a quoted special token, long repeats and
# whitespace runs: the pre-tokeniser's and the merges' hard cases.
TEXTS = [
    "The weather in Paris today is sunny, 21 C; tomorrow it rains.",
    "def fit(self, x=None):\n    return {\"k\": [1, 2, 3]}  # TODO\r\n",
    '{"city": "Paris", "temp_c": 21.5, "tags": ["日本語", "😀", "café"]}',
    "東京都の天気は晴れです。明日は雨でしょう。",
    "a quoted <|endoftext|> costs what its text costs",
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" * 20,
    "   \n\n\t  spaces   and\u00a0odd\u2028breaks  ",
    "",
]


def o200k_reference(folder, texts):
    """The o200k_base rank file, written into `folder`, and npm tiktoken's ids
    for each of `texts`. Missing npm packages skip, except under CI=true."""
    def missing(reason):
        if os.environ.get("CI") == "true":
            pytest.fail(reason + " (scripts/setup bpe installs it)")
        pytest.skip(reason + " (scripts/setup bpe installs it)")

    node = shutil.which("node")
    if node is None:
        missing("no node to run the tiktoken reference")
    rank_file = os.path.join(str(folder), "o200k_base.tiktoken")
    run = subprocess.run([node, REFERENCE, "encode", "o200k_base", rank_file],
                         input=json.dumps(texts), capture_output=True, text=True, check=False)
    if run.returncode == 77:
        missing(run.stderr.strip())
    assert run.returncode == 0, run.stderr
    return rank_file, json.loads(run.stdout)


def messages_of(texts):
    """A system message, then user and assistant in turn."""
    return [{"role": "system" if i == 0 else ("user" if i % 2 else "assistant"), "content": text}
            for i, text in enumerate(texts)]


def test_a_rank_file_encodes_as_tiktoken_by_its_path_and_by_a_model_name(tmp_path, monkeypatch):
    cls = require("Tokenizer")
    rank_file, expected = o200k_reference(tmp_path, TEXTS)
    by_path = cls(rank_file)
    # A model name finds its encoding's rank file in the search path.
    monkeypatch.setenv("CONTEXT_GOVERNOR_TOKENIZER_PATH", str(tmp_path))
    by_model = cls("gpt-4o")
    for text, ids in zip(TEXTS, expected):
        assert by_path.encode(text) == ids, text
        assert by_model.encode(text) == ids, text
        assert by_path.decode(ids) == text
    assert isinstance(by_path, cg.ITokenizer)


def test_fit_with_a_rank_file_counts_each_text_as_tiktoken(tmp_path):
    cls = require("Tokenizer")
    messages = messages_of(TEXTS[:6])
    roles = sorted({m["role"] for m in messages})
    rank_file, expected = o200k_reference(tmp_path, [m["content"] for m in messages] + roles)
    by_role = dict(zip(roles, expected[len(messages):]))
    # Without framing, a message costs its role and its content.
    total = sum(len(by_role[m["role"]]) + len(ids) for m, ids in zip(messages, expected))
    tokenizer = cls(rank_file)
    for fit in (lambda **kw: chat.fit(messages, tokenizer=tokenizer, **kw),
                lambda **kw: held(tokenizer, messages).fit(**kw)):
        result = fit(window=1 << 20, per_message=0, per_name=0, reply_priming=0)
        assert result.errors == []
        assert result.tokens_before["total"] == total


def held(tokenizer, messages):
    conversation = chat.Conversation(tokenizer=tokenizer)
    assert conversation.assign(messages) == []
    return conversation


class ThroughPython:
    """The same tokenizer as a Python object, so every text crosses into Python."""

    def __init__(self, tokenizer):
        self.tokenizer = tokenizer
        self.encodes = 0

    def encode(self, text):
        self.encodes += 1
        return self.tokenizer.encode(text)

    def decode(self, ids):
        return self.tokenizer.decode(ids)


def outcome(result):
    return (result.messages, result.errors, result.report, result.tokens_before,
            result.tokens_after)


def test_fit_with_a_model_file_gives_what_the_same_model_through_python_gives(tmp_path):
    cls = require("Tokenizer")
    model = tiny_model(tmp_path)
    tokenizer = cls(model)
    python = ThroughPython(require("SentencePieceTokenizer")(model))
    assert [tokenizer.encode(t) for t in TEXTS] == [python.encode(t) for t in TEXTS]
    messages = messages_of(TEXTS[:5] + ["And in Rome?"])
    full = chat.fit(messages, tokenizer=python, window=1 << 20).tokens_before["total"]
    python.encodes = 0
    # A window that drops history: the fit decides, not only counts.
    for window in (full, full // 2):
        native = chat.fit(messages, tokenizer=tokenizer, window=window, partial=True)
        through = chat.fit(messages, tokenizer=python, window=window, partial=True)
        assert outcome(native) == outcome(through)
        assert outcome(held(tokenizer, messages).fit(window=window, partial=True)) == \
            outcome(through)
    assert native.tokens_after["total"] < full
    assert python.encodes > 0


@pytest.mark.parametrize("name,error,message", [
    ("", ValueError, "tokenizer: no name given"),
    ("cl100k", ValueError, "tokenizer cl100k: not a known model or encoding"),
    ("gpt-4o", ValueError, "its encoding is o200k_base, but no o200k_base.tiktoken is in the "
                           "search path"),
    ("tiny\0.model", ValueError, "NUL"),
    ("{missing}/o200k_base.tiktoken", OSError, "tiktoken: cannot read {missing}/o200k_base.tiktoken"),
    ("{missing}/tokenizer.json", OSError, "tokenizer.json: cannot read {missing}/tokenizer.json"),
    ("{bad}", OSError, "tiktoken"),
])
def test_a_name_it_cannot_load_raises_with_the_library_message(name, error, message, tmp_path,
                                                               monkeypatch):
    cls = require("Tokenizer")
    monkeypatch.setenv("CONTEXT_GOVERNOR_TOKENIZER_PATH", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    bad = tmp_path / "cl100k_base.tiktoken"
    bad.write_text("not base64 at all\n")
    where = {"missing": str(tmp_path / "missing"), "bad": str(bad)}
    with pytest.raises(error) as raised:
        cls(name.format(**where))
    assert message.format(**where) in str(raised.value)
