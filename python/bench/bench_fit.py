"""context_governor.chat.fit against the C++ chat library on the same input.

For 1,000 and 10,000 messages (a system prompt, user/assistant turns of
20 to 120 words, tool calls with their results every fifth turn, and a
window that drops about half of the history) it reports, best of several
runs, with a warm encoding cache on both sides:

  python   context_governor.chat.fit(messages, ...) on plain dicts
  c++      the C++ fit alone on the same messages, converted to JSON once
  ratio    python / c++

The tokenizer is a Python object (one token per word), so both sides call
the same encode for any text their cache does not hold; once warm, neither
calls it. The difference is the conversion of the messages into the C++
library's JSON and of the result back.

  python3 python/bench/bench_fit.py           # 1,000 and 10,000 messages
  python3 python/bench/bench_fit.py --quick   # 1,000 messages, fewer runs (CI)

Nothing is asserted about times.
"""

import argparse
import random
import time

import context_governor as cg


class Words:
    def __init__(self):
        self.ids = {}
        self.words = []

    def encode(self, text):
        out = []
        for word in text.split():
            i = self.ids.get(word)
            if i is None:
                i = self.ids[word] = len(self.words) + 1
                self.words.append(word)
            out.append(i)
        return out

    def decode(self, ids):
        return " ".join(self.words[i - 1] for i in ids)


def conversation(count, seed=1):
    rng = random.Random(seed)
    vocabulary = [f"w{i}" for i in range(5000)]
    text = lambda: " ".join(rng.choices(vocabulary, k=rng.randint(20, 120)))
    messages = [{"role": "system", "content": text()}]
    turn = 0
    while len(messages) < count - 1:
        messages.append({"role": "user", "content": text()})
        if turn % 5 == 4:
            call = f"call_{turn}"
            messages.append({"role": "assistant", "content": None, "tool_calls": [
                {"id": call, "type": "function",
                 "function": {"name": "search", "arguments": '{"q": "%s"}' % text()[:40]}}]})
            messages.append({"role": "tool", "tool_call_id": call, "content": text()})
        messages.append({"role": "assistant", "content": text()})
        turn += 1
    messages.append({"role": "user", "content": text()})
    return messages


def best_of(repeats, call):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    sizes = [1000] if args.quick else [1000, 10000]
    repeats = 3 if args.quick else 7
    print(f"{'messages':>9} {'python ms':>10} {'c++ ms':>9} {'ratio':>6}")
    for size in sizes:
        messages = conversation(size)
        tokenizer = Words()
        full = cg.chat.fit(messages, tokenizer=tokenizer, window=1 << 40).tokens_before["total"]
        window = full // 2
        policy = cg.ContextPolicy(window=window, overflow_policy=cg.OverflowPolicy.TRUNCATE)
        run = lambda: cg.chat.fit(messages, tokenizer=tokenizer, window=window)
        result = run()
        assert result.errors == [], result.errors
        python = best_of(repeats, run)
        cpp = cg._context_governor._bench_cpp_fit(messages, policy, tokenizer, repeats)
        print(f"{size:>9} {python * 1e3:>10.2f} {cpp * 1e3:>9.2f} {python / cpp:>6.2f}")


if __name__ == "__main__":
    main()
