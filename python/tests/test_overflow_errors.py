"""A provider's "prompt too long" answer read back as (actual, limit), in
every shape an SDK hands it over."""

import json

import pytest

from context_governor import chat

ANTHROPIC = {"type": "error", "error": {"type": "invalid_request_error",
                                        "message": "prompt is too long: 208310 tokens > 200000 maximum"}}
GEMINI_TEXT = ('{"error":{"code":400,"message":"The input token count (132478) exceeds the maximum '
               'number of tokens allowed (131072).","status":"INVALID_ARGUMENT"}}')


class SdkError(Exception):
    """As SDKs raise them: a short text, the parsed body beside it."""

    def __init__(self, message, body):
        super().__init__(message)
        self.body = body


@pytest.mark.parametrize("error, expected", [
    (ANTHROPIC, (208310, 200000)),
    (json.dumps(ANTHROPIC), (208310, 200000)),
    (GEMINI_TEXT.encode(), (132478, 131072)),
    (SdkError("Error code: 400", {"error": {"code": "context_length_exceeded", "message":
        "This model's maximum context length is 8192 tokens. However, your messages resulted in "
        "9001 tokens."}}), (9001, 8192)),
    (RuntimeError("Requested tokens (2285) exceed context window of 2048"), (2285, 2048)),
    ({"error": {"message": "Invalid API key"}}, None),
    ("Your input exceeds the context window of this model.", None),
])
def test_overflow_from_error_reads_every_shape(error, expected):
    assert chat.overflow_from_error(error) == expected
