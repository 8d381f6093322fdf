"""Type stubs of the context_governor extension module.

Tokens are given as any sequence of ints or any one-dimensional buffer of
unsigned 32-bit ints (array('I'), numpy uint32) and read back as a list;
bytes, bytearray and bool are refused.
Texts are given as str or bytes and read back as str (bytes that are not
UTF-8 as lone surrogates). Records are made with keyword arguments only.
"""

import os
from typing import Any, Callable, ClassVar, Dict, Iterable, List, Optional, Protocol, Sequence, Tuple, Union

__version__: str
REPLAY_COLLISION_MESSAGE: str

Tokens = Union[Iterable[int], memoryview, Any]
Text = Union[str, bytes]

class _Enum:
    """The members of an enumeration: compared by identity, converted with int()."""
    __members__: ClassVar[Dict[str, Any]]
    def __init__(self, value: int) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

class SegmentCategory(_Enum):
    SYSTEM: ClassVar[SegmentCategory]  # 0
    INPUT: ClassVar[SegmentCategory]  # 1
    HISTORY: ClassVar[SegmentCategory]  # 2
    MEMORY: ClassVar[SegmentCategory]  # 3
    TOOL: ClassVar[SegmentCategory]  # 4

class RetentionClass(_Enum):
    REQUIRED: ClassVar[RetentionClass]  # 0
    PROTECTED: ClassVar[RetentionClass]  # 1
    EVICTABLE: ClassVar[RetentionClass]  # 2
    SUMMARISABLE: ClassVar[RetentionClass]  # 3

class OverflowPolicy(_Enum):
    REJECT: ClassVar[OverflowPolicy]  # 0
    TRUNCATE: ClassVar[OverflowPolicy]  # 1
    SUMMARISE: ClassVar[OverflowPolicy]  # 2
    EXTERNALIZE: ClassVar[OverflowPolicy]  # 3

class ContextSegment:
    identity: str
    category: SegmentCategory
    retention: RetentionClass
    sequence: int
    tokens: List[int]
    content_id: int
    def __init__(self, *, identity: Text = ..., category: SegmentCategory = ...,
                 retention: RetentionClass = ..., sequence: int = ..., tokens: Tokens = ...,
                 content_id: int = ...) -> None: ...

class ContextPolicy:
    window: int
    output_reserve: int
    kv_budget: int
    category_caps: List[int]
    overflow_policy: OverflowPolicy
    transform_id: str
    model_id: str
    prompt_id: str
    loss_budget: int
    version: int
    def __init__(self, *, window: int = ..., output_reserve: int = ..., kv_budget: int = ...,
                 category_caps: Sequence[int] = ..., overflow_policy: OverflowPolicy = ...,
                 transform_id: Text = ..., model_id: Text = ..., prompt_id: Text = ...,
                 loss_budget: int = ..., version: int = ...) -> None: ...

class TokenAccounting:
    by_category: List[int]
    prompt_total: int
    output_reserve: int
    kv_total: int
    def __init__(self, *, by_category: Sequence[int] = ..., prompt_total: int = ...,
                 output_reserve: int = ..., kv_total: int = ...) -> None: ...

class TransformRequest:
    overflow_policy: OverflowPolicy
    segment: ContextSegment
    target_tokens: int
    policy_hash: int
    def __init__(self, *, overflow_policy: OverflowPolicy = ..., segment: ContextSegment = ...,
                 target_tokens: int = ..., policy_hash: int = ...) -> None: ...

class TransformResult:
    tokens: List[int]
    loss: int
    def __init__(self, *, tokens: Tokens = ..., loss: int = ...) -> None: ...

class TransformProvenance:
    operation_identity: str
    parent: str
    content_id: int
    transform_id: str
    model_id: str
    prompt_id: str
    policy_hash: int
    loss: int
    output_tokens: List[int]
    replayed: bool
    def __init__(self, *, operation_identity: Text = ..., parent: Text = ...,
                 content_id: int = ..., transform_id: Text = ..., model_id: Text = ...,
                 prompt_id: Text = ..., policy_hash: int = ..., loss: int = ...,
                 output_tokens: Tokens = ..., replayed: bool = ...) -> None: ...

class SegmentList:
    """Segments held in C++: govern reads them in place instead of copying a
    Python list at every call. Items read back as copies; changes are refused
    while a govern call reads the list."""
    def __init__(self, segments: Iterable[ContextSegment] = ...) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> ContextSegment: ...
    def append(self, segment: ContextSegment) -> None: ...
    def extend(self, segments: Iterable[ContextSegment]) -> None: ...
    def clear(self) -> None: ...

class GovernedContext:
    """Read-only; its lists hold views into it."""
    @property
    def segments(self) -> List[ContextSegment]: ...
    @property
    def evicted(self) -> List[str]: ...
    @property
    def transforms(self) -> List[TransformProvenance]: ...
    @property
    def accounting(self) -> TokenAccounting: ...
    @property
    def policy_hash(self) -> int: ...
    def __init__(self, *, segments: Sequence[ContextSegment] = ..., evicted: Sequence[Text] = ...,
                 transforms: Sequence[TransformProvenance] = ...,
                 accounting: TokenAccounting = ..., policy_hash: int = ...) -> None: ...

class GovernanceResult:
    """A context and no errors, or errors and no context. Read-only."""
    @property
    def context(self) -> Optional[GovernedContext]: ...
    @property
    def errors(self) -> List[str]: ...
    def __init__(self, *, context: Optional[GovernedContext] = ...,
                 errors: Sequence[Text] = ...) -> None: ...

class _ApplyObject(Protocol):
    def apply(self, request: TransformRequest) -> Union[TransformResult, Tuple[Tokens, int]]: ...

class IContextTransform:
    """A transform written in C++ (HttpSummariser, ChatCompletionsSummariser)."""
    def apply(self, request: TransformRequest) -> TransformResult: ...

Transform = Union[IContextTransform, _ApplyObject,
                  Callable[[TransformRequest], Union[TransformResult, Tuple[Tokens, int]]]]

class ReplayStoreError(RuntimeError): ...

class ReplayStore:
    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def lookup(self, operation_identity: Text) -> Optional[TransformProvenance]: ...
    def record(self, provenance: TransformProvenance) -> None: ...

class IReplayBackend:
    def lookup(self, operation_identity: Text) -> Optional[TransformProvenance]: ...
    def commit(self, records: Sequence[TransformProvenance]) -> None: ...
    def for_each(self, visit: Callable[[TransformProvenance], object]) -> None: ...

class MemoryReplayBackend(IReplayBackend):
    def __init__(self, store: ReplayStore = ...) -> None: ...
    def __len__(self) -> int: ...
    @property
    def store(self) -> ReplayStore: ...

class SqliteSynchronous(_Enum):
    FULL: ClassVar[SqliteSynchronous]  # 0
    NORMAL: ClassVar[SqliteSynchronous]  # 1

class SqliteReplayStore(IReplayBackend):
    """Present when the module was built with SQLite."""
    def __init__(self, path: Union[str, bytes, os.PathLike], *, busy_timeout_ms: int = 5000,
                 synchronous: SqliteSynchronous = SqliteSynchronous.FULL,
                 max_page_count: int = 0) -> None: ...

class PostgresReplayStore(IReplayBackend):
    """Present when the module was built with libpq."""
    def __init__(self, conninfo: str, *, schema: str = "public",
                 table: str = "context_replay") -> None: ...

class HttpSummariser(IContextTransform):
    """Present when the module was built with libcurl."""
    def __init__(self, base_url: str, model: str, *, instruction: str = ...,
                 timeout_ms: int = 60000, retries: int = 2, api_key_env: str = "",
                 input_limit: int = 0, max_depth: int = 3) -> None: ...

class ChatCompletionsSummariser(IContextTransform):
    """Present when the module was built with libcurl. Without tokenizer_model
    (a SentencePiece file), the server's /tokenize and /detokenize count."""
    def __init__(self, base_url: str, model: str, *, tokenizer_model: str = "",
                 instruction: str = ..., seed: Optional[int] = 0, timeout_ms: int = 60000,
                 retries: int = 2, api_key_env: str = "", input_limit: int = 0,
                 max_depth: int = 3) -> None: ...
    def summarise(self, text: str, target_tokens: int) -> str: ...

Store = Union[ReplayStore, IReplayBackend]

def govern(policy: ContextPolicy, segments: Union[Sequence[ContextSegment], SegmentList],
           transform: Optional[Transform] = None, store: Optional[Store] = None,
           replay: bool = False) -> GovernanceResult: ...

def report_html(policy: ContextPolicy, segments: Union[Sequence[ContextSegment], SegmentList],
                result: GovernanceResult, *, title: Text = ...) -> str: ...

def fnv1a64(data: Text) -> int: ...
def policy_identity(policy: ContextPolicy) -> str: ...
def hash_policy(policy: ContextPolicy) -> int: ...
def transform_identity(policy: ContextPolicy, segment: ContextSegment, target_tokens: int,
                       policy_hash: int) -> str: ...
def operation_identity_of(policy: ContextPolicy, segment: ContextSegment, target_tokens: int,
                          policy_hash: int) -> str: ...
def account_tokens(segments: Union[Sequence[ContextSegment], SegmentList],
                   policy: ContextPolicy) -> Tuple[TokenAccounting, List[str]]: ...
def overflow_amount(accounting: TokenAccounting, policy: ContextPolicy) -> int: ...

class SourceLocation:
    source: str
    line: int
    column: int
    def __init__(self, *, source: Text = ..., line: int = ..., column: int = ...) -> None: ...

class PortExtension:
    text_1: str
    text_2: str
    text_3: str
    text_4: str
    text_5: str
    value: int
    flag: int
    text_6: str
    text_7: str
    text_8: str
    def __init__(self, *, text_1: Text = ..., text_2: Text = ..., text_3: Text = ...,
                 text_4: Text = ..., text_5: Text = ..., value: int = ..., flag: int = ...,
                 text_6: Text = ..., text_7: Text = ..., text_8: Text = ...) -> None: ...

class GraphPort:
    """List and optional record fields are copied in and out."""
    id: str
    kind: int
    text: str
    values: List[int]
    flag_1: int
    flag_2: int
    location: SourceLocation
    extension: Optional[PortExtension]
    def __init__(self, *, id: Text = ..., kind: int = ..., text: Text = ...,
                 values: Sequence[int] = ..., flag_1: int = ..., flag_2: int = ...,
                 location: SourceLocation = ...,
                 extension: Optional[PortExtension] = ...) -> None: ...

class NodeAnnotation:
    text_1: str
    number: int
    value: int
    items: List[str]
    text_2: str
    flag: int
    def __init__(self, *, text_1: Text = ..., number: int = ..., value: int = ...,
                 items: Sequence[Text] = ..., text_2: Text = ..., flag: int = ...) -> None: ...

class GraphNode:
    id: str
    kind: int
    text: str
    ports: List[GraphPort]
    location: SourceLocation
    version: int
    tags: List[str]
    annotations: List[NodeAnnotation]
    def __init__(self, *, id: Text = ..., kind: int = ..., text: Text = ...,
                 ports: Sequence[GraphPort] = ..., location: SourceLocation = ...,
                 version: int = ..., tags: Sequence[Text] = ...,
                 annotations: Sequence[NodeAnnotation] = ...) -> None: ...

class GraphEdge:
    id: str
    kind: int
    source: GraphPort
    target: GraphPort
    text: str
    flag_1: int
    location: SourceLocation
    version: int
    tags: List[str]
    flag_2: int
    value: int
    text_2: str
    text_3: str
    flag_3: int
    def __init__(self, *, id: Text = ..., kind: int = ..., source: GraphPort = ...,
                 target: GraphPort = ..., text: Text = ..., flag_1: int = ...,
                 location: SourceLocation = ..., version: int = ..., tags: Sequence[Text] = ...,
                 flag_2: int = ..., value: int = ..., text_2: Text = ..., text_3: Text = ...,
                 flag_3: int = ...) -> None: ...

class GraphResource:
    id: str
    text_1: str
    text_2: str
    text_3: str
    text_4: str
    text_5: Optional[str]
    value_1: int
    value_2: Optional[int]
    value_3: Optional[int]
    location: SourceLocation
    flag_1: int
    flag_2: int
    flag_3: int
    def __init__(self, *, id: Text = ..., text_1: Text = ..., text_2: Text = ...,
                 text_3: Text = ..., text_4: Text = ..., text_5: Optional[Text] = ...,
                 value_1: int = ..., value_2: Optional[int] = ..., value_3: Optional[int] = ...,
                 location: SourceLocation = ..., flag_1: int = ..., flag_2: int = ...,
                 flag_3: int = ...) -> None: ...

class OrchestrationGraph:
    id: str
    nodes: List[GraphNode]
    edges: List[GraphEdge]
    resources: List[GraphResource]
    flag_1: int
    flag_2: int
    label: Optional[str]
    flag_3: int
    def __init__(self, *, id: Text = ..., nodes: Sequence[GraphNode] = ...,
                 edges: Sequence[GraphEdge] = ..., resources: Sequence[GraphResource] = ...,
                 flag_1: int = ..., flag_2: int = ..., label: Optional[Text] = ...,
                 flag_3: int = ...) -> None: ...

def append_context_policy(node: GraphNode, policy: ContextPolicy) -> None: ...
def canonical_bytes(graph: OrchestrationGraph) -> bytes: ...
def graph_hash(graph: OrchestrationGraph) -> int: ...

class ITokenizer:
    """A tokenizer written in C++ (Tokenizer, SentencePieceTokenizer, ServerTokenizer)."""
    def encode(self, text: str) -> list[int]: ...
    def decode(self, ids: Sequence[int]) -> str: ...

class Tokenizer(ITokenizer):
    """A built-in tokenizer by name, as load_tokenizer takes it: a .tiktoken
    rank file, a tokenizer.json, a SentencePiece .model, a model server's URL,
    or a model or encoding name looked up in CONTEXT_GOVERNOR_TOKENIZER_PATH.
    Raises ValueError for a name it cannot place and OSError for a file it
    cannot read or refuses. A BPE tokenizer is used by one call at a time."""
    def __init__(self, name: Union[str, os.PathLike[str]]) -> None: ...

class SentencePieceTokenizer(ITokenizer):
    """Present when the module was built with libsentencepiece. May be shared
    between threads: calls use it concurrently."""
    def __init__(self, model_file: Union[str, os.PathLike[str]]) -> None: ...

class ServerTokenizer(ITokenizer):
    """Present when the module was built with libcurl."""
    def __init__(self, base_url: str, *, model: str = "", timeout_ms: int = 60000,
                 retries: int = 2, api_key_env: str = "") -> None: ...

class ChatEncodingCache:
    """Encodings kept between fit calls, one cache per tokenizer. A call that
    finds it in use by another goes without it."""
    def __init__(self) -> None: ...
    def __len__(self) -> int: ...
    def clear(self) -> None: ...

# (messages, errors, report, before, after, governance, (cut_moved,
# stable_prefix_tokens, headroom_tokens)); messages is None or
# the fitted list, whose kept messages are the caller's own dicts, each
# checked to hold what was counted (RuntimeError otherwise).
def _chat_fit(messages: Any, tools: Any, policy: ContextPolicy, options: dict[str, Any],
              tokenizer: Any, summariser: Any, summariser_kind: str, store: Any, replay: bool,
              cache: ChatEncodingCache | None, cache_limit: int) -> tuple[Any, ...]: ...
# (body, messages, errors, report, before, after, governance, prompt cache,
# sources, breakpoints): a whole request body in its wire format, fitted; body and
# messages are None when refused, every message a new object.
def _chat_fit_request(body: Any, format: str, policy: ContextPolicy, options: dict[str, Any],
                      tokenizer: Any, summariser: Any, summariser_kind: str, store: Any,
                      replay: bool, cache: ChatEncodingCache | None,
                      cache_limit: int) -> tuple[Any, ...]: ...
def _chat_defaults() -> dict[str, Any]: ...
# The C++ names of each kind of value ("overflow_policy", "category",
# "retention", "profile", "fate", "format"), in the order of their values.
def _vocabulary() -> dict[str, tuple[str, ...]]: ...
# (index or None, the accepted names quoted for a message) of the value of
# `kind` that `text` names: its C++ name or that in lower case.
def _value_named(kind: str, text: str) -> tuple[int | None, str]: ...
def _overflow_from_error(error: str) -> tuple[int, int] | None: ...

class _ChatConversation:
    """A chat conversation held between fit calls."""
    def __init__(self, tokenizer: Any) -> None: ...
    def append(self, message: Any) -> list[str]: ...
    def assign(self, messages: Any) -> list[str]: ...
    def __len__(self) -> int: ...
    def messages(self) -> list[Any]: ...
    # As _chat_fit; every message returned is a new dict made from the held copies.
    def fit(self, tools: Any, policy: ContextPolicy, options: dict[str, Any], summariser: Any,
            summariser_kind: str, store: Any, replay: bool) -> tuple[Any, ...]: ...

class _ChatRequestConversation:
    """A request body held between fit calls, in a wire format."""
    def __init__(self, tokenizer: Any, format: str) -> None: ...
    def append(self, entry: Any) -> list[str]: ...
    def assign(self, body: Any) -> list[str]: ...
    def __len__(self) -> int: ...
    # The body's list of entries (or a Responses body's string input).
    def entries(self) -> Any: ...
    def body(self) -> dict[str, Any]: ...
    # As _chat_fit_request, on the held body.
    def fit(self, policy: ContextPolicy, options: dict[str, Any], summariser: Any,
            summariser_kind: str, store: Any, replay: bool) -> tuple[Any, ...]: ...
