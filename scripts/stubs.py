#!/usr/bin/env python3
"""Writes the type stubs of the extension, python/zelkor/_zelkor.pyi.

    PYTHONPATH=build/python python scripts/stubs.py [OUTPUT]

The stub is made by nanobind's stub generator from the module as built. The
extension defines its classes and functions with the C API, so they name the
package (or builtins) as their module and their methods are plain method and
getset descriptors; the generator would take them for imports and opaque
values. This script, run in a process of its own, claims them for the module
and lets the generator write methods as methods and the read-only attributes
as properties. tests/python/test_stubs.py fails when the file drifts.
"""
import pathlib
import sys
import types

from nanobind.stubgen import StubGen

HEADER = "# Generated from the extension by scripts/stubs.py; do not edit.\n"
DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "python" / "zelkor" / "_zelkor.pyi"
# nanobind's own capsule is no part of the module's interface.
HIDDEN = {"__nanobind_internals__", "__weakref__"}


class ExtensionStubs(StubGen):
    def is_function(self, tp: type) -> bool:
        return super().is_function(tp) or issubclass(tp, (types.MethodDescriptorType, types.ClassMethodDescriptorType))

    def put(self, value, name=None, parent=None):
        if name in HIDDEN:
            return
        if isinstance(value, types.GetSetDescriptorType):
            self.write_ln("@property")
            self.write_ln(f"def {name}(self): ...\n")
            return
        super().put(value, name, parent)

    def put_type(self, tp, name):
        signature = getattr(tp, "__text_signature__", None)
        if signature and tp.__module__ == self.module.__name__ and "__init__" not in tp.__dict__:
            # The class's text signature is its constructor's; written first
            # among the members, as a bound __init__ would be.
            init = f"def __init__(self, {signature[1:]}" if signature != "()" else "def __init__(self)"
            self._pending_init = init + ": ...\n"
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
    return HEADER + stubs.get()


def main() -> int:
    output = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUTPUT
    output.write_text(generate(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
