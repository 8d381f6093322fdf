"""Values from Python: tokens as sequences or uint32 buffers, and every bad
value refused with an exception that names its field."""

import array
import copy

import pytest

import context_governor as cg
from fixtures import make_policy, make_segments

R = cg.RetentionClass

try:
    import numpy
except ImportError:  # numpy is optional
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="numpy is not installed")


def token_inputs():
    cases = [
        ("list", [1, 2, 4294967295]),
        ("tuple", (1, 2, 4294967295)),
        ("range", range(1, 3)),
        ("generator", "generator"),
    ]
    if array.array("I").itemsize == 4:
        cases.append(("array I", array.array("I", [1, 2, 4294967295])))
    if array.array("L").itemsize == 4:
        cases.append(("array L", array.array("L", [1, 2, 4294967295])))
    cases.append(("array q", array.array("q", [1, 2, 4294967295])))
    if numpy is not None:
        cases += [
            ("numpy uint32", numpy.array([1, 2, 4294967295], dtype=numpy.uint32)),
            ("numpy uint32, strided", numpy.array([1, 0, 2, 0, 4294967295],
                                                  dtype=numpy.uint32)[::2]),
            ("numpy big-endian uint32", numpy.array([1, 2, 4294967295], dtype=">u4")),
            ("numpy int64", numpy.array([1, 2, 4294967295], dtype=numpy.int64)),
        ]
    return cases


@pytest.mark.parametrize("name, tokens", token_inputs(), ids=[c[0] for c in token_inputs()])
def test_tokens_come_from_any_sequence_of_ints_or_uint32_buffer(name, tokens):
    expected = [1, 2] if name == "range" else [1, 2, 4294967295]

    def fresh():
        return (t for t in expected) if name == "generator" else tokens

    assert cg.ContextSegment(tokens=fresh()).tokens == expected
    assert cg.TransformResult(tokens=fresh()).tokens == expected


@needs_numpy
def test_a_buffer_is_copied_not_shared():
    tokens = numpy.arange(1, 5, dtype=numpy.uint32)
    segment = cg.ContextSegment(tokens=tokens)
    tokens[0] = 99
    assert segment.tokens == [1, 2, 3, 4]


bad_values = [
    # (class, field, value, exception, message)
    (cg.ContextSegment, "tokens", [1, -1], OverflowError,
     "ContextSegment.tokens[1] must be from 0 to 4294967295, got -1"),
    (cg.ContextSegment, "tokens", [2**32], OverflowError,
     "ContextSegment.tokens[0] must be from 0 to 4294967295, got 4294967296"),
    (cg.ContextSegment, "tokens", [1.0], TypeError,
     "ContextSegment.tokens[0] must be an int, not float"),
    (cg.ContextSegment, "tokens", "abc", TypeError,
     "ContextSegment.tokens must be a sequence of ints or a buffer of unsigned 32-bit ints, "
     "not str"),
    (cg.ContextSegment, "tokens", 5, TypeError,
     "ContextSegment.tokens must be a sequence of ints or a buffer of unsigned 32-bit ints, "
     "not int"),
    (cg.ContextSegment, "tokens", b"\x01\x02", TypeError,
     "ContextSegment.tokens must be a sequence of ints or a buffer of unsigned 32-bit ints, "
     "not bytes"),
    (cg.ContextSegment, "tokens", bytearray(b"\x01"), TypeError,
     "ContextSegment.tokens must be a sequence of ints or a buffer of unsigned 32-bit ints, "
     "not bytearray"),
    (cg.ContextSegment, "tokens", [1, True], TypeError,
     "ContextSegment.tokens[1] must be an int, not bool"),
    (cg.ContextSegment, "tokens", (False,), TypeError,
     "ContextSegment.tokens[0] must be an int, not bool"),
    (cg.ContextSegment, "tokens", True, TypeError,
     "ContextSegment.tokens must be a sequence of ints or a buffer of unsigned 32-bit ints, "
     "not bool"),
    (cg.ContextSegment, "sequence", True, TypeError,
     "ContextSegment.sequence must be an int, not bool"),
    (cg.ContextPolicy, "category_caps", [0, 0, False, 0, 0], TypeError,
     "ContextPolicy.category_caps[2] must be an int, not bool"),
    (cg.ContextSegment, "tokens", array.array("f", [1.0]), TypeError,
     "ContextSegment.tokens[0] must be an int, not float"),
    (cg.ContextSegment, "tokens", array.array("i", [3, -3]), OverflowError,
     "ContextSegment.tokens[1] must be from 0 to 4294967295, got -3"),
    (cg.ContextSegment, "sequence", -1, OverflowError,
     "ContextSegment.sequence must be from 0 to 18446744073709551615, got -1"),
    (cg.ContextSegment, "content_id", 2**64, OverflowError,
     "ContextSegment.content_id must be from 0 to 18446744073709551615, got "
     "18446744073709551616"),
    (cg.ContextSegment, "identity", 3, TypeError,
     "ContextSegment.identity must be a str or bytes, not int"),
    (cg.ContextSegment, "category", 2, TypeError,
     "ContextSegment.category must be a SegmentCategory, not int"),
    (cg.ContextSegment, "retention", cg.SegmentCategory.TOOL, TypeError,
     "ContextSegment.retention must be a RetentionClass, not SegmentCategory"),
    (cg.ContextPolicy, "window", "16", TypeError, "ContextPolicy.window must be an int, not str"),
    (cg.ContextPolicy, "version", 2**32, OverflowError,
     "ContextPolicy.version must be from 0 to 4294967295, got 4294967296"),
    (cg.ContextPolicy, "category_caps", [1, 2], ValueError,
     "ContextPolicy.category_caps must hold 5 values, got 2"),
    (cg.ContextPolicy, "category_caps", [0, 0, 0, 0, -4], OverflowError,
     "ContextPolicy.category_caps[4] must be from 0 to 18446744073709551615, got -4"),
    (cg.TransformProvenance, "replayed", 1, TypeError,
     "TransformProvenance.replayed must be a bool, not int"),
    (cg.TransformRequest, "segment", {}, TypeError,
     "TransformRequest.segment must be a ContextSegment, not dict"),
    (cg.GraphPort, "kind", 256, OverflowError, "GraphPort.kind must be from 0 to 255, got 256"),
    (cg.GraphNode, "ports", [cg.GraphNode()], TypeError,
     "GraphNode.ports[0] must be a GraphPort, not GraphNode"),
    (cg.OrchestrationGraph, "label", 5, TypeError,
     "OrchestrationGraph.label must be a str or bytes, not int"),
]


@pytest.mark.parametrize("cls, field, value, error, message", bad_values,
                         ids=[f"{c[0].__name__}.{c[1]}-{i}" for i, c in enumerate(bad_values)])
def test_a_bad_value_is_refused_by_constructor_and_setter_naming_the_field(
        cls, field, value, error, message):
    with pytest.raises(error) as raised:
        cls(**{field: value})
    assert str(raised.value) == message
    record = cls()
    before = copy.copy(record)
    with pytest.raises(error) as raised:
        setattr(record, field, value)
    assert str(raised.value) == message
    assert record == before


def test_unknown_keywords_and_positional_arguments_are_refused():
    with pytest.raises(TypeError, match="ContextSegment\\(\\) got an unexpected keyword "
                                        "argument 'token'"):
        cg.ContextSegment(token=[1])
    with pytest.raises(TypeError):
        cg.ContextSegment("system")


@pytest.mark.parametrize("segments, error, message", [
    (None, TypeError, "segments must be a sequence, not NoneType"),
    ([cg.ContextSegment(), "x"], TypeError, "segments[1] must be a ContextSegment, not str"),
    (cg.ContextSegment(), TypeError, "segments must be a sequence, not ContextSegment"),
])
def test_govern_refuses_what_is_not_a_list_of_segments(segments, error, message):
    with pytest.raises(error) as raised:
        cg.govern(make_policy(cg.OverflowPolicy.TRUNCATE), segments)
    assert str(raised.value) == message


def test_govern_refuses_what_is_not_a_policy_or_a_store():
    segments = make_segments(R.EVICTABLE)
    with pytest.raises(TypeError, match="^govern\\(\\) policy must be a ContextPolicy, not dict$"):
        cg.govern({}, segments)
    with pytest.raises(TypeError, match="^govern\\(\\) store must be a ReplayStore, a replay "
                                        "backend or None, not dict$"):
        cg.govern(make_policy(cg.OverflowPolicy.TRUNCATE), segments, None, {})


def test_texts_are_byte_strings_and_read_back_unchanged():
    segment = cg.ContextSegment(identity=b"caf\xc3\xa9-\xff")
    assert segment.identity == "café-\udcff"
    assert cg.ContextSegment(identity=segment.identity) == segment
    policy = make_policy(cg.OverflowPolicy.TRUNCATE)
    policy.model_id = b"\xff"
    assert cg.policy_identity(policy).encode("utf-8", "surrogateescape").endswith(
        b";model=\xff;prompt=prompt-3;loss=100000;cap=0;cap=0;cap=0;cap=0;cap=0")
