"""chat.fit from Python and from Node, side by side, on the same messages with
the same built-in tokenizer.

For 100, 1,000 and 10,000 messages (python/bench/bench_fit.py's
conversations: a system prompt, user and assistant turns of 20 to 120 words, a
tool call with its result every fifth turn; and a window that drops about half
of the history) it reports, best of several
runs, in milliseconds:

  warm   the same tokenizer object on every call, its encoding cache holding
         every text after the first call: a runtime's call on every turn
  cold   the first call on a tokenizer object made for it (its file loaded
         beforehand), so every text is encoded
  ratio  node / python

Both front ends call the same C++ library; the difference is what each does
to get the messages in and the result out. The Node side runs as a child
process, given the conversation as a JSON file.

  PYTHONPATH=build/python CONTEXT_GOVERNOR_ADDON=build/node/context_governor.node \\
    python3 bench/fit_front_ends.py [--tokenizer FILE] [--quick]

The tokenizer is any file context_governor.Tokenizer loads (a SentencePiece
model, a tiktoken rank file, a tokenizer.json); the default is the tiny
model the build trains (build/testdata/tiny.model). Nothing is asserted
about times.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import context_governor as cg

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The conversations of Python's own fit benchmark.
sys.path.insert(0, os.path.join(REPOSITORY, "python", "bench"))
from bench_fit import conversation  # noqa: E402

NODE_SIDE = r"""
const cg = require(process.argv[1]);
const fs = require('fs');
const [file, tokenizerFile, repeats] = process.argv.slice(2);
const messages = JSON.parse(fs.readFileSync(file, 'utf8'));
const options = JSON.parse(fs.readFileSync(file + '.options', 'utf8'));
const time = (call) => {
  const start = process.hrtime.bigint();
  call();
  return Number(process.hrtime.bigint() - start) / 1e6;
};
const warmTokenizer = new cg.Tokenizer(tokenizerFile);
const check = cg.chat.fit(messages, { ...options, tokenizer: warmTokenizer });
if (check.messages === null) throw new Error(check.errors.join('; '));
let warm = Infinity;
let cold = Infinity;
for (let i = 0; i < Number(repeats); i += 1) {
  warm = Math.min(warm, time(() => cg.chat.fit(messages, { ...options, tokenizer: warmTokenizer })));
  const fresh = new cg.Tokenizer(tokenizerFile);
  cold = Math.min(cold, time(() => cg.chat.fit(messages, { ...options, tokenizer: fresh })));
}
console.log(JSON.stringify({ warm, cold, kept: check.messages.length }));
"""


def python_side(messages, tokenizer_file, window, repeats):
    def timed(tokenizer):
        start = time.perf_counter()
        cg.chat.fit(messages, tokenizer=tokenizer, window=window, output_reserve=100)
        return (time.perf_counter() - start) * 1e3

    warm_tokenizer = cg.Tokenizer(tokenizer_file)
    check = cg.chat.fit(messages, tokenizer=warm_tokenizer, window=window, output_reserve=100)
    if check.messages is None:
        raise RuntimeError("; ".join(check.errors))
    warm = cold = float("inf")
    for _ in range(repeats):
        warm = min(warm, timed(warm_tokenizer))
        cold = min(cold, timed(cg.Tokenizer(tokenizer_file)))
    return {"warm": warm, "cold": cold, "kept": len(check.messages)}


def node_side(messages, tokenizer_file, window, repeats, folder):
    file = os.path.join(folder, "messages.json")
    with open(file, "w", encoding="utf-8") as out:
        json.dump(messages, out)
    with open(file + ".options", "w", encoding="utf-8") as out:
        json.dump({"window": window, "outputReserve": 100}, out)
    package = os.environ.get("CONTEXT_GOVERNOR_PACKAGE", os.path.join(REPOSITORY, "node"))
    done = subprocess.run(["node", "-e", NODE_SIDE, package, file, tokenizer_file, str(repeats)],
                          check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tokenizer", default=os.path.join(REPOSITORY, "build", "testdata",
                                                            "tiny.model"))
    parser.add_argument("--quick", action="store_true", help="1,000 messages, fewer runs")
    arguments = parser.parse_args()
    sizes = [1000] if arguments.quick else [100, 1000, 10000]
    print(f"context-governor {cg.__version__}, tokenizer {os.path.basename(arguments.tokenizer)}")
    print(f"{'messages':>8} {'kept':>6} {'python warm':>12} {'node warm':>10} {'ratio':>6}"
          f" {'python cold':>12} {'node cold':>10} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as folder:
        for count in sizes:
            messages = conversation(count)
            counted = cg.chat.fit(messages, tokenizer=cg.Tokenizer(arguments.tokenizer),
                                  window=10**12)
            window = counted.tokens_before["total"] // 2 + 100
            repeats = 3 if arguments.quick else (5 if count >= 10000 else 15)
            python = python_side(messages, arguments.tokenizer, window, repeats)
            node = node_side(messages, arguments.tokenizer, window, repeats, folder)
            if node["kept"] != python["kept"]:
                sys.exit(f"the front ends kept {python['kept']} and {node['kept']} messages")
            print(f"{count:>8} {python['kept']:>6} {python['warm']:>12.2f} {node['warm']:>10.2f}"
                  f" {node['warm'] / python['warm']:>6.2f} {python['cold']:>12.2f}"
                  f" {node['cold']:>10.2f} {node['cold'] / python['cold']:>6.2f}")


if __name__ == "__main__":
    main()
