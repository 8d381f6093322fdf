"""chat.fit and chat.Conversation while other code runs: fit releases the
GIL and calls the caller's tokenizer and summariser, so other threads and
those callbacks can share the tokenizer and change the caller's messages
before the call returns."""

import copy
import threading

import pytest

import context_governor as cg
from fixtures import require
from test_chat import Words, conversation, summarise_policy, tool_turn
from test_stores import tiny_model

chat = cg.chat


class Pausing(Words):
    """Words that, on encoding a text holding `word`, says so and waits
    (without the GIL) until released: a call held mid-way on one thread."""

    def __init__(self, word):
        super().__init__()
        self.word = word
        self.entered = threading.Event()
        self.release = threading.Event()

    def encode(self, text):
        if self.word in text.split() and not self.entered.is_set():
            self.entered.set()
            assert self.release.wait(60)
        return super().encode(text)


def outcome(result):
    return (result.errors, result.messages, result.report, result.tokens_before,
            result.tokens_after)


def test_threads_sharing_a_python_tokenizer_all_fit():
    # One thread's call holds the tokenizer's encoding cache while another
    # thread fits with the same tokenizer: that call goes without the cache.
    tokenizer = Pausing("pause")
    held_messages = conversation(turns=2) + [{"role": "user", "content": "pause here"}]
    expected = outcome(chat.fit(conversation(turns=3), tokenizer=Words(), window=120))
    outcomes = []
    worker = threading.Thread(target=lambda: outcomes.append(
        chat.fit(held_messages, tokenizer=tokenizer, window=4096)))
    worker.start()
    try:
        assert tokenizer.entered.wait(60)
        assert outcome(chat.fit(conversation(turns=3), tokenizer=tokenizer, window=120)) == expected
    finally:
        tokenizer.release.set()
        worker.join()
    assert outcomes[0].errors == [] and outcomes[0].messages == held_messages

    # Four threads, one tokenizer, a hundred calls: a server's load.
    shared = Words()
    failures = []

    def serve():
        for _ in range(25):
            try:
                got = outcome(chat.fit(conversation(turns=3), tokenizer=shared, window=120))
                if got != expected:
                    failures.append(got)
            except Exception as error:  # noqa: BLE001 - every failure is reported
                failures.append(error)

    threads = [threading.Thread(target=serve) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_a_sentencepiece_tokenizer_is_shared_by_concurrent_calls(tmp_path):
    tokenizer = require("SentencePieceTokenizer")(tiny_model(tmp_path))
    first, second = chat.Conversation(tokenizer=tokenizer), chat.Conversation(tokenizer=tokenizer)
    for message in conversation(turns=3):
        assert first.append(message) == [] and second.append(message) == []
    expected = outcome(chat.fit(conversation(turns=3), tokenizer=tokenizer, window=1 << 20))
    full = expected[3]["total"]
    inner = []

    # A summariser runs while its call uses the tokenizer: the tokenizer, the
    # other conversation and fit itself all use it at the same time.
    def summarise(transcript, target):
        inner.append(tokenizer.encode(transcript) != [])
        inner.append(outcome(second.fit(window=1 << 20)) == expected)
        inner.append(outcome(chat.fit(conversation(turns=3), tokenizer=tokenizer,
                                      window=1 << 20)) == expected)
        return "brief"

    result = first.fit(window=full - 30, summariser=summarise, **summarise_policy())
    assert result.errors == [] and any(r.fate == "SUMMARISED" for r in result.report)
    assert inner and all(inner), inner

    failures = []

    def serve(held):
        for _ in range(10):
            try:
                if outcome(held.fit(window=1 << 20)) != expected:
                    failures.append("a different result")
            except Exception as error:  # noqa: BLE001 - every failure is reported
                failures.append(error)

    threads = [threading.Thread(target=serve, args=(held,)) for held in (first, second)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_what_is_in_use_by_a_fit_names_fit():
    held = chat.Conversation(tokenizer=Words())
    for message in conversation(turns=4):
        assert held.append(message) == []
    full = held.fit(window=1 << 20).tokens_before["total"]

    def summarise(transcript, target):
        held.append({"role": "user", "content": "more"})
        return "brief"

    result = held.fit(window=full - 20, summariser=summarise, **summarise_policy())
    assert result.errors == ["context transform failed: "
                             "the conversation is in use by a running fit call"]
    assert len(held) == len(conversation(turns=4))


def cut_tool_arguments(messages):
    messages[-3]["tool_calls"][0]["function"]["arguments"] = "{}"


# (case, what the summariser does to the caller's list, whether fit refuses)
CHANGES = [
    ("the current turn removed from the list", lambda m: m.pop(), False),
    ("a message put at the front of the list", lambda m: m.insert(0, {"role": "user",
                                                                    "content": "x"}), False),
    ("the list emptied", lambda m: m.clear(), False),
    ("a summarised message changed", lambda m: m[1].update(content="changed"), False),
    ("a dict changed and put back", lambda m: m[-1].update(content=m[-1]["content"]), False),
    ("a kept message made longer", lambda m: m[-1].update(content="word " * 5000), True),
    ("a key added to a kept message", lambda m: m[-1].update(name="someone"), True),
    ("a kept tool call's arguments changed", cut_tool_arguments, True),
    ("a kept message's role changed type", lambda m: m[-1].update(role=1), True),
]


@pytest.mark.parametrize("case,change,refused", CHANGES, ids=[c[0] for c in CHANGES])
def test_fit_returns_what_it_checked_when_the_caller_changes_messages_during_the_call(
        case, change, refused):
    def messages():
        return conversation(turns=4) + tool_turn() + [{"role": "user", "content": "go on"}]

    tokenizer = Words()
    full = chat.fit(messages(), tokenizer=tokenizer, window=1 << 20).tokens_before["total"]
    policy = summarise_policy(window=full - 20)
    expected = chat.fit(messages(), tokenizer=tokenizer, summariser=lambda t, n: "brief", **policy)
    assert expected.errors == []
    assert any(r.fate == "SUMMARISED" for r in expected.report)
    assert [r.fate for r in expected.report[-3:]] == ["KEPT"] * 3

    given = messages()
    before = copy.deepcopy(given)

    def summarise(transcript, target):
        change(given)
        return "brief"

    if refused:
        with pytest.raises(RuntimeError, match=r"fit\(\) messages\[1[0-2]\] changed while the call "
                                               r"ran"):
            chat.fit(given, tokenizer=tokenizer, summariser=summarise, **policy)
        return
    result = chat.fit(given, tokenizer=tokenizer, summariser=summarise, **policy)
    assert outcome(result) == outcome(expected)
    # What fit returns counts as it said, and its kept messages are the
    # caller's own dicts as they were when the call began.
    assert chat.fit(result.messages, tokenizer=tokenizer,
                    window=1 << 20).tokens_before["total"] == result.tokens_after["total"]
    for entry, message in zip(result.report, before):
        if entry.fate == "KEPT":
            assert result.messages[entry.output_index] == message


def test_fit_returns_what_it_checked_when_another_thread_changes_the_list():
    tokenizer = Pausing("question")
    given = conversation(turns=4)
    expected = outcome(chat.fit(copy.deepcopy(given), tokenizer=Words(), window=150))
    outcomes = []
    worker = threading.Thread(target=lambda: outcomes.append(
        chat.fit(given, tokenizer=tokenizer, window=150)))
    worker.start()
    try:
        assert tokenizer.entered.wait(60)
        del given[-1]
        given.insert(1, {"role": "user", "content": "a message the call never saw"})
    finally:
        tokenizer.release.set()
        worker.join()
    assert outcome(outcomes[0]) == expected
