"""context_governor.chat.fit: conversion of messages, tokenizers and
summarisers to and from the C++ chat library."""

import os
import subprocess
import sys
import textwrap

import pytest

import context_governor as cg

chat = pytest.importorskip("context_governor.chat") if not hasattr(cg, "chat") else cg.chat


class Words:
    """One token per space-separated word; ids in order of first sight."""

    def __init__(self):
        self.ids = {}
        self.words = []
        self.encodes = 0

    def encode(self, text):
        self.encodes += 1
        out = []
        for word in text.split():
            if word not in self.ids:
                self.ids[word] = len(self.words) + 1
                self.words.append(word)
            out.append(self.ids[word])
        return out

    def decode(self, ids):
        return " ".join(self.words[i - 1] if 1 <= i <= len(self.words) else "<unk>" for i in ids)


class Encoding:
    def __init__(self, ids):
        self.ids = ids


class IdsWords(Words):
    """Returns an object with .ids, as Hugging Face tokenizers do."""

    def encode(self, text):
        return Encoding(super().encode(text))


def conversation(turns=6, words=40):
    messages = [{"role": "system", "content": "you are a careful assistant"}]
    for i in range(turns):
        messages.append({"role": "user", "content": " ".join(f"u{i}w{j}" for j in range(words))})
        messages.append({"role": "assistant", "content": " ".join(f"a{i}w{j}" for j in range(words))})
    messages.append({"role": "user", "content": "and now the question"})
    return messages


def tool_turn(call_id="call_1"):
    return [
        {"role": "assistant", "content": None,
         "tool_calls": [{"id": call_id, "type": "function",
                         "function": {"name": "lookup", "arguments": "{\"q\": \"x\"}"}}]},
        {"role": "tool", "tool_call_id": call_id, "content": "result words here"},
    ]


def test_untouched_messages_are_the_callers_own_dicts_with_unknown_keys():
    messages = conversation(turns=2)
    messages[1]["cache_control"] = {"type": "ephemeral"}
    messages[1]["x-vendor"] = [1, 2.5, None, True]
    result = chat.fit(messages, tokenizer=Words(), window=4096)
    assert result.errors == []
    assert len(result.messages) == len(messages)
    for given, returned in zip(messages, result.messages):
        assert returned is given
    assert [r.fate for r in result.report] == ["KEPT"] * len(messages)
    assert result.tokens_before == result.tokens_after
    assert result.tokens_before["total"] == sum(result.tokens_before[c] for c in chat.CATEGORIES)
    assert result.governance.context is not None


def test_truncation_drops_old_units_whole_and_keeps_tool_pairs():
    messages = conversation(turns=3) [:-1] + tool_turn() + [{"role": "user", "content": "go on"}]
    full = chat.fit(messages, tokenizer=Words(), window=4096).tokens_before["total"]
    result = chat.fit(messages, tokenizer=Words(), window=full - 10, output_reserve=0)
    assert result.errors == []
    fates = [r.fate for r in result.report]
    assert fates[0] == "KEPT"            # the system prompt
    assert fates[-3:] == ["KEPT"] * 3    # the tool unit is not the current run, but is newest
    assert "DROPPED" in fates
    assert result.tokens_after["total"] <= full - 10
    roles = [m["role"] for m in result.messages]
    assert roles[0] == "system"
    # Every kept message is one of the caller's.
    assert all(any(m is g for g in messages) for m in result.messages)


FAILURES = [
    ("orphan tool result",
     [{"role": "user", "content": "hi"}, {"role": "tool", "tool_call_id": "x", "content": "r"}],
     {}, "messages[1].tool_call_id: answers no tool call of the assistant message before it"),
    ("unknown role", [{"role": "robot", "content": "hi"}], {},
     "messages[0].role: must be one of system, developer, user, assistant, tool, function"),
    ("part without an estimate",
     [{"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:,"}}]}],
     {}, "messages[0].content[1]: no token estimate for a part of type image_url (set part_tokens)"),
    ("anthropic: system in the middle",
     [{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
      {"role": "system", "content": "c"}, {"role": "user", "content": "d"}],
     {"profile": "anthropic"},
     "messages[2].role: system and developer messages may only open the conversation"),
]


@pytest.mark.parametrize("name,messages,options,message", FAILURES, ids=[f[0] for f in FAILURES])
def test_input_errors_come_back_with_their_path(name, messages, options, message):
    tokenizer = Words()
    result = chat.fit(messages, tokenizer=tokenizer, window=4096, **options)
    assert result.messages is None
    assert message in result.errors
    assert result.report == []


def test_required_messages_that_cannot_fit_are_refused_with_the_numbers():
    result = chat.fit(conversation(turns=1), tokenizer=Words(), window=12)
    assert result.messages is None
    assert any("required and pinned" in e for e in result.errors), result.errors


def sentencepiece_processor(tmp_path):
    spm = pytest.importorskip("sentencepiece")
    corpus = tmp_path / "corpus.txt"
    lines = [f"the user asks question number {i} about the weather and the assistant answers" for i in range(200)]
    corpus.write_text("\n".join(lines) + "\n")
    prefix = tmp_path / "tiny"
    spm.SentencePieceTrainer.train(input=str(corpus), model_prefix=str(prefix), vocab_size=60, hard_vocab_limit=False,
                                   minloglevel=2)
    return spm.SentencePieceProcessor(model_file=str(prefix) + ".model")


@pytest.mark.parametrize("kind", ["plain", "ids", "sentencepiece"])
def test_each_kind_of_tokenizer_counts_what_is_sent(kind, tmp_path):
    tokenizer = {"plain": Words, "ids": IdsWords,
                 "sentencepiece": lambda: sentencepiece_processor(tmp_path)}[kind]()
    messages = conversation(turns=4)
    full = chat.fit(messages, tokenizer=tokenizer, window=1 << 20).tokens_before["total"]
    result = chat.fit(messages, tokenizer=tokenizer, window=full - 1)
    assert result.errors == []
    assert 0 < result.tokens_after["total"] <= full - 1


@pytest.mark.parametrize("tokenizer,message", [
    (object(), "fit() tokenizer must be an object with encode(str) and decode(list[int]) methods"),
    ("words", "fit() tokenizer must be an object with encode(str) and decode(list[int]) methods"),
])
def test_a_wrong_tokenizer_is_a_type_error(tokenizer, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)").replace("[", r"\[").replace("]", r"\]")):
        chat.fit(conversation(), tokenizer=tokenizer, window=100)


@pytest.mark.parametrize("kwargs,error", [
    ({"messages": "hello"}, TypeError),
    ({"messages": [{"role": "user", "content": {1, 2}}]}, TypeError),
    ({"messages": [{"role": "user", "content": float("nan")}]}, ValueError),
    ({"window": -1}, ValueError),
    ({"window": "10"}, TypeError),
    ({"caps": {"CHAT": 3}}, ValueError),
    ({"overflow_policy": "SHRINK"}, ValueError),
    ({"profile": "gemini"}, ValueError),
    ({"summariser": 42}, TypeError),
    ({"summary_tokens": -1}, ValueError),
    ({"summary_tokens": "8"}, TypeError),
])
def test_wrong_arguments_raise_naming_them(kwargs, error):
    arguments = {"messages": conversation(), "tokenizer": Words(), "window": 100}
    arguments.update(kwargs)
    messages = arguments.pop("messages")
    with pytest.raises(error) as raised:
        chat.fit(messages, **arguments)
    name = next(iter(kwargs))
    assert name in str(raised.value) or "messages" in str(raised.value)


def summarise_policy(**extra):
    policy = dict(overflow_policy="SUMMARISE", transform_id="text-summariser", model_id="m",
                  prompt_id="p")
    policy.update(extra)
    return policy


def test_a_text_summariser_gets_the_transcript_and_its_text_becomes_a_summary_message():
    messages = conversation(turns=4)
    tokenizer = Words()
    full = chat.fit(messages, tokenizer=tokenizer, window=1 << 20).tokens_before["total"]
    seen = []

    def summarise(transcript, target_tokens):
        seen.append((transcript, target_tokens))
        return "short"

    result = chat.fit(messages, tokenizer=tokenizer, window=full - 20, summariser=summarise,
                      **summarise_policy())
    assert result.errors == [], result.errors
    assert seen and seen[0][0].startswith("user: u0w0")
    summarised = [r for r in result.report if r.fate == "SUMMARISED"]
    assert summarised and summarised[0].operation_identity
    summary = result.messages[summarised[0].output_index]
    assert summary["role"] == "user"
    assert summary["content"].endswith("short")
    assert result.tokens_after["total"] <= full - 20
    # One summary message stands for the whole block, and the summariser is
    # asked for summary_tokens at most.
    assert {r.output_index for r in summarised} == {summarised[0].output_index}
    seen.clear()
    held = chat.Conversation(tokenizer=tokenizer)
    assert held.assign(messages) == []
    for fitted in (chat.fit(messages, tokenizer=tokenizer, window=full - 20, summariser=summarise,
                            summary_tokens=2, **summarise_policy()),
                   held.fit(window=full - 20, summariser=summarise, summary_tokens=2,
                            **summarise_policy())):
        assert fitted.errors == [], fitted.errors
    assert [target for _, target in seen] == [2, 2]


def test_a_transform_object_summarises_token_ids():
    messages = conversation(turns=4)
    tokenizer = Words()
    full = chat.fit(messages, tokenizer=tokenizer, window=1 << 20).tokens_before["total"]
    calls = []

    class Tail:
        def apply(self, request):
            calls.append(request.target_tokens)
            return request.segment.tokens[-2:], 10

    result = chat.fit(messages, tokenizer=tokenizer, window=full - 20, summariser=Tail(),
                      **summarise_policy(transform_id="tail"))
    assert result.errors == [], result.errors
    assert calls
    assert any(r.fate == "SUMMARISED" for r in result.report)


def test_a_raising_summariser_fails_the_call_and_stores_nothing():
    messages = conversation(turns=4)
    store = cg.ReplayStore()

    def summarise(transcript, target_tokens):
        raise RuntimeError("model is down")

    result = chat.fit(messages, tokenizer=Words(), window=150, summariser=summarise, store=store,
                      **summarise_policy())
    assert result.messages is None
    assert result.errors == ["context transform failed: model is down"]
    assert len(store) == 0


def test_keyboard_interrupt_from_the_tokenizer_propagates_with_nothing_stored():
    class Interrupting(Words):
        def encode(self, text):
            if text.startswith("short"):
                raise KeyboardInterrupt
            return super().encode(text)

    store = cg.ReplayStore()
    with pytest.raises(KeyboardInterrupt):
        chat.fit(conversation(turns=4), tokenizer=Interrupting(), window=150,
                 summariser=lambda transcript, target: "short summary", store=store,
                 **summarise_policy())
    assert len(store) == 0


def test_a_raising_tokenizer_is_an_error_of_the_call():
    class Broken(Words):
        def encode(self, text):
            raise ValueError("no vocabulary")

    result = chat.fit(conversation(), tokenizer=Broken(), window=100)
    assert result.messages is None
    assert result.errors == ["tokenizer failed: no vocabulary"]


def test_the_encoding_cache_encodes_each_text_once_across_calls():
    tokenizer = Words()
    messages = conversation(turns=3)
    chat.fit(messages, tokenizer=tokenizer, window=4096)
    first = tokenizer.encodes
    chat.fit(messages + [{"role": "assistant", "content": "new words"}], tokenizer=tokenizer,
             window=4096)
    assert tokenizer.encodes - first <= 2


REPLAY_CHILD = textwrap.dedent("""
    import json, sys
    import context_governor as cg
    sys.path.insert(0, sys.argv[3])
    from test_chat import Words, conversation, summarise_policy
    calls = []
    tokenizer = Words()
    tokenizer.encode("brief")  # the same ids in both processes
    def summarise(transcript, target):
        calls.append(target)
        return "brief"
    result = cg.chat.fit(conversation(turns=4), tokenizer=tokenizer, window=150,
                         summariser=summarise if sys.argv[2] == "fresh" else None,
                         store=cg.SqliteReplayStore(sys.argv[1]), replay=sys.argv[2] == "replay",
                         **summarise_policy())
    print(json.dumps({"errors": result.errors, "messages": result.messages, "calls": len(calls),
                      "replayed": [t.replayed for t in result.governance.context.transforms]
                                  if result.governance.context else None}))
""")


@pytest.mark.skipif(not hasattr(cg, "SqliteReplayStore"), reason="built without the SQLite store")
def test_replay_across_two_processes_with_a_sqlite_store(tmp_path):
    import json
    path = str(tmp_path / "replay.sqlite")
    env = dict(os.environ)

    def run(mode):
        out = subprocess.run([sys.executable, "-c", REPLAY_CHILD, path, mode,
                              os.path.dirname(__file__)],
                             check=True, capture_output=True, text=True, env=env).stdout
        return json.loads(out)

    fresh = run("fresh")
    assert fresh["errors"] == [] and fresh["calls"] >= 1
    assert fresh["replayed"] and not any(fresh["replayed"])
    again = run("replay")
    assert again["errors"] == []
    assert again["calls"] == 0
    assert all(again["replayed"])
    assert again["messages"] == fresh["messages"]


def test_a_cpp_sentencepiece_tokenizer_counts_as_the_processor_does(tmp_path):
    if not hasattr(cg, "SentencePieceTokenizer"):
        pytest.skip("built without the SentencePiece tokenizer")
    processor = sentencepiece_processor(tmp_path)
    tokenizer = cg.SentencePieceTokenizer(str(tmp_path / "tiny.model"))
    text = "the user asks question number 7"
    assert tokenizer.encode(text) == processor.encode(text)
    messages = conversation(turns=3)
    by_cpp = chat.fit(messages, tokenizer=tokenizer, window=1 << 20).tokens_before
    by_python = chat.fit(messages, tokenizer=processor, window=1 << 20).tokens_before
    assert by_cpp == by_python
    with pytest.raises(ValueError, match="NUL"):
        cg.SentencePieceTokenizer("tiny\0.model")


def test_a_held_conversation_gives_what_fit_gives_every_turn():
    tokenizer = Words()
    held = chat.Conversation(tokenizer=tokenizer)
    store, list_store = cg.ReplayStore(), cg.ReplayStore()

    def summarise(transcript, target):
        return "brief"

    turns = [conversation(turns=4)[:3], conversation(turns=4)[3:] + tool_turn(),
             [{"role": "user", "content": "go on"}]]
    for turn in turns:
        for message in turn:
            assert held.append(message) == []
        messages = held.messages
        policy = summarise_policy(window=150, summary_prefix="Earlier:")
        expected = chat.fit(messages, tokenizer=tokenizer, summariser=summarise, store=list_store,
                            **policy)
        got = held.fit(summariser=summarise, store=store, **policy)
        assert got.errors == expected.errors
        assert got.messages == expected.messages
        assert got.report == expected.report
        assert got.tokens_before == expected.tokens_before
        assert got.tokens_after == expected.tokens_after
    assert any(r.fate == "SUMMARISED" for r in got.report)
    # Kept as the history, the summary is fitted again from the store alone.
    assert held.assign(got.messages) == []
    again = held.fit(store=store, replay=True, **summarise_policy(window=150, summary_prefix="Earlier:"))
    assert again.errors == [] and again.messages == got.messages


def test_a_held_conversation_refuses_bad_messages_and_keeps_its_own_copies():
    held = chat.Conversation(tokenizer=Words())
    assert held.append({"role": "robot", "content": "hi"}) == [
        "messages[0].role: must be one of system, developer, user, assistant, tool, function"]
    assert len(held) == 0
    message = {"role": "user", "content": "hello there"}
    assert held.append(message) == []
    message["content"] = "changed after it was appended to the conversation"
    result = held.fit(window=100)
    assert result.messages == [{"role": "user", "content": "hello there"}]
    assert result.tokens_after["total"] == 3 + 1 + 2 + 3
    with pytest.raises(TypeError, match="assign\\(\\) messages must be a list"):
        held.assign({"role": "user"})
    with pytest.raises(TypeError, match="tokenizer must be an object"):
        chat.Conversation(tokenizer=42)


def test_a_cut_that_holds_keeps_the_previous_turn_as_a_prefix():
    tokenizer = Words()
    held = chat.Conversation(tokenizer=tokenizer)
    messages = [{"role": "system", "content": "be brief"}]
    held.append(messages[0])
    window, previous, moves = 120, None, 0
    for turn in range(40):
        question = {"role": "user", "content": f"q{turn} " + "w " * (turn % 4)}
        messages.append(question)
        held.append(question)
        got = chat.fit(messages, tokenizer=tokenizer, window=window, cache=True, low_water=0.5)
        assert got.errors == []
        from_held = held.fit(window=window, cache=True, low_water=0.5)
        assert (from_held.messages, from_held.cut_moved, from_held.stable_prefix_tokens,
                from_held.headroom_tokens) == (got.messages, got.cut_moved,
                                               got.stable_prefix_tokens, got.headroom_tokens)
        assert got.headroom_tokens == window - got.tokens_after["total"]
        assert got.stable_prefix_tokens > 0
        if previous is not None and got.messages[:len(previous)] != previous:
            moves += 1
        previous = got.messages
        answer = {"role": "assistant", "content": f"a{turn} " + "x " * (3 + turn % 5)}
        messages.append(answer)
        held.append(answer)
    # Moves come once per grid step of appended tokens, not every turn.
    assert 1 <= moves <= 40 * 14 // 60 + 2
    plain = chat.fit(messages, tokenizer=tokenizer, window=window)
    assert not plain.cut_moved and plain.stable_prefix_tokens == 0
    assert chat.fit(messages, tokenizer=tokenizer, window=window, cache=True,
                    low_water=1.5).errors == [
        "options.low_water: must be greater than 0 and less than 1"]
    with pytest.raises(TypeError, match="low_water"):
        chat.fit(messages, tokenizer=tokenizer, window=window, low_water="high")
