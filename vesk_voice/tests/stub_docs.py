"""The docstrings of vesk_voice.pyi against the module's own.

The module is the one source of its texts: every docstring it carries (classes, methods,
attributes; constructor docstrings and enumeration member descriptions, which Python cannot read
as a __doc__, through the module's recorded texts) must stand in the stub exactly, and the stub
must carry no docstring the module lacks.

From the checkout, under the interpreter the module is built for, with the module just built
on the path:

    PYTHONPATH=build/python build/python3 vesk_voice/tests/stub_docs.py
    PYTHONPATH=build/python build/python3 vesk_voice/tests/stub_docs.py --write

The first lists the differences (exit status 1 when there are any); --write rewrites the stub's
docstrings from the module.
"""
import ast
import ctypes
import inspect
import json
import os
import sys

import vesk_voice

STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vesk_voice.pyi")


def recorded_docs():
    lib = ctypes.PyDLL(vesk_voice.__file__)
    fn = lib.vesk_voice_recorded_docs
    fn.restype = ctypes.c_char_p
    return json.loads(fn().decode())


def clean(doc):
    return inspect.cleandoc(doc) if doc else None


def runtime_docs():
    """{qualified name: docstring or None} for everything the module exposes."""
    recorded = recorded_docs()
    docs = {"": clean(vesk_voice.__doc__)}
    for name in vesk_voice.__all__:
        obj = getattr(vesk_voice, name)
        if not isinstance(obj, type):
            continue
        cls_name = name
        docs[cls_name] = clean(obj.__doc__)
        if name == "VeskError":
            continue
        for attr, value in vars(obj).items():
            if attr.startswith("_"):
                continue
            if isinstance(value, obj):  # an enumeration member
                docs[f"{cls_name}.{attr}"] = clean(recorded.get(f"{cls_name}.{attr}"))
            else:  # through getattr: a static method's own function, not the wrapper
                docs[f"{cls_name}.{attr}"] = clean(getattr(obj, attr).__doc__)
        init = recorded.get(f"{cls_name}.__init__")
        if init is not None:
            docs[f"{cls_name}.__init__"] = clean(init)
    return docs


def _docstring_node(body):
    if body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant) \
            and isinstance(body[0].value.value, str):
        return body[0]
    return None


def stub_entries(tree):
    """{qualified name: (docstring node or None, the node that owns it)} of the stub."""
    entries = {"": (_docstring_node(tree.body), tree)}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        entries[node.name] = (_docstring_node(node.body), node)
        body = node.body
        for i, item in enumerate(body):
            if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                entries[f"{node.name}.{item.name}"] = (_docstring_node(item.body), item)
            elif isinstance(item, ast.AnnAssign) and isinstance(item.target, ast.Name):
                nxt = body[i + 1] if i + 1 < len(body) else None
                doc = nxt if _docstring_node([nxt] if nxt else []) else None
                entries[f"{node.name}.{item.target.id}"] = (doc, item)
    return entries


def differences():
    with open(STUB) as f:
        tree = ast.parse(f.read())
    stub = stub_entries(tree)
    found = []
    for key, doc in sorted(runtime_docs().items()):
        if key not in stub:
            if doc is not None or "." not in key:
                found.append(f"{key or '<module>'}: missing from the stub")
            continue
        node = stub[key][0]
        have = clean(node.value.value) if node is not None else None
        if have != doc:
            found.append(f"{key or '<module>'}:\n  module: {doc!r}\n  stub:   {have!r}")
    return found


def _format(doc, indent):
    lines = doc.split("\n")
    out = [indent + '"""' + lines[0]]
    out += [(indent + line) if line else "" for line in lines[1:]]
    out[-1] += '"""'
    return out


def write():
    """Rewrites the stub's docstrings from the module (entries must exist in the stub)."""
    with open(STUB) as f:
        source = f.read()
    tree = ast.parse(source)
    stub = stub_entries(tree)
    lines = source.split("\n")
    edits = []  # (first line, last line, replacement lines), 0-based inclusive
    for key, doc in runtime_docs().items():
        if key not in stub:
            continue
        node, owner = stub[key]
        if node is not None:
            indent = " " * node.col_offset
            new = _format(doc, indent) if doc else []
            if not doc and len(getattr(owner, "body", [])) == 1:
                new = [indent + "..."]
            edits.append((node.lineno - 1, node.end_lineno - 1, new))
        elif doc:
            if isinstance(owner, (ast.FunctionDef, ast.AsyncFunctionDef)):
                first = owner.body[0]
                if isinstance(first, ast.Expr) and isinstance(first.value, ast.Constant) \
                        and first.value.value is Ellipsis:
                    if first.lineno == owner.lineno:  # "def f(self) -> int: ..."
                        line = lines[first.lineno - 1]
                        head = line[:line.rindex("...")].rstrip()
                        indent = " " * (owner.col_offset + 4)
                        edits.append((first.lineno - 1, first.lineno - 1,
                                      [head] + _format(doc, indent)))
                    else:
                        indent = " " * first.col_offset
                        edits.append((first.lineno - 1, first.lineno - 1, _format(doc, indent)))
            elif isinstance(owner, ast.AnnAssign):
                indent = " " * owner.col_offset
                edits.append((owner.end_lineno, owner.end_lineno - 1, _format(doc, indent)))
            elif isinstance(owner, ast.ClassDef):
                indent = " " * (owner.col_offset + 4)
                at = owner.body[0].lineno - 1
                edits.append((at, at - 1, _format(doc, indent) + [""]))
    for first, last, new in sorted(edits, key=lambda e: e[0], reverse=True):
        lines[first:last + 1] = new
    with open(STUB, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    if "--write" in sys.argv:
        write()
    problems = differences()
    print("\n".join(problems) if problems else "stub docstrings match the module")
    sys.exit(1 if problems else 0)
