"""The table of fit cases every front end runs (tests/vocabulary/fit_cases.json),
run from Python, and fit_request on a body of each wire format."""

import json
import os

import pytest

import context_governor as cg

chat = pytest.importorskip("context_governor.chat") if not hasattr(cg, "chat") else cg.chat

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TABLE = os.path.join(ROOT, "tests", "vocabulary", "fit_cases.json")
GOLDEN = os.path.join(ROOT, "chat", "tests", "golden")


@pytest.fixture(scope="module")
def tokenizer():
    """The tiny SentencePiece model the build trains: where ctest names it,
    else beside the package in the build folder."""
    if not hasattr(cg, "Tokenizer"):
        pytest.skip("built without named tokenizers")
    package_build = os.path.dirname(os.path.dirname(os.path.abspath(cg.__file__)))
    model = os.environ.get("CONTEXT_GOVERNOR_TINY_MODEL") or os.path.join(
        package_build, "..", "testdata", "tiny.model")
    if not os.path.exists(model):
        pytest.skip("no tiny.model built (target context_governor_tiny_model)")
    return cg.Tokenizer(model)


def result_json(result):
    """The result as the table writes it."""
    return {
        "report": [{"fate": row.fate, "output_index": row.output_index, "unit": row.unit,
                    "category": row.category} for row in result.report],
        "messages": len(result.messages),
        "before_total": result.tokens_before["total"],
        "after_total": result.tokens_after["total"],
    }


with open(TABLE, encoding="utf-8") as _f:
    _TABLE = json.load(_f)


@pytest.mark.parametrize("case", _TABLE["cases"], ids=[c["name"] for c in _TABLE["cases"]])
def test_the_shared_table_of_cases(case, tokenizer):
    expect = case["expect"]
    try:
        result = chat.fit(case.get("messages", _TABLE["messages"]), tokenizer=tokenizer,
                          **case["options"])
    except (ValueError, TypeError) as error:
        assert "error_contains" in expect, str(error)
        assert expect["error_contains"] in str(error)
        return
    if "error_contains" in expect:
        assert result.messages is None
        assert any(expect["error_contains"] in error for error in result.errors), result.errors
        return
    assert result.errors == []
    assert result_json(result) == expect


def test_a_held_conversation_runs_the_table_too(tokenizer):
    held = chat.Conversation(tokenizer=tokenizer)
    for case in _TABLE["cases"]:
        if "error_contains" in case["expect"]:
            continue
        assert held.assign(case.get("messages", _TABLE["messages"])) == []
        assert result_json(held.fit(**case["options"])) == case["expect"], case["name"]


@pytest.mark.parametrize("policy", [
    {"window": 130, "output_reserve": 8},
    cg.ContextPolicy(window=130, output_reserve=8, overflow_policy=cg.OverflowPolicy.TRUNCATE),
], ids=["dict", "ContextPolicy"])
def test_policy_is_a_context_policy_or_a_dict(policy, tokenizer):
    flat = chat.fit(_TABLE["messages"], tokenizer=tokenizer, window=130, output_reserve=8)
    nested = chat.fit(_TABLE["messages"], tokenizer=tokenizer, policy=policy)
    assert result_json(nested) == result_json(flat)


@pytest.mark.parametrize("arguments, error, message", [
    ({"window": 130, "policy": {"window": 130}}, ValueError,
     "fit() window: given both as an argument and in policy"),
    ({"caps": {"tool": 5}, "policy": {"window": 130, "category_caps": [0, 0, 0, 0, 0]}}, ValueError,
     "fit() caps: given both as an argument and in policy"),
    ({"loss_budget": 1, "policy": cg.ContextPolicy(window=130)}, ValueError,
     "fit() loss_budget: given both as an argument and in policy"),
    ({"policy": {"window": 130, "colour": 1}}, ValueError, "fit() policy has an unknown field 'colour'"),
    ({"policy": [130]}, TypeError, "fit() policy must be a ContextPolicy, a dict or None, not list"),
    ({"output_reserve": 8}, TypeError, "fit() needs a window, as an argument or in policy"),
    ({"window": 130, "profile": "Openai"}, ValueError,
     "fit() profile must be \"OPENAI\", \"ANTHROPIC\" or \"ALTERNATING\", not 'Openai'"),
    ({"window": 130, "caps": {"Tool": 5}}, ValueError, "fit() caps key must be \"SYSTEM\""),
    ({"window": 130, "category_caps": {"Tool": 5}}, ValueError,
     "fit() category_caps key must be \"SYSTEM\""),
    ({"window": 130, "caps": {"tool": 5}, "category_caps": {"tool": 5}}, ValueError,
     "fit() category_caps: given both as category_caps and as caps"),
    ({"category_caps": {"tool": 5}, "policy": {"window": 130, "category_caps": [0, 0, 0, 0, 0]}},
     ValueError, "fit() category_caps: given both as an argument and in policy"),
    ({"window": 130, "framing_token": 1 << 32}, OverflowError,
     "fit() framing_token must be from 0 to 4294967295, got 4294967296"),
    ({"window": 130, "uncounted_bytes_limit": -1}, ValueError,
     "fit() uncounted_bytes_limit must be from 0 to"),
])
def test_policy_faults_name_the_field(arguments, error, message, tokenizer):
    with pytest.raises(error) as raised:
        chat.fit(_TABLE["messages"], tokenizer=tokenizer, **arguments)
    assert message in str(raised.value)


def test_category_caps_is_caps_by_its_own_name(tokenizer):
    by_name = chat.fit(_TABLE["messages"], tokenizer=tokenizer, window=1000,
                       category_caps={"history": 20})
    by_alias = chat.fit(_TABLE["messages"], tokenizer=tokenizer, window=1000, caps={"history": 20})
    assert "DROPPED" in {row.fate for row in by_name.report}
    assert result_json(by_name) == result_json(by_alias)


def _fit_held(messages, **arguments):
    held = chat.Conversation(tokenizer=arguments.pop("tokenizer"))
    assert held.assign(messages) == []
    return held.fit(**arguments)


def _fit_body(messages, **arguments):
    return chat.fit_request({"messages": messages}, format="openai-chat", **arguments)


@pytest.mark.parametrize("call", [chat.fit, _fit_held, _fit_body],
                         ids=["fit", "Conversation.fit", "fit_request"])
@pytest.mark.parametrize("framing_token", [0, 9])
def test_framing_token_is_the_id_framing_stands_as(call, framing_token, tokenizer):
    # As in C++: a message's segment opens with its framing, written as this
    # id; what is counted does not change.
    plain = call(_TABLE["messages"], tokenizer=tokenizer, window=1000)
    framed = call(_TABLE["messages"], tokenizer=tokenizer, window=1000, framing_token=framing_token)
    assert framed.governance.context.segments[0].tokens[0] == framing_token
    assert framed.tokens_before == plain.tokens_before


def test_names_and_defaults_are_the_librarys():
    assert chat.DEFAULT_OVERFLOW_POLICY == "TRUNCATE"
    assert chat.DEFAULT_PROFILE == "OPENAI"
    assert chat.FATES == ("KEPT", "SHORTENED", "DROPPED", "SUMMARISED", "EXTERNALISED")
    assert chat.CATEGORIES == tuple(cg.SegmentCategory.__members__)
    assert "gemini-contents" in chat.FORMATS


def golden(fmt, name):
    with open(os.path.join(GOLDEN, fmt, name), encoding="utf-8") as f:
        return json.load(f)


@pytest.mark.parametrize("fmt, name, first_source", [
    ("anthropic-messages", "parallel_tools.json", "system"),
    ("openai-responses", "parallel_calls.json", "input[0]"),
    ("gemini-contents", "parallel_calls.json", "contents[0]"),
])
def test_fit_request_gives_each_formats_body_back(fmt, name, first_source, tokenizer):
    body = golden(fmt, name)
    sent = json.dumps(body, sort_keys=True)
    result = chat.fit_request(body, format=fmt, tokenizer=tokenizer, window=100000,
                              part_tokens_by_kind={"reasoning": 25})
    assert result.errors == []
    assert result.body == body
    assert json.dumps(body, sort_keys=True) == sent  # the caller's body is left alone
    assert result.report[0].source == first_source
    assert {row.fate for row in result.report} == {"KEPT"}
    assert result.messages
    assert result.tokens_after["total"] == result.tokens_before["total"] > 0


LISTS = {"anthropic-messages": "messages", "openai-responses": "input",
         "gemini-contents": "contents"}


# Grown entry by entry, a held body fits as fit_request fits the same body;
# "openai-chat" holds the list, and fits as the list call.
@pytest.mark.parametrize("fmt, name", [
    ("openai-chat", None),
    ("anthropic-messages", "parallel_tools.json"),
    ("openai-responses", "reasoning.json"),
    ("gemini-contents", "thought_signatures.json"),
])
def test_a_held_conversation_in_each_format_fits_as_fit_request(fmt, name, tokenizer):
    if name is None:
        body = {"model": "gpt-4o", "messages": [
            {"role": "system", "content": "be brief"},
            {"role": "user", "content": "what is the weather in Paris today"},
            {"role": "assistant", "content": "sunny and warm all day"},
            {"role": "user", "content": "and tomorrow"}]}
        entries = body["messages"]
    else:
        body = golden(fmt, name)
        entries = body[LISTS[fmt]]
    options = {"part_tokens_by_kind": {"reasoning": 25, "thoughtSignature": 10, "thought": 20}}
    whole = chat.fit_request(body, format=fmt, tokenizer=tokenizer, window=100000, **options)
    window = whole.tokens_before["total"] - 1
    held = chat.Conversation(tokenizer=tokenizer, format=fmt)
    assert held.format == fmt
    if name is not None:
        assert held.assign({**body, LISTS[fmt]: []}) == []
    for entry in entries:
        assert held.append(entry) == []
        expected = chat.fit_request(held.body if name else {**body, "messages": held.messages},
                                    format=fmt, tokenizer=tokenizer, window=window, **options)
        got = held.fit(window=window, **options)
        assert got.errors == expected.errors
        assert got.messages == expected.messages
        assert got.report == (expected.report if name else [row[:7] for row in expected.report])
        assert got.tokens_after == expected.tokens_after
        if name is not None:
            assert got.body == expected.body
            assert got.breakpoints == expected.breakpoints
    assert held.messages == entries
    assert held.body == (body if name else None)
    if name is not None:
        assert "DROPPED" in {row.fate for row in got.report}


def test_fit_request_drops_history_and_keeps_the_rest_as_sent(tokenizer):
    body = golden("anthropic-messages", "parallel_tools.json")
    whole = chat.fit_request(body, format="anthropic-messages", tokenizer=tokenizer, window=100000)
    window = whole.tokens_before["total"] - 1
    fitted = chat.fit_request(body, format="anthropic-messages", tokenizer=tokenizer, window=window)
    assert fitted.errors == []
    assert "DROPPED" in {row.fate for row in fitted.report}
    assert fitted.tokens_after["total"] <= window
    # A message all of whose parts were kept is the very JSON that was sent.
    fates = {}
    for row in fitted.report:
        fates.setdefault(row.source, set()).add(row.fate)
    untouched = [source for source, kept in fates.items() if kept == {"KEPT"}]
    assert "messages[4]" in untouched
    for source in untouched:
        if source.startswith("messages["):
            assert body["messages"][int(source[9:-1])] in fitted.body["messages"], source
    assert {key: value for key, value in fitted.body.items() if key != "messages"} == \
        {key: value for key, value in body.items() if key != "messages"}


def test_fit_request_refuses_a_body_with_the_faults_path(tokenizer):
    body = {"messages": [{"role": "assistant", "content": "hello"}, {"role": "user", "content": "hi"}]}
    result = chat.fit_request(body, format="anthropic-messages", tokenizer=tokenizer, window=1000)
    assert result.body is None and result.messages is None
    assert result.errors == ["messages[0]: the first message must be a user turn that is not a tool_result"]
    with pytest.raises(ValueError, match="fit_request\\(\\) format must be .*'anthropic'"):
        chat.fit_request(body, format="anthropic", tokenizer=tokenizer, window=1000)


def test_fit_request_places_cache_breakpoints_where_asked(tokenizer):
    body = golden("anthropic-messages", "parallel_tools.json")
    plain = chat.fit_request(body, format="anthropic-messages", tokenizer=tokenizer, window=100000)
    assert plain.breakpoints == [] and plain.body == body
    marked = chat.fit_request(body, format="anthropic-messages", tokenizer=tokenizer, window=100000,
                              cache_breakpoints=True, cache_min_tokens=1, cache_ttl="1h")
    assert marked.errors == []
    assert marked.breakpoints[0] == "system[0]"
    assert marked.body["system"][0]["cache_control"] == {"type": "ephemeral", "ttl": "1h"}
    # Above every prefix's length, no breakpoint is worth placing.
    high = chat.fit_request(body, format="anthropic-messages", tokenizer=tokenizer, window=100000,
                            cache_breakpoints=True)
    assert high.breakpoints == [] and high.body == body
