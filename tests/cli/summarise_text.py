"""A text summariser for the command-line tests of fit: reads JSON Lines
requests {"id", "transcript", "target_tokens"} and answers each, echoing its
id, according to its one argument.

  lines   answer "<n> earlier lines", n the transcript's line count
  error   answer {"error": "model overloaded"}
  echo    answer with the transcript itself, which reduces nothing
  tokens  answer as a token-id transform would, which fit does not take
"""
import json
import sys

mode = sys.argv[1]

for line in sys.stdin:
    request = json.loads(line)
    transcript = request["transcript"]
    int(request["target_tokens"])
    reply = {"id": request["id"], "text": f"{transcript.count(chr(10))} earlier lines"}
    if mode == "error":
        reply = {"id": request["id"], "error": "model overloaded"}
    elif mode == "echo":
        reply["text"] = transcript
    elif mode == "tokens":
        reply = {"id": request["id"], "tokens": [1, 2], "loss": 0}
    sys.stdout.write(json.dumps(reply) + "\n")
    sys.stdout.flush()
