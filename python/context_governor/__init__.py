"""context-governor: decides what goes into a language model's context window.

The names are those of the C++ library (namespace Quillon::Core::Orchestration);
see the README's "Python" section for an example.
"""

from ._context_governor import *  # noqa: F401,F403
from ._context_governor import __version__  # noqa: F401
