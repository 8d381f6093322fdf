"""The type stubs ship with the package and name exactly what the module
has, field for field."""

import ast
import os

import context_governor as cg
from context_governor import _context_governor

OPTIONAL = {"SqliteSynchronous", "SqliteReplayStore", "PostgresReplayStore", "HttpSummariser",
            "ChatCompletionsSummariser", "SentencePieceTokenizer", "ServerTokenizer", "ITokenizer",
            "Tokenizer",
            "ChatEncodingCache"}
ALIASES = {"Tokens", "Text", "Transform", "Store"}


def stubbed():
    folder = os.path.dirname(cg.__file__)
    assert os.path.exists(os.path.join(folder, "py.typed"))
    assert os.path.exists(os.path.join(folder, "__init__.pyi"))
    with open(os.path.join(folder, "_context_governor.pyi"), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {
                n.target.id if isinstance(n, ast.AnnAssign) else n.name
                for n in node.body
                if isinstance(n, (ast.AnnAssign, ast.FunctionDef))
                and not (n.target.id if isinstance(n, ast.AnnAssign) else n.name).startswith("_")}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = None
        elif isinstance(node, ast.Assign):
            names[node.targets[0].id] = None
    return names


def test_the_stubs_name_what_the_module_has():
    names = stubbed()
    public = {n for n in dir(_context_governor) if not n.startswith("_")}
    declared = {n for n in names if not n.startswith("_")} - ALIASES
    assert public - declared == set()
    assert declared - public <= OPTIONAL
    for name, members in names.items():
        cls = getattr(_context_governor, name, None)
        if members is None or cls is None or name.startswith("_"):
            continue
        assert members - set(dir(cls)) == set(), name
        if hasattr(cls, "__members__") or issubclass(cls, BaseException):
            continue
        own = {n for n in vars(cls) if not n.startswith("_")}
        assert own - members == set(), name
