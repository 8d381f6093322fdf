"""context-governor: decides what goes into a language model's context window.

The names are those of the C++ library (namespace Quillon::Core::Orchestration);
see docs/python.md for an example.
"""

from ._context_governor import *  # noqa: F401,F403
from ._context_governor import __version__  # noqa: F401

# The chat front end, when the library was built with its chat part
# (nlohmann-json).
from . import _context_governor as _module

if hasattr(_module, "_chat_fit"):
    from . import chat  # noqa: F401
del _module
