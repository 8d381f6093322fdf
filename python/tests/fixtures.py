"""The self-check's fixtures, built through the Python package: the policy,
segment builder and segment vector every scenario starts from (window 16,
output reserve 4, KV budget 12; 15 tokens of segments overflow by 3)."""

import os

import pytest

import context_governor as cg

SUMMARY_POLICY_HASH = 16001567987715029921


def make_policy(kind):
    return cg.ContextPolicy(
        window=16, output_reserve=4, kv_budget=12, overflow_policy=kind,
        transform_id="summary-engine", model_id="model-7", prompt_id="prompt-3",
        loss_budget=100000, version=1)


def make_segment(identity, category, retention, sequence, token_count):
    return cg.ContextSegment(
        identity=identity, category=category, retention=retention, sequence=sequence,
        tokens=list(range(1, token_count + 1)), content_id=sequence + 100)


def make_segments(history):
    return [
        make_segment("system", cg.SegmentCategory.SYSTEM, cg.RetentionClass.REQUIRED, 0, 3),
        make_segment("old", cg.SegmentCategory.HISTORY, history, 1, 8),
        make_segment("input", cg.SegmentCategory.INPUT, cg.RetentionClass.REQUIRED, 2, 4),
    ]


class Transform:
    """Counts its calls, fails on demand, otherwise returns tokens 91 and 92
    with a fixed declared loss: the self-check's transform double."""

    def __init__(self, fail=False, loss=50000):
        self.calls = 0
        self.fail = fail
        self.loss = loss

    def apply(self, request):
        self.calls += 1
        if self.fail:
            raise RuntimeError("injected transform failure")
        return cg.TransformResult(tokens=[91, 92], loss=self.loss)


def require(name):
    """The module's class `name`. A store or transform whose library was
    missing at build time is skipped, except in CI, where it must be there."""
    found = getattr(cg, name, None)
    if found is None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"context_governor.{name} is missing from a CI build")
        pytest.skip(f"context_governor.{name} was not built")
    return found


def postgres_conninfo():
    """The connection string of the PostgreSQL server to test against: the
    one CONTEXT_GOVERNOR_TEST_POSTGRES names, else the throwaway server ctest
    starts, which writes its connection string to the file
    CONTEXT_GOVERNOR_TEST_POSTGRES_FILE names. Without either the test is
    skipped, except in CI, where it fails."""
    given = os.environ.get("CONTEXT_GOVERNOR_TEST_POSTGRES")
    if given:
        return given
    path = os.environ.get("CONTEXT_GOVERNOR_TEST_POSTGRES_FILE")
    if path:
        try:
            with open(path, encoding="utf-8") as file:
                conninfo = file.read().strip()
        except OSError:
            conninfo = ""
        if not conninfo:
            pytest.fail(f"the PostgreSQL server ctest starts has written no {path} "
                        "(see the output of the test postgres_server_start)")
        return conninfo
    why = ("no PostgreSQL server: CONTEXT_GOVERNOR_TEST_POSTGRES is not set, and ctest starts "
           "one only when the build finds the server's programs (Debian: postgresql)")
    if os.environ.get("CI") == "true":
        pytest.fail(why + "; CI must provide a server")
    pytest.skip(why)
