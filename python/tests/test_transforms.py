"""Transforms written in Python: what they may be, what they may return, and
how their exceptions come out of govern."""

import pytest

import context_governor as cg
from fixtures import make_policy, make_segment, make_segments

P = cg.OverflowPolicy
R = cg.RetentionClass
C = cg.SegmentCategory


def summarise(transform, store=None):
    return cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), transform, store)


def test_a_callable_an_apply_object_and_a_pair_are_all_transforms():
    class Engine:
        def apply(self, request):
            return cg.TransformResult(tokens=request.segment.tokens[-2:], loss=7)

    def pair(request):
        assert request == cg.TransformRequest(
            overflow_policy=P.SUMMARISE, segment=make_segments(R.SUMMARISABLE)[1],
            target_tokens=5, policy_hash=16001567987715029921)
        return [7, 8], 7

    results = [summarise(t) for t in (Engine(), pair, lambda request: ((7, 8), 7))]
    assert results[0] == results[1] == results[2]
    assert results[0].context.segments[1].tokens == [7, 8]


@pytest.mark.parametrize("returned, message", [
    (None, "the transform returned NoneType, not a TransformResult or a (tokens, loss) pair"),
    (([1], 2, 3), "the transform returned tuple, not a TransformResult or a (tokens, loss) pair"),
    ("ab", "the transform returned str, not a TransformResult or a (tokens, loss) pair"),
    (([1, -2], 0), "TransformResult.tokens[1] must be from 0 to 4294967295, got -2"),
    (([2**32], 0), "TransformResult.tokens[0] must be from 0 to 4294967295, got 4294967296"),
    ((["a"], 0), "TransformResult.tokens[0] must be an int, not str"),
    (("ab", 0), "TransformResult.tokens must be a sequence of ints or a buffer of unsigned "
                "32-bit ints, not str"),
    ((b"\x07\x08", 0), "TransformResult.tokens must be a sequence of ints or a buffer of "
                        "unsigned 32-bit ints, not bytes"),
    (([True], 0), "TransformResult.tokens[0] must be an int, not bool"),
    (([1], -1), "TransformResult.loss must be from 0 to 18446744073709551615, got -1"),
    (([1], 0.5), "TransformResult.loss must be an int, not float"),
])
def test_a_wrong_return_value_is_a_transform_failure(returned, message):
    store = cg.ReplayStore()
    result = summarise(lambda request: returned, store)
    assert result.errors == ["context transform failed: " + message]
    assert len(store) == 0


def test_a_result_that_does_not_reduce_fails_as_in_cpp():
    result = summarise(lambda request: (list(range(8)), 0))
    assert result.errors == ["context transform did not reduce tokens"]


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize("error, text", [
    (ValueError("boom"), "boom"),
    (KeyError("key"), "'key'"),
    (ArithmeticError(), ""),
    (Unprintable(), "Unprintable"),
])
def test_an_exception_becomes_the_transform_failure_message(error, text):
    def raising(request):
        raise error

    store = cg.ReplayStore()
    result = summarise(raising, store)
    assert result.errors == ["context transform failed: " + text]
    assert len(store) == 0


class Abort(BaseException):
    pass


def two_summaries(raise_second):
    """Two summarisable segments that both must shrink: the first transform
    is staged when the second raises."""
    segments = [
        make_segment("system", C.SYSTEM, R.REQUIRED, 0, 3),
        make_segment("old-1", C.HISTORY, R.SUMMARISABLE, 1, 6),
        make_segment("old-2", C.HISTORY, R.SUMMARISABLE, 2, 6),
        make_segment("input", C.INPUT, R.REQUIRED, 3, 4),
    ]
    calls = []

    def transform(request):
        calls.append(request.segment.identity)
        if len(calls) == 2:
            raise raise_second
        return [1], 0

    return segments, transform, calls


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit(),
                                   Abort("stop")], ids=type)
@pytest.mark.parametrize("make_store", [cg.ReplayStore, cg.MemoryReplayBackend], ids=["store",
                                                                                      "backend"])
def test_a_base_exception_propagates_with_nothing_committed(error, make_store):
    segments, transform, calls = two_summaries(error)
    store = make_store()
    with pytest.raises(type(error)) as raised:
        cg.govern(make_policy(P.SUMMARISE), segments, transform, store)
    assert raised.value is error
    assert calls == ["old-1", "old-2"]
    assert len(store) == 0
    # The store is usable again afterwards.
    segments, transform, calls = two_summaries(ValueError("second"))
    assert cg.govern(make_policy(P.SUMMARISE), segments, transform, store).errors == [
        "context transform failed: second"]


@pytest.mark.parametrize("transform, message", [
    (42, "govern() transform must be an object with an apply(request) method, a callable or "
         "None, not int"),
])
def test_what_is_not_a_transform_is_refused(transform, message):
    with pytest.raises(TypeError) as raised:
        summarise(transform)
    assert str(raised.value) == message


def test_a_transform_cannot_reenter_govern_with_the_store_it_was_lent():
    store = cg.ReplayStore()

    def reentrant(request):
        cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), None, store)
        return [1], 0

    result = summarise(reentrant, store)
    assert result.errors == [
        "context transform failed: the store is in use by a running govern call"]
    assert len(store) == 0
