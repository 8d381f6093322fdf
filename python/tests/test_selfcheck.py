"""The self-check's twelve scenarios, through the Python package."""

import context_governor as cg
from fixtures import Transform, make_policy, make_segment, make_segments

P = cg.OverflowPolicy
R = cg.RetentionClass
C = cg.SegmentCategory


def test_reject_refuses_an_overflow():
    result = cg.govern(make_policy(P.REJECT), make_segments(R.EVICTABLE))
    assert result.context is None
    assert result.errors == ["context budget exceeded by 3 tokens"]


def test_truncate_keeps_the_output_reserve_and_cuts_the_oldest_tokens():
    result = cg.govern(make_policy(P.TRUNCATE), make_segments(R.EVICTABLE))
    assert result.context.accounting.prompt_total == 12
    assert result.context.segments[1].tokens == [4, 5, 6, 7, 8]


def test_truncate_never_reduces_protected_history():
    result = cg.govern(make_policy(P.TRUNCATE), make_segments(R.PROTECTED))
    assert result.context is None
    assert result.errors == [
        "context cannot fit without dropping required or protected information"]


def test_summarise_records_provenance_and_replay_reuses_it():
    store = cg.ReplayStore()
    summary = Transform()
    first = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), summary, store)
    assert summary.calls == 1 and len(store) == 1
    record = first.context.transforms[0]
    assert record == cg.TransformProvenance(
        operation_identity=record.operation_identity, parent="old", content_id=101,
        transform_id="summary-engine", model_id="model-7", prompt_id="prompt-3",
        policy_hash=first.context.policy_hash, loss=50000, output_tokens=[91, 92],
        replayed=False)
    assert store.lookup(record.operation_identity) == record

    replay = Transform()
    again = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), replay, store,
                      replay=True)
    assert replay.calls == 0
    assert again.context.transforms[0].replayed
    assert again.context.segments == first.context.segments

    missing = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), replay,
                        cg.ReplayStore(), replay=True)
    assert missing.context is None and replay.calls == 0
    assert missing.errors == [
        "replay is missing stored context transform " + record.operation_identity]


def test_failures_leave_the_store_untouched():
    for transform, message in [
        (Transform(loss=100001), "context transform exceeds declared loss budget"),
        (Transform(fail=True), "context transform failed: injected transform failure"),
    ]:
        store = cg.ReplayStore()
        result = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), transform,
                           store)
        assert result.context is None and len(store) == 0
        assert result.errors == [message]


def test_externalize_uses_the_adapter_the_policy_names():
    policy = make_policy(P.EXTERNALIZE)
    policy.transform_id = "archive-adapter"
    adapter = Transform()
    result = cg.govern(policy, make_segments(R.EVICTABLE), adapter)
    assert adapter.calls == 1
    assert result.context.transforms[0].transform_id == "archive-adapter"


def test_a_category_cap_reduces_only_its_own_category():
    policy = make_policy(P.TRUNCATE)
    policy.window = 100
    policy.kv_budget = 100
    caps = [0] * 5
    caps[int(C.HISTORY)] = 4
    policy.category_caps = caps
    segments = make_segments(R.EVICTABLE) + [make_segment("tool", C.TOOL, R.EVICTABLE, 0, 5)]
    by_category = cg.govern(policy, segments).context.accounting.by_category
    assert by_category[int(C.HISTORY)] == 4 and by_category[int(C.TOOL)] == 5


def test_the_graph_hash_covers_the_bound_policy_and_the_policy_hash_the_reserve():
    node = cg.GraphNode(id="language", text="base", version=1)
    before = cg.OrchestrationGraph(id="context-hash", nodes=[node])
    policy = make_policy(P.SUMMARISE)
    cg.append_context_policy(node, policy)
    assert node.text == f"base;context-policy={cg.hash_policy(policy)}"
    after = cg.OrchestrationGraph(id="context-hash", nodes=[node])
    assert cg.graph_hash(before) != cg.graph_hash(after)

    assert cg.hash_policy(policy) == 16001567987715029921
    policy.output_reserve += 1
    assert cg.hash_policy(policy) != 16001567987715029921
