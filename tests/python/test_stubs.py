"""The checked-in type stubs are those the built extension generates, so they
cannot drift from the module."""
import ast
import os
import pathlib
import subprocess
import sys

import zelkor

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_stubs_match_the_module(tmp_path):
    generated = tmp_path / "_zelkor.pyi"
    # The generator claims the module's members for itself: a process of its own.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    subprocess.run([sys.executable, str(ROOT / "scripts" / "stubs.py"), str(generated)], env=env, check=True,
                   timeout=60)
    checked_in = ROOT / "python" / "zelkor" / "_zelkor.pyi"
    assert generated.read_text() == checked_in.read_text(), "stale stubs: run scripts/stubs.py"


def test_stubs_ship_with_the_package_and_name_every_export():
    package = pathlib.Path(zelkor.__file__).parent
    assert (package / "py.typed").exists()
    tree = ast.parse((package / "_zelkor.pyi").read_text())
    named = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    named |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    public = {name for name in zelkor._zelkor.__all__ if not name.startswith("_")}
    assert public <= named
