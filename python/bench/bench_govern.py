"""Python govern against the C++ call on the same workload.

For 1,000 and 100,000 segments (about 200 tokens each; budgets that force
half the history out) it reports, best of several runs:

  build    building the Python input: ContextSegment objects from uint32
           buffers (array('I')) or from lists of ints
  python   context_governor.govern on the built input, a Python list
  list     the same with the segments in a SegmentList, which govern reads
           in place
  c++      the C++ govern alone on the same segments, already converted
  convert  the part of `python` that copies the segments into C++
  ratio    python / c++ and list / c++

Workloads: fits (every budget holds), truncate (TRUNCATE drops half the
history tokens) and replay (SUMMARISE, every summary replayed from a
MemoryReplayBackend). The tokens' Python form only changes the build: a
ContextSegment holds its tokens in C++ from the moment it is made.

  python3 python/bench/bench_govern.py --heap=steady  # 1,000 and 100,000 segments
  python3 python/bench/bench_govern.py --quick        # smaller, one run each (CI)

--heap=steady keeps freed memory in the heap, as a long-running process ends
up doing (glibc only; the C++ benchmarks' option of the same name); with the
default heap a call after one that freed a large result faults its pages in
again, in Python and in C++ alike.

Nothing is asserted about times.
"""

import argparse
import array
import ctypes
import ctypes.util
import gc
import random
import time

import context_governor as cg

C = cg.SegmentCategory
R = cg.RetentionClass
P = cg.OverflowPolicy


def token_counts(count, seed=1):
    rng = random.Random(seed)
    return [rng.randint(20, 380) for _ in range(count)]


def build(counts, as_lists, history=R.EVICTABLE):
    """The conversation: SYSTEM first, INPUT last, HISTORY between."""
    pool = array.array("I", range(1000, 1000 + max(counts)))
    segments = []
    last = len(counts) - 1
    for i, n in enumerate(counts):
        tokens = pool[:n].tolist() if as_lists else pool[:n]
        if i == 0:
            category, retention, identity = C.SYSTEM, R.REQUIRED, "system"
        elif i == last:
            category, retention, identity = C.INPUT, R.REQUIRED, "input"
        else:
            category, retention, identity = C.HISTORY, history, f"history-{i}"
        segments.append(cg.ContextSegment(identity=identity, category=category,
                                          retention=retention, sequence=i, tokens=tokens,
                                          content_id=i))
    return segments


def policy_for(counts, kind):
    total = sum(counts)
    history = sum(counts[1:-1])
    window = total + 512 if kind == P.REJECT else total - history // 2 + 512
    return cg.ContextPolicy(window=window, output_reserve=512, overflow_policy=kind,
                            transform_id="keep-tail", model_id="model", prompt_id="prompt")


def keep_tail(request):
    tokens = request.segment.tokens
    return tokens[-min(4, len(tokens) // 2):], 1


def best(repeats, call):
    times = []
    for i in range(repeats):
        if i % 20 == 0:
            gc.collect()
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
        del result
    return min(times)


def run(count, repeats):
    counts = token_counts(count)
    build_repeats = repeats if count <= 1000 else min(repeats, 2)
    build_buffers = best(build_repeats, lambda: build(counts, False))
    build_lists = best(build_repeats, lambda: build(counts, True))
    print(f"\n{count:,} segments, {sum(counts):,} tokens")
    print(f"  build   buffers {build_buffers * 1e3:9.2f} ms   lists {build_lists * 1e3:9.2f} ms"
          f"   (lists / buffers {build_lists / build_buffers:.2f})")

    cases = [("fits", P.REJECT, R.EVICTABLE), ("truncate", P.TRUNCATE, R.EVICTABLE),
             ("replay", P.SUMMARISE, R.SUMMARISABLE)]
    for name, kind, history in cases:
        segments = build(counts, False, history)
        policy = policy_for(counts, kind)
        store = None
        replay = False
        if kind == P.SUMMARISE:
            store = cg.MemoryReplayBackend()
            assert cg.govern(policy, segments, keep_tail, store).context is not None
            replay = True
        result = cg.govern(policy, segments, None, store, replay)
        assert result.context is not None, result.errors
        # Small calls are over in microseconds: more runs give a steadier best.
        runs = repeats * 20 if count <= 1000 else repeats
        python = best(runs, lambda: cg.govern(policy, segments, None, store, replay))
        held = cg.SegmentList(segments)
        in_place = best(runs, lambda: cg.govern(policy, held, None, store, replay))
        cpp = cg._context_governor._bench_cpp_govern(policy, segments, store, replay, runs)
        c = cpp["govern"]
        print(f"  {name:9} python {python * 1e3:9.2f} ms   list {in_place * 1e3:9.2f} ms"
              f"   c++ {c * 1e3:9.2f} ms   convert {cpp['convert'] * 1e3:8.2f} ms"
              f"   ratio {python / c:5.2f} / {in_place / c:5.2f}")
        del segments, held, result, store


def make_heap_steady():
    """Never trim the heap's top and serve every size from it (glibc)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    m_trim_threshold, m_top_pad, m_mmap_threshold = -1, -2, -3
    return all(libc.mallopt(option, value) == 1 for option, value in [
        (m_trim_threshold, 1 << 30), (m_mmap_threshold, 1 << 30), (m_top_pad, 64 << 20)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one run each")
    parser.add_argument("--heap", choices=["default", "steady"], default="default")
    args = parser.parse_args()
    if args.heap == "steady" and not make_heap_steady():
        parser.error("--heap=steady needs glibc's mallopt")
    sizes, repeats = ([1000, 10000], 1) if args.quick else ([1000, 100000], 5)
    print(f"context_governor {cg.__version__}, heap {args.heap}")
    for count in sizes:
        run(count, repeats)


if __name__ == "__main__":
    main()
