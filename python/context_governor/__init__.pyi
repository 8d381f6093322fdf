from ._context_governor import *
