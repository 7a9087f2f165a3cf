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


def stub_docstrings():
    """(what, runtime docstring, stub docstring) for every docstring of the
    stub but the module attribute's (a str carries none)."""
    tree = ast.parse(STUB.read_text())
    yield "the module", vc.__doc__, ast.get_docstring(tree)
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(vc, node.name)
        if doc := ast.get_docstring(node):
            yield node.name, cls.__doc__, doc
        seen = set()
        for item, after in zip(node.body, node.body[1:] + [None]):
            if isinstance(item, ast.FunctionDef) and item.name not in seen:
                seen.add(item.name)
                if not (doc := ast.get_docstring(item)):
                    continue
                attr = inspect.getattr_static(cls, item.name)
                if isinstance(attr, property):
                    yield f"{node.name}.{item.name}", attr.__doc__, doc
                else:  # pybind11 puts the signature first
                    runtime = getattr(cls, item.name).__doc__ or ""
                    yield f"{node.name}.{item.name}()", runtime.partition("\n\n")[2].strip(), doc
            elif (isinstance(item, ast.AnnAssign) and isinstance(after, ast.Expr)
                  and isinstance(after.value, ast.Constant) and isinstance(after.value.value, str)):
                yield (f"{node.name}.{item.target.id}", inspect.getattr_static(cls, item.target.id).__doc__,
                       inspect.cleandoc(after.value.value))


DOCSTRINGS = list(stub_docstrings())


@pytest.mark.parametrize("what, runtime, stub", DOCSTRINGS, ids=[d[0] for d in DOCSTRINGS])
def test_runtime_docstrings_are_the_stubs(what, runtime, stub):
    assert runtime == stub


def test_engine_documents_the_store_protocol():
    import pydoc

    for text in (vc.Engine.__doc__, pydoc.render_doc(vc.Engine, renderer=pydoc.plaintext)):
        assert "fetch(keys)" in text and "add_done_callback(fn)" in text and "future.result()" in text
        assert "put(keys, pages, owners)" in text and "(request_id, page_index)" in text
        assert "[1, page_size, n_kv_heads, head_dim]" in text and "call_soon_threadsafe" in text
