"""govern runs without the GIL: another Python thread makes progress while
a large call works in C++."""

import array
import sys
import threading
import time

import context_governor as cg

C = cg.SegmentCategory
R = cg.RetentionClass


def test_another_thread_runs_while_govern_works():
    tokens = array.array("I", range(64))
    segments = [cg.ContextSegment(identity=f"h{i}", category=C.HISTORY, retention=R.EVICTABLE,
                                  sequence=i, tokens=tokens) for i in range(50000)]
    policy = cg.ContextPolicy(window=len(segments) * 32, overflow_policy=cg.OverflowPolicy.TRUNCATE)

    progress = [0]
    started = threading.Event()
    stop = threading.Event()

    def count():
        while not stop.is_set():
            progress[0] += 1
            started.set()
            time.sleep(0.0002)  # gives the GIL back, so the main thread can return

    # With a switch interval this long the main thread never hands the GIL
    # over between bytecodes during the test: the counter can only move while
    # a call has released it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    worker = threading.Thread(target=count)
    try:
        worker.start()
        assert started.wait(10)
        # A loaded machine may not wake the other thread within one call;
        # calls are repeated until it has run (at once, as a rule) or the
        # deadline shows that it never does.
        deadline = time.monotonic() + 60
        advanced = 0
        while advanced == 0 and time.monotonic() < deadline:
            before = progress[0]
            result = cg.govern(policy, segments)
            advanced = progress[0] - before
            assert result.context.accounting.prompt_total == len(segments) * 32
        assert advanced > 0

        # The control: a call that keeps the GIL lets the counter stand still.
        before = progress[0]
        cg.account_tokens(segments, policy)
        assert progress[0] == before
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        worker.join()
