"""Records as Python values: repr, equality, copies, read-only results, and
the identity and graph functions."""

import copy

import pytest

import context_governor as cg
from fixtures import Transform, make_policy, make_segment, make_segments

P = cg.OverflowPolicy
R = cg.RetentionClass
C = cg.SegmentCategory


def test_records_compare_copy_and_read_back_as_built():
    segment = make_segment("old", C.HISTORY, R.EVICTABLE, 1, 3)
    assert repr(segment) == (
        "ContextSegment(identity='old', category=SegmentCategory.HISTORY, "
        "retention=RetentionClass.EVICTABLE, sequence=1, tokens=[1, 2, 3], content_id=101)")
    same = eval(repr(segment), {**vars(cg)})
    assert same == segment and same is not segment
    changed = copy.deepcopy(segment)
    changed.tokens = [1, 2]
    assert changed != segment and segment.tokens == [1, 2, 3]
    assert segment != "old"
    with pytest.raises(TypeError):
        hash(segment)


def test_results_are_read_only_views_that_outlive_their_holder():
    result = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), Transform())
    with pytest.raises(AttributeError):
        result.context = None
    context = result.context
    segments = context.segments
    del result, context
    assert [s.identity for s in segments] == ["system", "old", "input"]
    assert segments[1].tokens == [91, 92]


def test_a_request_segment_is_changed_in_place():
    request = cg.TransformRequest(segment=make_segment("a", C.HISTORY, R.EVICTABLE, 0, 2))
    request.segment.tokens = [7]
    assert request.segment.tokens == [7]


def test_identity_functions_give_the_library_values():
    policy = make_policy(P.SUMMARISE)
    segment = make_segments(R.SUMMARISABLE)[1]
    assert cg.fnv1a64("abc") == 0xe16801510db89efd
    assert cg.hash_policy(policy) == 16001567987715029921
    assert cg.fnv1a64(cg.policy_identity(policy)) == cg.hash_policy(policy)
    assert cg.policy_identity(policy).startswith("context-governor-v1;version=1;window=16;")
    text = cg.transform_identity(policy, segment, 5, cg.hash_policy(policy))
    assert text.startswith("context-transform-v1;policy=")
    assert cg.operation_identity_of(policy, segment, 5, cg.hash_policy(policy)) == str(
        cg.fnv1a64(text))
    accounting, errors = cg.account_tokens(make_segments(R.SUMMARISABLE), policy)
    assert errors == []
    assert accounting == cg.TokenAccounting(by_category=[3, 4, 8, 0, 0], prompt_total=15,
                                            output_reserve=4, kv_total=15)
    assert cg.overflow_amount(accounting, policy) == 3


def test_canonical_bytes_start_with_the_magic_and_ignore_annotations():
    port = cg.GraphPort(id="out", values=[3, 1], extension=cg.PortExtension(text_1="x"))
    node = cg.GraphNode(id="n", ports=[port], tags=["b", "a"])
    graph = cg.OrchestrationGraph(id="g", nodes=[node], label="label")
    data = cg.canonical_bytes(graph)
    assert isinstance(data, bytes)
    assert data.startswith(b"VELMOR-ORCHESTRATION-IR\x03")
    annotated = copy.deepcopy(graph)
    annotated.nodes = [cg.GraphNode(id="n", ports=[port], tags=["b", "a"],
                                    annotations=[cg.NodeAnnotation(text_1="note")])]
    assert cg.canonical_bytes(annotated) == data
    assert cg.graph_hash(annotated) == cg.graph_hash(graph)
    assert graph.nodes[0].ports[0].extension.text_1 == "x"


def test_a_segment_list_governs_like_a_list_and_refuses_changes_during_a_call():
    segments = cg.SegmentList(make_segments(R.SUMMARISABLE))
    assert len(segments) == 3 and list(segments) == make_segments(R.SUMMARISABLE)
    assert segments[-1].identity == "input"
    segments[0].tokens = [9]  # items are copies
    assert segments[0].tokens == [1, 2, 3]

    def appending(request):
        segments.append(make_segment("late", C.HISTORY, R.EVICTABLE, 9, 1))
        return [1], 0

    result = cg.govern(make_policy(P.SUMMARISE), segments, appending)
    assert result.errors == [
        "context transform failed: the segment list is in use by a running govern call"]
    assert cg.govern(make_policy(P.SUMMARISE), segments, Transform()) == cg.govern(
        make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), Transform())
    segments.extend([make_segment("late", C.HISTORY, R.EVICTABLE, 9, 1)])
    assert len(segments) == 4
    with pytest.raises(TypeError, match="^SegmentList.append\\(\\) must be a ContextSegment, "
                                        "not int$"):
        segments.append(1)
