"""Replay stores from Python: the in-memory store and backend, a Python
summariser with a SQLite store replayed strictly by another process, and
PostgreSQL (see fixtures.postgres_conninfo)."""

import os
import subprocess
import sys
import textwrap

import pytest

import context_governor as cg
from fixtures import Transform, make_policy, make_segments, postgres_conninfo, require

P = cg.OverflowPolicy
R = cg.RetentionClass

COLLISION = "context replay operation identity collision"


def summary_record():
    store = cg.ReplayStore()
    result = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), Transform(),
                       store)
    return result.context.transforms[0]


def test_a_collision_raises_value_error_and_changes_nothing():
    record = summary_record()
    other = cg.TransformProvenance(operation_identity=record.operation_identity, loss=1)
    store = cg.ReplayStore()
    store.record(record)
    store.record(record)
    with pytest.raises(ValueError, match=f"^{COLLISION}$"):
        store.record(other)
    assert len(store) == 1 and store.lookup(record.operation_identity) == record
    assert cg.REPLAY_COLLISION_MESSAGE == COLLISION

    backend = cg.MemoryReplayBackend()
    with pytest.raises(ValueError, match=f"^{COLLISION}$"):
        backend.commit([record, other])
    assert len(backend) == 0
    backend.commit([record])
    seen = []
    backend.for_each(seen.append)
    assert seen == [record] and backend.store == store


def test_the_store_error_is_a_runtime_error():
    assert issubclass(cg.ReplayStoreError, RuntimeError)


def test_a_backend_answers_as_the_store_does():
    store = cg.ReplayStore()
    backend = cg.MemoryReplayBackend()
    results = [cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), Transform(), s)
               for s in (store, backend)]
    assert results[0] == results[1]
    assert backend.store == store


def run_summarise_then_replay_elsewhere(make_store, child_store_code):
    """Summarises with a Python function into a fresh durable store, then a
    second Python process replays the same call strictly from it."""
    calls = []

    def summarise(request):
        calls.append(request.segment.identity)
        return request.segment.tokens[-2:], 40000

    first = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), summarise,
                      make_store())
    assert calls == ["old"]
    assert first.context.segments[1].tokens == [7, 8]

    child = textwrap.dedent(f"""
        import context_governor as cg
        from fixtures import make_policy, make_segments

        def refuse(request):
            raise AssertionError("replay called the transform")

        store = {child_store_code}
        result = cg.govern(make_policy(cg.OverflowPolicy.SUMMARISE),
                           make_segments(cg.RetentionClass.SUMMARISABLE), refuse, store,
                           replay=True)
        print(repr(result))
    """)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(__file__))] + sys.path)
    out = subprocess.run([sys.executable, "-c", child], env=env, capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    replayed = first.context.transforms[0]
    replayed.replayed = True
    expected = cg.GovernanceResult(context=cg.GovernedContext(
        segments=first.context.segments, evicted=[], transforms=[replayed],
        accounting=first.context.accounting, policy_hash=first.context.policy_hash))
    assert out.stdout == repr(expected) + "\n"


def test_python_summariser_with_sqlite_then_strict_replay_in_another_process(tmp_path):
    sqlite_store = require("SqliteReplayStore")
    path = tmp_path / "replay.sqlite"
    run_summarise_then_replay_elsewhere(lambda: sqlite_store(path),
                                        f"cg.SqliteReplayStore({str(path)!r})")
    store = sqlite_store(str(path), busy_timeout_ms=1000,
                         synchronous=cg.SqliteSynchronous.NORMAL)
    records = []
    store.for_each(records.append)
    assert [r.parent for r in records] == ["old"]


def test_sqlite_faults_are_replay_store_errors(tmp_path):
    sqlite_store = require("SqliteReplayStore")
    not_a_database = tmp_path / "not-a-database"
    not_a_database.write_bytes(b"this is not a database file, not even close" * 100)
    with pytest.raises(cg.ReplayStoreError):
        sqlite_store(not_a_database)


def test_a_full_sqlite_file_fails_the_call_with_nothing_stored(tmp_path):
    sqlite_store = require("SqliteReplayStore")
    path = tmp_path / "small.sqlite"
    sqlite_store(path)  # the schema first, within the limit
    store = sqlite_store(path, max_page_count=4)
    segments = make_segments(R.SUMMARISABLE)
    segments[1].tokens = range(20000)
    policy = make_policy(P.SUMMARISE)
    policy.window = 15000
    policy.kv_budget = 0
    result = cg.govern(policy, segments, lambda r: (range(10000), 1), store)
    assert result.context is None
    assert len(result.errors) == 1
    assert result.errors[0].startswith("context replay store failed: sqlite replay store ")
    records = []
    store.for_each(records.append)
    assert records == []


def test_python_summariser_with_postgres_then_strict_replay_in_another_process():
    postgres_store = require("PostgresReplayStore")
    conninfo = postgres_conninfo()
    table = f"python_replay_{os.getpid()}"
    run_summarise_then_replay_elsewhere(
        lambda: postgres_store(conninfo, table=table),
        f"cg.PostgresReplayStore({conninfo!r}, table={table!r})")


def test_http_summariser_failure_is_a_transform_failure():
    summariser = require("HttpSummariser")("http://127.0.0.1:1", "model", timeout_ms=2000,
                                           retries=0)
    result = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), summariser)
    assert result.context is None
    assert result.errors[0].startswith("context transform failed: ")


def test_chat_completions_summariser_failure_names_the_request():
    # No tokenizer model: the server's own tokenizer decodes the segment first.
    summariser = require("ChatCompletionsSummariser")(
        "http://127.0.0.1:1/", "model", timeout_ms=2000, retries=0, input_limit=4096)
    result = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), summariser)
    assert result.context is None
    assert result.errors == ["context transform failed: server tokenizer: POST /detokenize "
                             "failed: Couldn't connect to server"]
    # Nothing to summarise: nothing sent, nothing counted.
    assert summariser.summarise("", 5) == ""
    with pytest.raises(RuntimeError, match="^server tokenizer: POST /tokenize failed"):
        summariser.summarise("user: hello", 5)
    with pytest.raises(ValueError, match="max_depth must be at least 1"):
        require("ChatCompletionsSummariser")("http://127.0.0.1:1", "m", max_depth=0)


def tiny_model(folder):
    """The build's tiny SentencePiece model, or one trained like it from the
    same corpus when the package is tested outside the build."""
    model = os.environ.get("CONTEXT_GOVERNOR_TINY_MODEL")
    if model:
        return model
    try:
        import sentencepiece as spm
    except ImportError:
        if os.environ.get("CI") == "true":
            pytest.fail("neither CONTEXT_GOVERNOR_TINY_MODEL nor Python's sentencepiece in CI")
        pytest.skip("no tiny SentencePiece model was built, and no sentencepiece module")
    corpus = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tokenizers",
                          "sentencepiece", "testdata", "corpus.txt")
    prefix = os.path.join(str(folder), "tiny")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, model_type="unigram",
                                   vocab_size=600, hard_vocab_limit=False,
                                   character_coverage=1.0, byte_fallback=True, num_threads=1,
                                   minloglevel=2)
    return prefix + ".model"


def test_chat_completions_summariser_summarises_through_a_server(tmp_path):
    # A chat-completions server on 127.0.0.1 that answers "in short." and
    # keeps what it was sent; the tiny SentencePiece model counts.
    import http.server
    import json
    import threading

    model = tiny_model(tmp_path)
    Summariser = require("ChatCompletionsSummariser")
    sent = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802
            body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
            sent.append((self.path, body))
            answer = json.dumps({"choices": [{"message": {"role": "assistant",
                                                          "content": "in short."}}]}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        summariser = Summariser(f"http://127.0.0.1:{server.server_address[1]}", "tiny",
                                tokenizer_model=model, instruction="Summarise.",
                                input_limit=4096, timeout_ms=5000)
        request = cg.TransformRequest(
            segment=cg.ContextSegment(identity="old", category=cg.SegmentCategory.HISTORY,
                                      retention=cg.RetentionClass.SUMMARISABLE, sequence=1,
                                      tokens=list(range(300, 340)), content_id=7),
            target_tokens=10)
        result = summariser.apply(request)
        assert 0 < len(result.tokens) < 10
        assert result.loss == round((40 - len(result.tokens)) * 1000000 / 40)
        assert summariser.summarise("user: hello there\nassistant: hi\n", 10) == "in short."
    finally:
        server.shutdown()
        server.server_close()
    assert [path for path, _ in sent] == ["/v1/chat/completions"] * 2
    first = sent[0][1]
    assert first["model"] == "tiny" and first["temperature"] == 0 and first["seed"] == 0
    assert first["max_tokens"] == 10
    assert [m["role"] for m in first["messages"]] == ["system", "user"]
    assert first["messages"][0]["content"] == "Summarise."
    assert sent[1][1]["messages"][1]["content"] == "user: hello there\nassistant: hi\n"
