"""Values whose own Python code fights the conversion: an __index__ that
changes the list being converted, objects whose __init__ never ran,
exceptions raised from inside a conversion, and texts that a C library would
cut at a NUL byte. These cases crashed the interpreter or read freed memory,
so .ci/python-asan.sh also runs this file against a sanitizer build."""

import os

import pytest

import context_governor as cg
from fixtures import Transform, make_policy, make_segment, make_segments, require

P = cg.OverflowPolicy
R = cg.RetentionClass
C = cg.SegmentCategory


class Index:
    """An int whose __index__ first runs `action`."""

    def __init__(self, value, action):
        self.value = value
        self.action = action

    def __index__(self):
        self.action()
        return self.value


# ---- a list changed by its own items' __index__ ------------------------------

def cleared(items):
    items.clear()


def shrunk(items):
    del items[1:]


def grown(items):
    items.extend(range(10000))  # moves the item array


def replaced(items):
    items[:] = [object()] * len(items)


def tokens_of(items):
    return cg.ContextSegment(tokens=items).tokens


def tokens_set(items):
    segment = cg.ContextSegment()
    segment.tokens = items
    return segment.tokens


def caps_of(items):
    return cg.ContextPolicy(category_caps=items).category_caps


def values_of(items):
    return cg.GraphPort(values=items).values


def result_tokens_of(items):
    result = cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE),
                       lambda request: (items, 1))
    assert result.errors == []
    return result.context.segments[1].tokens


# (name, conversion, where the changing item sits, what it does)
changing_lists = [
    (convert.__name__ + ", " + action.__name__, convert, at, action)
    for convert in (tokens_of, tokens_set, caps_of, values_of, result_tokens_of)
    for at in (0, 2)
    for action in (cleared, shrunk, grown, replaced)
]


@pytest.mark.parametrize("name, convert, at, action", changing_lists,
                         ids=[f"{c[0]}, item {c[2]}" for c in changing_lists])
def test_a_list_changed_during_its_conversion_is_read_as_it_was(name, convert, at, action):
    # Enough items that the list's item array is its own allocation.
    # A summary must be shorter than the segment it replaces (8 tokens).
    values = {caps_of: [10, 11, 12, 13, 14], result_tokens_of: [10, 11, 12, 13]}.get(
        convert, list(range(10, 210)))
    items = list(values)
    items[at] = Index(values[at], lambda: action(items))
    assert convert(items) == values


def test_a_segment_list_cannot_change_while_govern_converts_its_other_arguments():
    segments = cg.SegmentList(make_segments(R.EVICTABLE))
    refused = []

    class SneakyTransform:
        # govern looks up `apply` after it has taken the segment list.
        def __getattr__(self, name):
            try:
                segments.extend([make_segment(f"late-{i}", C.HISTORY, R.EVICTABLE, 9 + i, 1)
                                 for i in range(1000)])
            except RuntimeError as error:
                refused.append(str(error))
            raise AttributeError(name)

        def __call__(self, request):
            raise AssertionError("not reached: nothing needs a transform")

    result = cg.govern(make_policy(P.TRUNCATE), segments, SneakyTransform())
    assert result == cg.govern(make_policy(P.TRUNCATE), make_segments(R.EVICTABLE))
    assert refused == ["the segment list is in use by a running govern call"]
    assert len(segments) == 3


# ---- objects made by __new__ without __init__ --------------------------------

def bare(type_):
    return type_.__new__(type_)


def optional(name):
    """A class the build may lack, looked up when the case runs."""
    return lambda: require(name)


def record_cases():
    return [
        ("a segment's field", lambda: bare(cg.ContextSegment).identity, "ContextSegment"),
        ("a segment's repr", lambda: repr(bare(cg.ContextSegment)), "ContextSegment"),
        ("a segment given to govern",
         lambda: cg.govern(make_policy(P.TRUNCATE), [bare(cg.ContextSegment)]), "ContextSegment"),
        ("a segment as a request's field",
         lambda: cg.TransformRequest(segment=bare(cg.ContextSegment)), "ContextSegment"),
        ("a policy given to govern", lambda: cg.govern(bare(cg.ContextPolicy), []),
         "ContextPolicy"),
        ("a policy hashed", lambda: cg.hash_policy(bare(cg.ContextPolicy)), "ContextPolicy"),
        ("a category as a field", lambda: cg.ContextSegment(category=bare(C)), "SegmentCategory"),
        ("a category's int", lambda: int(bare(C)), "SegmentCategory"),
        ("a provenance recorded",
         lambda: cg.ReplayStore().record(bare(cg.TransformProvenance)), "TransformProvenance"),
        ("a graph hashed", lambda: cg.graph_hash(bare(cg.OrchestrationGraph)),
         "OrchestrationGraph"),
        ("a transform result returned",
         lambda: cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE),
                           lambda request: bare(cg.TransformResult)).errors[0],
         "TransformResult"),
        ("a segment list's length", lambda: len(bare(cg.SegmentList)), "SegmentList"),
        ("a segment list appended to",
         lambda: bare(cg.SegmentList).append(make_segment("a", C.HISTORY, R.EVICTABLE, 0, 1)),
         "SegmentList"),
        ("a segment list given to govern",
         lambda: cg.govern(make_policy(P.TRUNCATE), bare(cg.SegmentList)), "SegmentList"),
        ("a segment list extended with one",
         lambda: cg.SegmentList().extend(bare(cg.SegmentList)), "SegmentList"),
        ("an in-memory store looked up", lambda: bare(cg.ReplayStore).lookup("x"), "ReplayStore"),
        ("an in-memory store given to govern",
         lambda: cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), Transform(),
                           bare(cg.ReplayStore)), "ReplayStore"),
        ("an in-memory backend committed to",
         lambda: bare(cg.MemoryReplayBackend).commit([]), "MemoryReplayBackend"),
        ("an in-memory backend looked up",
         lambda: bare(cg.MemoryReplayBackend).lookup("x"), "MemoryReplayBackend"),
        ("an in-memory backend given to govern",
         lambda: cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE), Transform(),
                           bare(cg.MemoryReplayBackend)), "MemoryReplayBackend"),
        ("a SQLite store looked up",
         lambda: bare(require("SqliteReplayStore")).lookup("x"), "SqliteReplayStore"),
        ("a SQLite store committed to",
         lambda: bare(require("SqliteReplayStore")).commit([]), "SqliteReplayStore"),
        ("a SQLite store listed",
         lambda: bare(require("SqliteReplayStore")).for_each(print), "SqliteReplayStore"),
        ("a PostgreSQL store looked up",
         lambda: bare(require("PostgresReplayStore")).lookup("x"), "PostgresReplayStore"),
        ("an HTTP summariser applied",
         lambda: bare(require("HttpSummariser")).apply(cg.TransformRequest()), "HttpSummariser"),
        ("an HTTP summariser given to govern",
         lambda: cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE),
                           bare(require("HttpSummariser"))), "HttpSummariser"),
    ]


@pytest.mark.parametrize("name, use, type_name", record_cases(),
                         ids=[c[0] for c in record_cases()])
def test_an_object_whose_init_never_ran_is_refused(name, use, type_name):
    message = f"{type_name} object was made without calling __init__"
    if name == "a transform result returned":
        # Inside govern, a transform's bad return value is a transform failure.
        assert use() == "context transform failed: " + message
        return
    with pytest.raises(TypeError) as raised:
        use()
    assert str(raised.value) == message


def test_an_object_made_by_new_works_once_init_runs():
    segment = bare(cg.ContextSegment)
    segment.__init__(identity="late", tokens=[1, 2])
    assert segment == cg.ContextSegment(identity="late", tokens=[1, 2])
    store = bare(cg.ReplayStore)
    store.__init__()
    assert len(store) == 0


# ---- exceptions raised inside a conversion -------------------------------------

class Iterable:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


def raising_index(error):
    def action():
        raise error
    return Index(1, action)


# (where, conversion of a value that raises `error`)
raising_places = [
    ("a token's __index__", lambda e: cg.ContextSegment(tokens=[1, raising_index(e)])),
    ("the tokens' __iter__", lambda e: cg.ContextSegment(tokens=Iterable(e))),
    ("an int field's __index__", lambda e: cg.ContextSegment(sequence=raising_index(e))),
    ("a cap's __index__", lambda e: cg.ContextPolicy(category_caps=[0, 0, raising_index(e), 0, 0])),
    ("the caps' __iter__", lambda e: cg.ContextPolicy(category_caps=Iterable(e))),
    ("a graph value's __index__", lambda e: cg.GraphPort(values=[raising_index(e)])),
    ("a list field's __iter__", lambda e: cg.GraphNode(tags=Iterable(e))),
    ("the segments' __iter__", lambda e: cg.govern(make_policy(P.TRUNCATE), Iterable(e))),
    ("a segment list's __iter__", lambda e: cg.SegmentList(Iterable(e))),
    ("a transform result's token",
     lambda e: cg.govern(make_policy(P.SUMMARISE), make_segments(R.SUMMARISABLE),
                         lambda request: ([raising_index(e)], 1))),
]
raised_errors = [KeyboardInterrupt, MemoryError, ValueError]


@pytest.mark.parametrize("where, convert", raising_places, ids=[p[0] for p in raising_places])
@pytest.mark.parametrize("error", raised_errors, ids=[e.__name__ for e in raised_errors])
def test_an_exception_from_inside_a_conversion_propagates_as_itself(where, convert, error):
    if where == "a transform result's token" and error is not KeyboardInterrupt:
        # An Exception from a transform's own code is a transform failure.
        result = convert(error("from inside"))
        assert result.errors == ["context transform failed: from inside"]
        return
    with pytest.raises(error) as raised:
        convert(error("from inside"))
    assert type(raised.value) is error and str(raised.value) == "from inside"


# ---- NUL bytes where a C library takes a C string ------------------------------

# (class, arguments, field)
nul_texts = [
    ("SqliteReplayStore", lambda d: (os.path.join(d, "replay\0.sqlite"),), "path"),
    ("SqliteReplayStore", lambda d: (os.fsencode(os.path.join(d, "replay\0.sqlite")),), "path"),
    ("PostgresReplayStore", lambda d: ("dbname=x\0 host=elsewhere",), "conninfo"),
    ("HttpSummariser", lambda d: ("http://127.0.0.1:1\0.example", "model"), "base_url"),
]


@pytest.mark.parametrize("cls, arguments, field", nul_texts,
                         ids=[f"{c[0]}.{c[2]}-{i}" for i, c in enumerate(nul_texts)])
def test_a_nul_byte_in_a_c_string_is_refused(tmp_path, cls, arguments, field):
    with pytest.raises(ValueError) as raised:
        require(cls)(*arguments(str(tmp_path)))
    assert str(raised.value) == f"{cls}.{field} must not contain a NUL byte"
    assert os.listdir(tmp_path) == []  # nothing opened under the cut name


def test_a_nul_byte_in_the_key_variable_name_is_refused():
    with pytest.raises(ValueError) as raised:
        require("HttpSummariser")("http://127.0.0.1:1", "model", api_key_env="KEY\0OTHER")
    assert str(raised.value) == "HttpSummariser.api_key_env must not contain a NUL byte"
