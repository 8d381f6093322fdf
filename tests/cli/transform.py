"""A transform command for the command-line tests: reads JSON Lines requests
and answers each according to its one argument.

  tail     keep the last target_tokens tokens, declaring a loss of 50000
  error    answer {"error": "model overloaded"}
  crash    exit with status 3 before answering
  hang     never answer
  extra    answer with a field the protocol does not have
"""
import json
import sys
import time

mode = sys.argv[1]
for line in sys.stdin:
    request = json.loads(line)
    if mode == "tail":
        target = int(request["target_tokens"])
        tokens = request["segment"]["tokens"]
        reply = {"tokens": tokens[len(tokens) - target:] if target else [], "loss": 50000}
    elif mode == "error":
        reply = {"error": "model overloaded"}
    elif mode == "crash":
        sys.exit(3)
    elif mode == "hang":
        time.sleep(600)
    else:
        reply = {"tokens": [], "loss": 0, "note": "unexpected"}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
