"""The type stub sits beside the module and says what the module does."""

import ast
import enum
import inspect
import pathlib

import pytest

import vantorel_core as vc

STUB = pathlib.Path(vc.__file__).parent / "vantorel_core.pyi"


def stub_classes():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def runtime_classes():
    return {name: obj for name, obj in vars(vc).items() if inspect.isclass(obj) and not name.startswith("_")}


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def runtime_parameters(cls):
    """(name, keyword-only, default text or None) of the constructor, from its signature line."""
    line = cls.__init__.__doc__.strip().splitlines()[0]
    inner = line[line.index("(") + 1 : line.rindex(")")]
    params, kw_only = [], False
    for part in split_top_level(inner)[1:]:  # past self
        if part == "*":
            kw_only = True
            continue
        name = part.split(":")[0].strip()
        default = part.split(" = ")[1].strip() if " = " in part else None
        params.append((name, kw_only, default))
    return params


def stub_parameters(node):
    init = next(f for f in node.body if isinstance(f, ast.FunctionDef) and f.name == "__init__")
    a = init.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + [ast.unparse(d) for d in a.defaults]
    params = [(p.arg, False, d) for p, d in zip(positional, defaults)][1:]
    params += [(p.arg, True, None if d is None else ast.unparse(d)) for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return params


def stub_properties(node):
    """name -> writable, for @property functions and annotated attributes."""
    props = {}
    for item in node.body:
        if isinstance(item, ast.AnnAssign):
            props[item.target.id] = True
        elif isinstance(item, ast.FunctionDef):
            for d in item.decorator_list:
                if isinstance(d, ast.Name) and d.id == "property":
                    props.setdefault(item.name, False)
                elif isinstance(d, ast.Attribute) and d.attr == "setter":
                    props[item.name] = True
    return props


def runtime_properties(cls):
    return {name: attr.fset is not None for name, attr in vars(cls).items() if isinstance(attr, property)}


def test_installed_beside_the_module():
    assert STUB.is_file()


def test_names_every_class():
    assert set(stub_classes()) == set(runtime_classes())


@pytest.mark.parametrize("name", sorted(runtime_classes()))
def test_class_matches(name):
    cls, node = runtime_classes()[name], stub_classes()[name]
    if issubclass(cls, enum.Enum):
        members = {t.targets[0].id: ast.literal_eval(t.value) for t in node.body if isinstance(t, ast.Assign)}
        assert members == {m.name: m.value for m in cls}
        assert [ast.unparse(b) for b in node.bases] == ["enum.Enum"]
        return
    assert stub_properties(node) == runtime_properties(cls)
    has_init = any(isinstance(f, ast.FunctionDef) and f.name == "__init__" for f in node.body)
    assert has_init == constructible(cls)
    if has_init:
        assert stub_parameters(node) == runtime_parameters(cls)


def constructible(cls):
    try:
        cls()
    except TypeError as e:
        return "No constructor defined" not in str(e)
    return True
