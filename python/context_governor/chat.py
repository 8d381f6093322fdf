"""Chat messages in, chat messages out: fit an OpenAI-style message list.

``fit`` converts its arguments and calls the C++ chat library, which holds
every rule (units, classes, profiles, rendering, counting as sent); see
docs/chat.md. Messages that come back untouched are the
very dicts the caller passed.

A tokenizer may be shared between threads, as a server shares one between
its requests: a call that finds the tokenizer's encoding cache in use by
another call encodes its texts itself, and a C++ tokenizer that may be
called concurrently (``SentencePieceTokenizer``) is never held by one call.
"""

from __future__ import annotations

import json
import weakref
from dataclasses import dataclass, field, fields
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import _context_governor as _cg

__all__ = ["fit", "fit_request", "Conversation", "FitResult", "RequestResult", "MessageReport",
           "RequestMessageReport",
           "CATEGORIES", "FATES", "FORMATS", "DEFAULT_OVERFLOW_POLICY", "DEFAULT_PROFILE",
           "overflow_from_error"]

# Left out, an argument takes the C++ library's default.
_DEFAULTS = _cg._chat_defaults()
# The names of each kind of value, as the C++ library spells them. An
# argument may name a value by its C++ name or that name in lower case.
_NAMES = _cg._vocabulary()

CATEGORIES = _NAMES["category"]
FATES = _NAMES["fate"]
FORMATS = _NAMES["format"]
DEFAULT_OVERFLOW_POLICY: str = _DEFAULTS["overflow_policy"]
DEFAULT_PROFILE: str = _DEFAULTS["profile"]

# A ContextPolicy's fields, as policy= takes them.
_POLICY_FIELDS = ("window", "output_reserve", "kv_budget", "category_caps", "overflow_policy",
                  "transform_id", "model_id", "prompt_id", "loss_budget", "version")


class MessageReport(NamedTuple):
    """What became of one input message.

    ``fate`` is "KEPT", "SHORTENED", "DROPPED", "SUMMARISED" or
    "EXTERNALISED" (``FATES``); ``output_index`` the index in ``FitResult.messages`` of
    the message itself or of the message its unit became (None when
    dropped); ``tokens_cut`` the content tokens a shortened message lost;
    ``operation_identity`` and ``loss`` those of the transform that reduced
    its unit ("" and 0 otherwise); ``unit`` the identity of the message's
    unit ("messages[3]") and ``category`` the unit's category name
    (``CATEGORIES``), as govern saw them.
    """

    fate: str
    output_index: Optional[int]
    tokens_cut: int
    operation_identity: str
    loss: int
    unit: str
    category: str


@dataclass(frozen=True)
class FitResult:
    """``messages`` (a new list) and no ``errors``, or ``errors`` and None.

    From ``fit``, the kept messages in ``messages`` are the caller's own dict
    objects, each checked to hold, when the call returned, what the call
    counted; shortened messages, summaries and externalised stand-ins are new
    dicts. From ``Conversation.fit`` every message is a new dict, made from
    the held copies.

    ``tokens_before``/``tokens_after`` map each category name and "total" to
    the tokens counted as sent; ``governance`` is the govern call's result
    (``GovernanceResult``), for provenance and audit.

    With ``cache=True`` (a cut that holds for a provider's prompt cache):
    ``cut_moved`` says whether the cut differs from the one the list without
    its newest turn gets, ``stable_prefix_tokens`` counts the output's
    leading tokens the previous turn sent the same, and ``headroom_tokens``
    what may be appended before the cut moves again (see docs/chat.md).
    """

    messages: Optional[List[Dict[str, Any]]]
    errors: List[str]
    report: List[MessageReport]
    tokens_before: Dict[str, int]
    tokens_after: Dict[str, int]
    governance: Any = field(repr=False)
    cut_moved: bool = False
    stable_prefix_tokens: int = 0
    headroom_tokens: int = 0


# One encoding cache per tokenizer object, for as long as the tokenizer
# lives, so that a runtime fitting its conversation every turn encodes each
# text once. Cleared when it grows past this many texts (by the call that
# takes it: while another call holds it, its size cannot be read).
_CACHE_LIMIT = 1_000_000
_caches: "weakref.WeakKeyDictionary[Any, Any]" = weakref.WeakKeyDictionary()


def _cache_for(tokenizer: Any) -> Any:
    try:
        cache = _caches.get(tokenizer)
    except TypeError:  # not weakly referable, or not hashable: no cache
        return None
    if cache is None:
        cache = _cg.ChatEncodingCache()
        try:
            _caches[tokenizer] = cache
        except TypeError:
            return None
    return cache


def _check_tokenizer(tokenizer: Any) -> None:
    if isinstance(tokenizer, _cg.ITokenizer):
        return
    if not (callable(getattr(tokenizer, "encode", None)) and callable(getattr(tokenizer, "decode", None))):
        raise TypeError(
            "fit() tokenizer must be an object with encode(str) and decode(list[int]) methods, "
            f"such as a SentencePiece processor, not {type(tokenizer).__name__}")


def _summariser_kind(summariser: Any) -> str:
    # A C++ engine or an object with apply() is a transform of token ids; any
    # other callable is a text function summarise(transcript, target_tokens).
    if summariser is None:
        return ""
    if isinstance(summariser, _cg.IContextTransform) or callable(getattr(summariser, "apply", None)):
        return "transform"
    if callable(summariser):
        return "text"
    raise TypeError(
        "fit() summariser must be a text function summarise(transcript, target_tokens), an object "
        f"with an apply(request) method, a C++ transform or None, not {type(summariser).__name__}")


def _unsigned(function: str, name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{function}() {name} must be an int, not {type(value).__name__}")
    if value < 0 or value >= 1 << 64:
        raise ValueError(f"{function}() {name} must be from 0 to {(1 << 64) - 1}, got {value}")
    return value


def _named(function: str, kind: str, name: str, value: Any) -> str:
    """The C++ name of the value ``value`` names."""
    if not isinstance(value, str):
        raise TypeError(f"{function}() {name} must be a str, not {type(value).__name__}")
    index, quoted = _cg._value_named(kind, value)
    if index is None:
        raise ValueError(f"{function}() {name} must be {quoted}, not {value!r}")
    return _NAMES[kind][index]


def _caps(function: str, name: str, caps: Any) -> List[int]:
    out = [0] * len(CATEGORIES)
    if isinstance(caps, (list, tuple)) and len(caps) == len(CATEGORIES):
        return [_unsigned(function, f"{name}[{i}]", value) for i, value in enumerate(caps)]
    if not isinstance(caps, dict):
        raise TypeError(f"{function}() {name} must be a dict from category name to tokens, "
                        f"not {type(caps).__name__}")
    for key, value in caps.items():
        category = _named(function, "category", f"{name} key",
                          key.name if isinstance(key, _cg.SegmentCategory) else key)
        out[CATEGORIES.index(category)] = _unsigned(function, f"{name}[{category!r}]", value)
    return out


def _overflow_policy(function: str, value: Any) -> Any:
    if isinstance(value, _cg.OverflowPolicy):
        return value
    return _cg.OverflowPolicy.__members__[_named(function, "overflow_policy", "overflow_policy", value)]


def _policy(function: str, flat: Dict[str, Any], policy: Any) -> Any:
    """The ContextPolicy of the flat arguments (None: not given) and ``policy``.

    A field may come from either, never from both; what neither gives is the
    library's default.
    """
    given: Dict[str, Any] = {}
    if isinstance(policy, _cg.ContextPolicy):
        given = {name: getattr(policy, name) for name in _POLICY_FIELDS}
    elif isinstance(policy, dict):
        for key, value in policy.items():
            if key not in _POLICY_FIELDS:
                raise ValueError(f"{function}() policy has an unknown field {key!r}; "
                                 f"use {', '.join(_POLICY_FIELDS)}")
            if value is not None:
                given[key] = value
    elif policy is not None:
        raise TypeError(f"{function}() policy must be a ContextPolicy, a dict or None, "
                        f"not {type(policy).__name__}")
    caps_name = "category_caps"
    for name, value in flat.items():
        if value is None:
            continue
        field_name = "category_caps" if name == "caps" else name
        if field_name in given:
            raise ValueError(f"{function}() {name}: given both as an argument and in policy")
        given[field_name] = value
        if field_name == "category_caps":
            caps_name = name
    if "window" not in given:
        raise TypeError(f"{function}() needs a window, as an argument or in policy")
    fields: Dict[str, Any] = {}
    for name, value in given.items():
        if name == "category_caps":
            fields[name] = _caps(function, caps_name, value)
        elif name == "overflow_policy":
            fields[name] = _overflow_policy(function, value)
        elif name in ("transform_id", "model_id", "prompt_id"):
            if not isinstance(value, str):
                raise TypeError(f"{function}() {name} must be a str, not {type(value).__name__}")
            fields[name] = value
        else:
            fields[name] = _unsigned(function, name, value)
    if "overflow_policy" not in fields:
        fields["overflow_policy"] = _cg.OverflowPolicy.__members__[DEFAULT_OVERFLOW_POLICY]
    return _cg.ContextPolicy(**fields)


def _totals(raw: Any) -> Dict[str, int]:
    by_category, total = raw
    out = dict(zip(CATEGORIES, by_category))
    out["total"] = total
    return out


# The policy's fields a call takes as arguments; ``caps`` is the older name
# of ``category_caps``, still taken.
_FLAT_POLICY = ("window", "output_reserve", "kv_budget", "category_caps", "caps",
                "overflow_policy", "transform_id", "model_id", "prompt_id", "loss_budget")


def _call_arguments(function: str, arguments: Dict[str, Any]) -> Tuple[str, Any, Dict[str, Any]]:
    """Checks a call's arguments, as its ``locals()`` on entry; returns
    (summariser kind, policy, options).

    ``fit``, ``fit_request`` and ``Conversation.fit`` take the same
    arguments (``fit_request`` no ``tools``, ``fit`` no breakpoints), so one
    reading serves them all; what a call does not take is the library's
    default.
    """
    def given(name: str) -> Any:
        return arguments.get(name, _DEFAULTS.get(name))

    tools, summariser, replay = given("tools"), given("summariser"), given("replay")
    if tools is not None and not isinstance(tools, (list, tuple)):
        raise TypeError(f"{function}() tools must be a list of dicts or None, not {type(tools).__name__}")
    kind = _summariser_kind(summariser)
    profile = given("profile")
    profile = DEFAULT_PROFILE if profile is None else _named(function, "profile", "profile", profile)
    partial, pinned = given("partial"), given("pinned")
    if not isinstance(partial, bool) or not isinstance(replay, bool):
        raise TypeError(f"{function}() partial and replay must be bool")
    cache, cache_cold, cache_breakpoints = given("cache"), given("cache_cold"), given("cache_breakpoints")
    if not all(isinstance(flag, bool) for flag in (cache, cache_cold, cache_breakpoints)):
        raise TypeError(f"{function}() cache, cache_cold and cache_breakpoints must be bool")
    cache_ttl, low_water = given("cache_ttl"), given("low_water")
    if not isinstance(cache_ttl, str):
        raise TypeError(f"{function}() cache_ttl must be a str, not {type(cache_ttl).__name__}")
    if isinstance(low_water, bool) or not isinstance(low_water, (int, float)):
        raise TypeError(f"{function}() low_water must be a float, not {type(low_water).__name__}")
    if isinstance(pinned, (str, bytes)) or not isinstance(pinned, (list, tuple, set, frozenset, range)):
        raise TypeError(f"{function}() pinned must be a sequence of message indices, not {type(pinned).__name__}")
    summary_role, summary_prefix = given("summary_role"), given("summary_prefix")
    if not isinstance(summary_role, str):
        raise TypeError(f"{function}() summary_role must be a str, not {type(summary_role).__name__}")
    if summary_prefix is not None and not isinstance(summary_prefix, str):
        raise TypeError(f"{function}() summary_prefix must be a str or None, not {type(summary_prefix).__name__}")
    part_tokens, part_tokens_by_kind = given("part_tokens"), given("part_tokens_by_kind")
    if part_tokens_by_kind is None:
        part_tokens_by_kind = {}
    if not isinstance(part_tokens_by_kind, dict) or not all(isinstance(k, str) for k in part_tokens_by_kind):
        raise TypeError(f"{function}() part_tokens_by_kind must be a dict from a part's type to tokens")
    summary_tokens = given("summary_tokens")

    def count(name: str) -> int:
        return _unsigned(function, name, given(name))

    options = {
        "profile": profile, "partial": partial,
        "pinned": [_unsigned(function, "pinned[]", index) for index in sorted(pinned)],
        "per_message": count("per_message"), "per_name": count("per_name"),
        "reply_priming": count("reply_priming"),
        "part_tokens": None if part_tokens is None else count("part_tokens"),
        "part_tokens_by_kind": {key: _unsigned(function, f"part_tokens_by_kind[{key!r}]", value)
                                for key, value in part_tokens_by_kind.items()},
        "framing_token": count("framing_token"),
        "summary_role": summary_role, "summary_prefix": summary_prefix,
        "summary_tokens": None if summary_tokens is None else count("summary_tokens"),
        "uncounted_bytes_limit": count("uncounted_bytes_limit"),
        "cache": cache, "low_water": float(low_water), "cache_cold": cache_cold,
        "cache_breakpoints": cache_breakpoints, "cache_min_tokens": count("cache_min_tokens"),
        "cache_ttl": cache_ttl,
    }
    if arguments.get("caps") is not None and arguments.get("category_caps") is not None:
        raise ValueError(f"{function}() category_caps: given both as category_caps and as caps")
    flat = {name: arguments.get(name) for name in _FLAT_POLICY}
    return kind, _policy(function, flat, arguments.get("policy")), options


def _result(fitted: Optional[List[Dict[str, Any]]], raw: Any) -> FitResult:
    _, errors, raw_report, before, after, governance, prompt_cache = raw
    cut_moved, stable_prefix_tokens, headroom_tokens = prompt_cache
    return FitResult(messages=fitted, errors=list(errors),
                     report=list(map(MessageReport._make, raw_report)),
                     tokens_before=_totals(before), tokens_after=_totals(after),
                     governance=governance, cut_moved=cut_moved,
                     stable_prefix_tokens=stable_prefix_tokens, headroom_tokens=headroom_tokens)


def fit(messages: Sequence[Dict[str, Any]], *, tokenizer: Any, window: Optional[int] = None,
        output_reserve: Optional[int] = None, kv_budget: Optional[int] = None,
        category_caps: Optional[Dict[str, int]] = None, caps: Optional[Dict[str, int]] = None,
        overflow_policy: Any = None, policy: Any = None,
        summariser: Optional[Any] = None, transform_id: Optional[str] = None,
        model_id: Optional[str] = None, prompt_id: Optional[str] = None,
        loss_budget: Optional[int] = None, store: Any = None, replay: bool = False,
        profile: Optional[str] = None, partial: bool = False, pinned: Sequence[int] = (),
        tools: Optional[Sequence[Dict[str, Any]]] = None,
        per_message: int = _DEFAULTS["per_message"], per_name: int = _DEFAULTS["per_name"],
        reply_priming: int = _DEFAULTS["reply_priming"], part_tokens: Optional[int] = None,
        part_tokens_by_kind: Optional[Dict[str, int]] = None,
        framing_token: int = _DEFAULTS["framing_token"],
        summary_role: str = _DEFAULTS["summary_role"],
        summary_prefix: Optional[str] = None, summary_tokens: Optional[int] = None,
        uncounted_bytes_limit: int = _DEFAULTS["uncounted_bytes_limit"],
        cache: bool = _DEFAULTS["cache"], low_water: float = _DEFAULTS["low_water"],
        cache_cold: bool = _DEFAULTS["cache_cold"]) -> FitResult:
    """Fits ``messages`` into the window; see docs/chat.md.

    The policy's fields (``window``, ``output_reserve``, ``kv_budget``,
    ``category_caps``, ``overflow_policy``, ``transform_id``, ``model_id``,
    ``prompt_id``, ``loss_budget``) are given as arguments, or as ``policy``
    (a ``ContextPolicy``, or a dict of its fields), or some of each; a field
    given both ways is a ValueError. ``caps`` is another name for
    ``category_caps``; giving both is a ValueError too. Left out, a field is the library's
    default: ``overflow_policy`` ``DEFAULT_OVERFLOW_POLICY``, ``profile``
    ``DEFAULT_PROFILE``. Names (``"TRUNCATE"``, ``"OPENAI"``) may be given in
    lower case.

    ``summariser`` is either a text function ``summarise(transcript: str,
    target_tokens: int) -> str`` or a transform as ``govern`` takes it (a C++
    engine such as ``HttpSummariser``, or an object with ``apply(request)``).
    A plain callable is always taken as a text function: to pass a Python
    transform, give an object with an ``apply`` method.

    The returned list holds the caller's own dicts for the messages kept
    (see ``FitResult``). The call releases the GIL, so other threads (and the
    summariser) run while it does: it fits the items ``messages`` held when
    it began, whatever happens to the list meanwhile, and raises
    RuntimeError, returning nothing, when a kept dict was changed before the
    call returned (what ``store`` committed stays committed).
    """
    if not isinstance(messages, (list, tuple)):
        raise TypeError(f"fit() messages must be a list of dicts, not {type(messages).__name__}")
    _check_tokenizer(tokenizer)
    kind, policy, options = _call_arguments("fit", locals())
    raw = _cg._chat_fit(messages, tools, policy, options, tokenizer, summariser, kind, store, replay,
                        _cache_for(tokenizer), _CACHE_LIMIT)
    return _result(raw[0], raw)


class RequestMessageReport(NamedTuple):
    """``MessageReport`` for one message of a request body, with ``source``:
    the path in the body it was read from (``"system"``, ``"messages[3]"``,
    ``"input[5]"``)."""

    fate: str
    output_index: Optional[int]
    tokens_cut: int
    operation_identity: str
    loss: int
    unit: str
    category: str
    source: str


@dataclass(frozen=True)
class RequestResult(FitResult):
    """``fit_request``'s result: a ``FitResult`` with the fitted ``body``.

    ``body`` is the whole request body in its own wire format, every field
    the call does not fit passed through, or None with ``errors``;
    ``messages`` the fitted list as the library fitted it (Chat Completions
    shape, new dicts), and ``report`` one ``RequestMessageReport`` for each
    message the body was read as, naming where in the body it came from;
    ``breakpoints`` the paths in ``body`` where the call placed a
    cache_control breakpoint (``cache_breakpoints=True``, anthropic-messages
    only), in the order the provider reads them.
    """

    body: Optional[Dict[str, Any]] = None
    breakpoints: List[str] = field(default_factory=list)


def fit_request(body: Dict[str, Any], *, format: str = "openai-chat", tokenizer: Any,
                window: Optional[int] = None, output_reserve: Optional[int] = None,
                kv_budget: Optional[int] = None, category_caps: Optional[Dict[str, int]] = None,
                caps: Optional[Dict[str, int]] = None, overflow_policy: Any = None,
                policy: Any = None,
                summariser: Optional[Any] = None, transform_id: Optional[str] = None,
                model_id: Optional[str] = None, prompt_id: Optional[str] = None,
                loss_budget: Optional[int] = None, store: Any = None, replay: bool = False,
                profile: Optional[str] = None, partial: bool = False, pinned: Sequence[int] = (),
                per_message: int = _DEFAULTS["per_message"], per_name: int = _DEFAULTS["per_name"],
                reply_priming: int = _DEFAULTS["reply_priming"],
                part_tokens: Optional[int] = None,
                part_tokens_by_kind: Optional[Dict[str, int]] = None,
                framing_token: int = _DEFAULTS["framing_token"],
                summary_role: str = _DEFAULTS["summary_role"],
                summary_prefix: Optional[str] = None, summary_tokens: Optional[int] = None,
                uncounted_bytes_limit: int = _DEFAULTS["uncounted_bytes_limit"],
                cache: bool = _DEFAULTS["cache"], low_water: float = _DEFAULTS["low_water"],
                cache_cold: bool = _DEFAULTS["cache_cold"],
                cache_breakpoints: bool = _DEFAULTS["cache_breakpoints"],
                cache_min_tokens: int = _DEFAULTS["cache_min_tokens"],
                cache_ttl: str = _DEFAULTS["cache_ttl"]) -> RequestResult:
    """Fits a provider's whole request ``body`` in its wire format ``format``.

    ``format`` is one of ``FORMATS``: "openai-chat", "anthropic-messages",
    "openai-responses" or "gemini-contents". The body's tools are its own;
    the other arguments are ``fit``'s. A message the call does not reduce
    comes back in ``body`` as the same JSON; an opaque part (an image, a
    thinking block) costs ``part_tokens_by_kind[its type]`` or
    ``part_tokens``. ``cache_breakpoints=True`` (anthropic-messages only)
    places cache_control breakpoints, none on a prefix under
    ``cache_min_tokens``, asking for ``cache_ttl`` ("5m" or "1h"). See
    docs/chat.md.
    """
    if not isinstance(format, str):
        raise TypeError(f"fit_request() format must be a str, not {type(format).__name__}")
    _check_tokenizer(tokenizer)
    kind, policy, options = _call_arguments("fit_request", locals())
    return _request_result(_cg._chat_fit_request(body, format, policy, options, tokenizer,
                                                  summariser, kind, store, replay,
                                                  _cache_for(tokenizer), _CACHE_LIMIT))


def _request_result(raw: Any) -> RequestResult:
    fitted = _result(raw[1], raw[1:8])
    report = [RequestMessageReport(*row, source) for row, source in zip(fitted.report, raw[8])]
    return RequestResult(**{**{f.name: getattr(fitted, f.name) for f in fields(FitResult)},
                            "report": report}, body=raw[0], breakpoints=list(raw[9]))


def overflow_from_error(error: Any) -> Optional[Tuple[int, int]]:
    """``(actual, limit)`` when ``error`` says the prompt is too long; else None.

    ``error`` is a provider's error body (``str``, ``bytes``, or the parsed
    ``dict``) or an exception whose text carries it, as an SDK raises it.
    See docs/chat.md for the wordings read.
    """
    if isinstance(error, (bytes, bytearray)):
        text = bytes(error).decode("utf-8", "replace")
    elif isinstance(error, str):
        text = error
    elif isinstance(error, (dict, list)):
        text = json.dumps(error)
    else:
        text = str(error)
        body = getattr(error, "body", None)
        if body is not None:
            text += "\n" + (json.dumps(body) if isinstance(body, (dict, list)) else str(body))
    return _cg._overflow_from_error(text)


class Conversation:
    """A conversation held between turns, for a runtime that fits every turn.

    With ``format="openai-chat"`` (the default) it holds a Chat Completions
    message list: each message is checked when it is appended and counted
    once, when a call first meets it; ``fit`` gives what
    ``context_governor.chat.fit`` gives for the held list with the same
    arguments.

    With another format of ``FORMATS`` it holds a whole request body in that
    format: ``append`` adds one entry to the body's list (an Anthropic
    message, a Responses input item, a Gemini content), checked alone;
    ``assign`` replaces the whole body (system, tools, max_tokens and every
    other field with it); ``fit`` gives what ``fit_request`` gives for
    ``body`` with the same arguments, as a ``RequestResult`` whose ``body``
    is the fitted request, and keeps the encodings of the body's texts from
    call to call.

    The held messages are copies made when they came in, and every list that
    comes back is made from them, so changing a dict after appending it
    changes nothing here. See docs/chat.md.
    """

    def __init__(self, *, tokenizer: Any, format: str = "openai-chat") -> None:
        _check_tokenizer(tokenizer)
        if not isinstance(format, str):
            raise TypeError(f"Conversation() format must be a str, not {type(format).__name__}")
        self._format = format
        if format == "openai-chat":
            self._held = _cg._ChatConversation(tokenizer)
            self._request = False
        else:
            self._held = _cg._ChatRequestConversation(tokenizer, format)
            self._request = True

    @property
    def format(self) -> str:
        """The wire format the conversation holds (``FORMATS``)."""
        return self._format

    def append(self, message: Dict[str, Any]) -> List[str]:
        """Appends ``message`` (an entry of the format's list); returns the errors that refuse it
        (then nothing is held)."""
        return list(self._held.append(message))

    def assign(self, messages: Any) -> List[str]:
        """Replaces what is held: the message list ("openai-chat") or the whole request body
        (another format); returns the errors that refuse it (then nothing changes)."""
        if self._request:
            if not isinstance(messages, dict):
                raise TypeError(f"assign() body must be a dict, not {type(messages).__name__}")
        elif not isinstance(messages, (list, tuple)):
            raise TypeError(f"assign() messages must be a list of dicts, not {type(messages).__name__}")
        return list(self._held.assign(messages))

    @property
    def messages(self) -> Any:
        """A copy of the held messages: the list ("openai-chat") or the body's list of entries."""
        return self._held.entries() if self._request else self._held.messages()

    @property
    def body(self) -> Optional[Dict[str, Any]]:
        """A copy of the held request body; None for "openai-chat", which holds a list."""
        return self._held.body() if self._request else None

    def __len__(self) -> int:
        return len(self._held)

    def fit(self, *, window: Optional[int] = None, output_reserve: Optional[int] = None,
            kv_budget: Optional[int] = None, category_caps: Optional[Dict[str, int]] = None,
            caps: Optional[Dict[str, int]] = None, overflow_policy: Any = None,
            policy: Any = None, summariser: Optional[Any] = None,
            transform_id: Optional[str] = None, model_id: Optional[str] = None,
            prompt_id: Optional[str] = None, loss_budget: Optional[int] = None, store: Any = None,
            replay: bool = False, profile: Optional[str] = None, partial: bool = False,
            pinned: Sequence[int] = (), tools: Optional[Sequence[Dict[str, Any]]] = None,
            per_message: int = _DEFAULTS["per_message"], per_name: int = _DEFAULTS["per_name"],
            reply_priming: int = _DEFAULTS["reply_priming"], part_tokens: Optional[int] = None,
            part_tokens_by_kind: Optional[Dict[str, int]] = None,
            framing_token: int = _DEFAULTS["framing_token"],
            summary_role: str = _DEFAULTS["summary_role"],
            summary_prefix: Optional[str] = None, summary_tokens: Optional[int] = None,
            uncounted_bytes_limit: int = _DEFAULTS["uncounted_bytes_limit"],
            cache: bool = _DEFAULTS["cache"], low_water: float = _DEFAULTS["low_water"],
            cache_cold: bool = _DEFAULTS["cache_cold"],
            cache_breakpoints: bool = _DEFAULTS["cache_breakpoints"],
            cache_min_tokens: int = _DEFAULTS["cache_min_tokens"],
            cache_ttl: str = _DEFAULTS["cache_ttl"]) -> FitResult:
        """Fits what is held, with ``fit``'s arguments (``fit_request``'s in a wire format) but
        the messages and tokenizer.

        In a wire format the result is a ``RequestResult``; the body holds its own tools, so
        ``tools`` must be None. Every message returned is a new dict made from the held copies,
        which no other call can change while this one runs.
        """
        if self._request and tools is not None:
            raise TypeError("fit() tools cannot be given in a wire format: the body holds its own")
        kind, policy, options = _call_arguments("fit", locals())
        if not self._request:
            raw = self._held.fit(tools, policy, options, summariser, kind, store, replay)
            return _result(raw[0], raw)
        return _request_result(self._held.fit(policy, options, summariser, kind, store, replay))
