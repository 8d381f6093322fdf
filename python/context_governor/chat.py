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
from dataclasses import dataclass, field
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

from . import _context_governor as _cg

__all__ = ["fit", "Conversation", "FitResult", "MessageReport", "CATEGORIES", "overflow_from_error"]

CATEGORIES = tuple(_cg.SegmentCategory.__members__)

# Left out, an argument takes the C++ library's default.
_DEFAULTS = _cg._chat_defaults()


class MessageReport(NamedTuple):
    """What became of one input message.

    ``fate`` is "kept", "shortened", "dropped", "summarised" or
    "externalised"; ``output_index`` the index in ``FitResult.messages`` of
    the message itself or of the message its unit became (None when
    dropped); ``tokens_cut`` the content tokens a shortened message lost;
    ``operation_identity`` and ``loss`` those of the transform that reduced
    its unit ("" and 0 otherwise).
    """

    fate: str
    output_index: Optional[int]
    tokens_cut: int
    operation_identity: str
    loss: int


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


def _unsigned(name: str, value: Any) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"fit() {name} must be an int, not {type(value).__name__}")
    if value < 0 or value >= 1 << 64:
        raise ValueError(f"fit() {name} must be from 0 to {(1 << 64) - 1}, got {value}")
    return value


def _caps(caps: Any) -> List[int]:
    out = [0] * len(CATEGORIES)
    if caps is None:
        return out
    if not isinstance(caps, dict):
        raise TypeError(f"fit() caps must be a dict from category name to tokens, not {type(caps).__name__}")
    for key, value in caps.items():
        name = key.name if isinstance(key, _cg.SegmentCategory) else key
        if name not in CATEGORIES:
            raise ValueError(f"fit() caps has an unknown category {key!r}; use one of {', '.join(CATEGORIES)}")
        out[CATEGORIES.index(name)] = _unsigned(f"caps[{name!r}]", value)
    return out


def _overflow_policy(value: Any) -> Any:
    if isinstance(value, _cg.OverflowPolicy):
        return value
    if isinstance(value, str) and value in _cg.OverflowPolicy.__members__:
        return _cg.OverflowPolicy.__members__[value]
    raise ValueError(
        "fit() overflow_policy must be an OverflowPolicy or one of "
        f"{', '.join(_cg.OverflowPolicy.__members__)}, not {value!r}")


def _totals(raw: Any) -> Dict[str, int]:
    by_category, total = raw
    out = dict(zip(CATEGORIES, by_category))
    out["total"] = total
    return out


def _call_arguments(tools: Any, summariser: Any, window: int, output_reserve: int,
                    kv_budget: Optional[int], caps: Any, overflow_policy: Any, transform_id: str,
                    model_id: str, prompt_id: str, loss_budget: int, replay: bool, profile: str,
                    partial: bool, pinned: Any, per_message: int, per_name: int,
                    reply_priming: int, part_tokens: Optional[int], summary_role: str,
                    summary_prefix: Optional[str], summary_tokens: Optional[int], cache: bool,
                    low_water: float, cache_cold: bool) -> Any:
    """Checks a call's arguments; returns (summariser kind, policy, options)."""
    if tools is not None and not isinstance(tools, (list, tuple)):
        raise TypeError(f"fit() tools must be a list of dicts or None, not {type(tools).__name__}")
    kind = _summariser_kind(summariser)
    if not isinstance(profile, str):
        raise TypeError(f"fit() profile must be a str, not {type(profile).__name__}")
    if not isinstance(partial, bool) or not isinstance(replay, bool):
        raise TypeError("fit() partial and replay must be bool")
    if not isinstance(cache, bool) or not isinstance(cache_cold, bool):
        raise TypeError("fit() cache and cache_cold must be bool")
    if isinstance(low_water, bool) or not isinstance(low_water, (int, float)):
        raise TypeError(f"fit() low_water must be a float, not {type(low_water).__name__}")
    if isinstance(pinned, (str, bytes)) or not isinstance(pinned, (list, tuple, set, frozenset, range)):
        raise TypeError(f"fit() pinned must be a sequence of message indices, not {type(pinned).__name__}")
    for name, value in (("transform_id", transform_id), ("model_id", model_id),
                        ("prompt_id", prompt_id), ("summary_role", summary_role)):
        if not isinstance(value, str):
            raise TypeError(f"fit() {name} must be a str, not {type(value).__name__}")
    if summary_prefix is not None and not isinstance(summary_prefix, str):
        raise TypeError(f"fit() summary_prefix must be a str or None, not {type(summary_prefix).__name__}")
    policy = _cg.ContextPolicy(
        window=_unsigned("window", window), output_reserve=_unsigned("output_reserve", output_reserve),
        kv_budget=0 if kv_budget is None else _unsigned("kv_budget", kv_budget),
        category_caps=_caps(caps), overflow_policy=_overflow_policy(overflow_policy),
        transform_id=transform_id, model_id=model_id, prompt_id=prompt_id,
        loss_budget=_unsigned("loss_budget", loss_budget))
    options = {
        "profile": profile, "partial": partial,
        "pinned": [_unsigned("pinned[]", index) for index in sorted(pinned)],
        "per_message": _unsigned("per_message", per_message),
        "per_name": _unsigned("per_name", per_name),
        "reply_priming": _unsigned("reply_priming", reply_priming),
        "part_tokens": None if part_tokens is None else _unsigned("part_tokens", part_tokens),
        "summary_role": summary_role, "summary_prefix": summary_prefix,
        "summary_tokens": (None if summary_tokens is None
                           else _unsigned("summary_tokens", summary_tokens)),
        "cache": cache, "low_water": float(low_water), "cache_cold": cache_cold,
    }
    return kind, policy, options


def _result(fitted: Optional[List[Dict[str, Any]]], raw: Any) -> FitResult:
    _, errors, raw_report, before, after, governance, prompt_cache = raw
    cut_moved, stable_prefix_tokens, headroom_tokens = prompt_cache
    return FitResult(messages=fitted, errors=list(errors),
                     report=list(map(MessageReport._make, raw_report)),
                     tokens_before=_totals(before), tokens_after=_totals(after),
                     governance=governance, cut_moved=cut_moved,
                     stable_prefix_tokens=stable_prefix_tokens, headroom_tokens=headroom_tokens)


def fit(messages: Sequence[Dict[str, Any]], *, tokenizer: Any, window: int,
        output_reserve: int = 0, kv_budget: Optional[int] = None,
        caps: Optional[Dict[str, int]] = None, overflow_policy: Any = "TRUNCATE",
        summariser: Optional[Any] = None, transform_id: str = "", model_id: str = "",
        prompt_id: str = "", loss_budget: int = 0, store: Any = None, replay: bool = False,
        profile: str = _DEFAULTS["profile"], partial: bool = False, pinned: Sequence[int] = (),
        tools: Optional[Sequence[Dict[str, Any]]] = None,
        per_message: int = _DEFAULTS["per_message"], per_name: int = _DEFAULTS["per_name"],
        reply_priming: int = _DEFAULTS["reply_priming"], part_tokens: Optional[int] = None,
        summary_role: str = _DEFAULTS["summary_role"],
        summary_prefix: Optional[str] = None, summary_tokens: Optional[int] = None,
        cache: bool = _DEFAULTS["cache"], low_water: float = _DEFAULTS["low_water"],
        cache_cold: bool = _DEFAULTS["cache_cold"]) -> FitResult:
    """Fits ``messages`` into the window; see docs/chat.md.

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
    kind, policy, options = _call_arguments(
        tools, summariser, window, output_reserve, kv_budget, caps, overflow_policy, transform_id,
        model_id, prompt_id, loss_budget, replay, profile, partial, pinned, per_message, per_name,
        reply_priming, part_tokens, summary_role, summary_prefix, summary_tokens, cache, low_water,
        cache_cold)
    raw = _cg._chat_fit(messages, tools, policy, options, tokenizer, summariser, kind, store, replay,
                        _cache_for(tokenizer), _CACHE_LIMIT)
    return _result(raw[0], raw)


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

    Each message is checked when it is appended and counted once, when a
    call first meets it; ``fit`` gives what ``context_governor.chat.fit``
    gives for the held list with the same arguments. The held messages are
    copies made when they came in, and every list that comes back is made
    from them, so changing a dict after appending it changes nothing here.
    See docs/chat.md.
    """

    def __init__(self, *, tokenizer: Any) -> None:
        _check_tokenizer(tokenizer)
        self._held = _cg._ChatConversation(tokenizer)

    def append(self, message: Dict[str, Any]) -> List[str]:
        """Appends ``message``; returns the errors that refuse it (then nothing is held)."""
        return list(self._held.append(message))

    def assign(self, messages: Sequence[Dict[str, Any]]) -> List[str]:
        """Replaces the held list; returns the errors that refuse it (then nothing changes)."""
        if not isinstance(messages, (list, tuple)):
            raise TypeError(f"assign() messages must be a list of dicts, not {type(messages).__name__}")
        return list(self._held.assign(messages))

    @property
    def messages(self) -> List[Dict[str, Any]]:
        """A copy of the held messages."""
        return self._held.messages()

    def __len__(self) -> int:
        return len(self._held)

    def fit(self, *, window: int, output_reserve: int = 0, kv_budget: Optional[int] = None,
            caps: Optional[Dict[str, int]] = None, overflow_policy: Any = "TRUNCATE",
            summariser: Optional[Any] = None, transform_id: str = "", model_id: str = "",
            prompt_id: str = "", loss_budget: int = 0, store: Any = None, replay: bool = False,
            profile: str = _DEFAULTS["profile"], partial: bool = False,
            pinned: Sequence[int] = (), tools: Optional[Sequence[Dict[str, Any]]] = None,
            per_message: int = _DEFAULTS["per_message"], per_name: int = _DEFAULTS["per_name"],
            reply_priming: int = _DEFAULTS["reply_priming"], part_tokens: Optional[int] = None,
            summary_role: str = _DEFAULTS["summary_role"],
            summary_prefix: Optional[str] = None, summary_tokens: Optional[int] = None,
            cache: bool = _DEFAULTS["cache"], low_water: float = _DEFAULTS["low_water"],
            cache_cold: bool = _DEFAULTS["cache_cold"]) -> FitResult:
        """Fits the held messages, with ``fit``'s arguments but the messages and tokenizer.

        Every message returned is a new dict made from the held copies, which
        no other call can change while this one runs.
        """
        kind, policy, options = _call_arguments(
            tools, summariser, window, output_reserve, kv_budget, caps, overflow_policy,
            transform_id, model_id, prompt_id, loss_budget, replay, profile, partial, pinned,
            per_message, per_name, reply_priming, part_tokens, summary_role, summary_prefix,
            summary_tokens, cache, low_water, cache_cold)
        raw = self._held.fit(tools, policy, options, summariser, kind, store, replay)
        return _result(raw[0], raw)
