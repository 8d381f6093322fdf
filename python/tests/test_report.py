"""report_html: the call's report, the same page the command writes."""

import pytest

import context_governor as cg
from fixtures import make_policy, make_segments


def test_the_report_of_a_summarised_call():
    policy = make_policy(cg.OverflowPolicy.SUMMARISE)
    segments = make_segments(cg.RetentionClass.SUMMARISABLE)

    def summarise(request):
        return cg.TransformResult(tokens=[91, 92], loss=50000)

    result = cg.govern(policy, segments, summarise)
    page = cg.report_html(policy, segments, result, title="<b>run 7</b>")
    assert page.startswith("<!DOCTYPE html>\n")
    assert "<title>&lt;b&gt;run 7&lt;/b&gt;</title>" in page
    assert page.count('<tr class="fate-') == 3
    assert 'data-fate="summarised" data-before="8" data-after="2"' in page
    assert '<span id="policy-hash">%d</span>' % cg.hash_policy(policy) in page


def test_a_failed_call_shows_its_messages():
    policy = make_policy(cg.OverflowPolicy.REJECT)
    segments = make_segments(cg.RetentionClass.EVICTABLE)
    page = cg.report_html(policy, segments, cg.govern(policy, segments))
    assert '<span class="message">context budget exceeded by 3 tokens</span>' in page


def test_identities_are_text():
    policy = make_policy(cg.OverflowPolicy.REJECT)
    policy.window = 100
    segment = cg.ContextSegment(identity="<script>x</script>", category=cg.SegmentCategory.SYSTEM,
                                retention=cg.RetentionClass.REQUIRED, sequence=0, tokens=[1],
                                content_id=1)
    page = cg.report_html(policy, [segment], cg.govern(policy, [segment]))
    assert "<script" not in page
    assert "&lt;script&gt;x&lt;/script&gt;" in page


def test_wrong_types_are_refused():
    policy = make_policy(cg.OverflowPolicy.REJECT)
    with pytest.raises(TypeError):
        cg.report_html(policy, [], "not a result")
    with pytest.raises(TypeError):
        cg.report_html(policy, [], cg.GovernanceResult(), title=7)
