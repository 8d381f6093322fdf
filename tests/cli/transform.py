"""A transform command for the command-line tests: reads JSON Lines requests
and answers each, echoing its id, according to its one argument.

  tail        keep the last target_tokens tokens, declaring a loss of 50000
  error       answer {"error": "model overloaded"}
  crash       exit with status 3 before answering
  hang        never answer
  extra       answer with a field the protocol does not have
  twice       answer every request twice
  early       write a reply for request 1 before reading any request
  ahead       answer with the id of the request after
  no-id       answer without an id
  nul         answer with a NUL byte inside the line
  long        answer with a line of 100 bytes and more
  grandchild  start a process that sleeps, write its pid to the file named by
              the second argument, then answer as tail does
"""
import json
import subprocess
import sys
import time

mode = sys.argv[1]


def send(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


if mode == "early":
    send(json.dumps({"id": 1, "tokens": [], "loss": 0}))
    time.sleep(0.5)
if mode == "grandchild":
    sleeper = subprocess.Popen(["sleep", "600"])
    with open(sys.argv[2], "w") as pid_file:
        pid_file.write(str(sleeper.pid))

for line in sys.stdin:
    request = json.loads(line)
    target = int(request["target_tokens"])
    tokens = request["segment"]["tokens"]
    reply = {"id": request["id"], "tokens": tokens[len(tokens) - target:] if target else [],
             "loss": 50000}
    if mode == "error":
        reply = {"id": request["id"], "error": "model overloaded"}
    elif mode == "crash":
        sys.exit(3)
    elif mode == "hang":
        time.sleep(600)
    elif mode == "extra":
        reply = {"id": request["id"], "tokens": [], "loss": 0, "note": "unexpected"}
    elif mode == "ahead":
        reply["id"] = request["id"] + 1
    elif mode == "no-id":
        del reply["id"]
    elif mode == "long":
        reply["padding"] = "x" * 100
    text = json.dumps(reply)
    if mode == "nul":
        text = text[:-1] + "\0" + text[-1]
    send(text)
    if mode == "twice":
        send(text)
