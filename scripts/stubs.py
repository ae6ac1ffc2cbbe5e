#!/usr/bin/env python3
"""Writes the type stubs of the extension, python/zelkor/_zelkor.pyi.

    PYTHONPATH=build/python python scripts/stubs.py [OUTPUT]

The stub is made by nanobind's stub generator from the module as built. The
extension defines its classes and functions with the C API, so they name the
package as their module and their methods are plain method and getset
descriptors; the generator would take them for imports and opaque values.
This script, run in a process of its own, claims them for the module and lets
the generator write methods as methods and the read-only attributes as
properties. The types come from scripts/stub_types.py, checked against the
extension's parameters; the classes it lists as generic get their type
variable. tests/python/test_stubs.py fails when the file
drifts.
"""
import ast
import inspect
import pathlib
import sys
import types

from nanobind.stubgen import StubGen

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from stub_types import GENERIC, IMPORTS, PROPERTIES, SIGNATURES, TYPE_VARIABLES  # noqa: E402

HEADER = "# Generated from the extension by scripts/stubs.py; do not edit.\n"
DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "python" / "zelkor" / "_zelkor.pyi"
# nanobind's own capsule is no part of the module's interface; a generic
# class's __class_getitem__ is typing.Generic's in the stub.
HIDDEN = {"__nanobind_internals__", "__weakref__", "__class_getitem__"}


def parameters(signature: str) -> str:
    """A signature's parameter list without types or result, so that a typed
    entry compares with the extension's text signature."""
    function = ast.parse(f"def f{signature}: ...").body[0]
    arguments = function.args
    for argument in arguments.posonlyargs + arguments.args + arguments.kwonlyargs + [arguments.vararg, arguments.kwarg]:
        if argument is not None:
            argument.annotation = None
    return f"({ast.unparse(arguments)})"


def typed(qualname: str, extension_signature: str) -> str:
    """The typed signature of a member, which must have the extension's parameters."""
    if qualname not in SIGNATURES:
        raise SystemExit(f"stubs: no types for {qualname}{extension_signature}: add them to scripts/stub_types.py")
    signature = SIGNATURES[qualname]
    if parameters(signature) != parameters(extension_signature):
        raise SystemExit(f"stubs: the types of {qualname} name the parameters {parameters(signature)}, "
                         f"the extension {parameters(extension_signature)}: update scripts/stub_types.py")
    return signature


class ExtensionStubs(StubGen):
    def is_function(self, tp: type) -> bool:
        return super().is_function(tp) or issubclass(tp, (types.MethodDescriptorType, types.ClassMethodDescriptorType))

    def qualname(self, name, parent):
        return f"{parent.__name__}.{name}" if isinstance(parent, type) else name

    def put(self, value, name=None, parent=None):
        if name in HIDDEN:
            return
        if isinstance(value, types.GetSetDescriptorType):
            qualname = self.qualname(name, parent)
            if qualname not in PROPERTIES:
                raise SystemExit(f"stubs: no type for the property {qualname}: add it to scripts/stub_types.py")
            self.write_ln("@property")
            self.write_ln(f"def {name}(self) -> {PROPERTIES[qualname]}: ...\n")
            return
        if name == "__all__" and not isinstance(parent, type):
            self.write_ln(f"__all__: list[str] = {self.expr_str(value, False)}\n")
            return
        super().put(value, name, parent)

    def put_function(self, fn, name=None, parent=None):
        name = name or fn.__name__
        self.write_ln(f"def {name}{typed(self.qualname(name, parent), str(inspect.signature(fn)))}: ...")
        self.write("\n")

    def put_type(self, tp, name):
        signature = getattr(tp, "__text_signature__", None)
        if signature and tp.__module__ == self.module.__name__ and "__init__" not in tp.__dict__:
            # The class's text signature is its constructor's; written first
            # among the members, as a bound __init__ would be.
            init = f"(self, {signature[1:]}" if signature != "()" else "(self)"
            self._pending_init = f"def __init__{typed(f'{tp.__name__}.__init__', init)}: ...\n"
        super().put_type(tp, name)

    def apply_pattern(self, query, value):
        pending = getattr(self, "_pending_init", None)
        if pending is not None and query.endswith(".__prefix__"):
            self._pending_init = None
            self.write_ln(pending)
        return super().apply_pattern(query, value)


def generate() -> str:
    import zelkor._zelkor as module

    for name in module.__all__:
        member = getattr(module, name)
        if isinstance(member, (type, types.BuiltinFunctionType)):
            member.__module__ = module.__name__
    stubs = ExtensionStubs(module=module, quiet=True, include_docstrings=False)
    stubs.put(module)
    imports = "".join(f"from {source} import {', '.join(names)}\n" for source, names in IMPORTS.items())
    variables = "".join(f"{name} = {declaration}\n" for name, declaration in TYPE_VARIABLES.items())
    body = stubs.get()
    for name, variable in GENERIC.items():
        header = f"class {name}:\n"
        if body.count(header) != 1:
            raise SystemExit(f"stubs: the class {name} of scripts/stub_types.py's GENERIC is not in the module")
        body = body.replace(header, f"class {name}(Generic[{variable}]):\n")
    return HEADER + imports + "\n" + variables + "\n\n" + body


def main() -> int:
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT
    output.write_text(generate(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
