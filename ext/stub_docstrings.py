"""Writes the docstrings of the type stub as C++ string constants, so that the
bindings carry the very text that the stub shows.

    stub_docstrings.py STUB HEADER

Names: `module_` for the module, `Class` for a class, `Class_member` for a
method, property or attribute (`Class_init` for the constructor)."""

import ast
import inspect
import sys


def attribute_docs(body):
    """(name, docstring) of every annotated name followed by a string."""
    for node, after in zip(body, body[1:]):
        if (isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and isinstance(after, ast.Expr)
                and isinstance(after.value, ast.Constant) and isinstance(after.value.value, str)):
            yield node.target.id, inspect.cleandoc(after.value.value)


def docstrings(tree):
    docs = {}

    def add(name, text):
        if text and name not in docs:  # a property's setter comes after its getter
            docs[name] = text

    add("module_", ast.get_docstring(tree))
    for name, text in attribute_docs(tree.body):
        add(name, text)
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef)):
        add(cls.name, ast.get_docstring(cls))
        for member in cls.body:
            if isinstance(member, ast.FunctionDef):
                add(f"{cls.name}_{'init' if member.name == '__init__' else member.name}", ast.get_docstring(member))
        for name, text in attribute_docs(cls.body):
            add(f"{cls.name}_{name}", text)
    return docs


def main(stub, header):
    with open(stub, encoding="utf-8") as f:
        docs = docstrings(ast.parse(f.read(), stub))
    lines = ["// Generated from the type stub by stub_docstrings.py: edit the stub, not this.", "#pragma once", "",
             "namespace vantorel::docs {", ""]
    for name, text in docs.items():
        if ")doc\"" in text:
            sys.exit(f"{stub}: the docstring of {name} holds the raw string's end")
        lines.append(f'inline constexpr const char {name}[] = R"doc({text})doc";')
    lines += ["", "}  // namespace vantorel::docs", ""]
    text = "\n".join(lines)
    try:
        with open(header, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: nothing to rebuild
    except FileNotFoundError:
        pass
    with open(header, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])
