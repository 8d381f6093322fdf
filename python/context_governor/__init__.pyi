from ._context_governor import *
from ._context_governor import __version__ as __version__
from . import chat as chat
