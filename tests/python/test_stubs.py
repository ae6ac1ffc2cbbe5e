"""The checked-in type stubs are those the built extension generates, so they
cannot drift from the module, and they type the public API."""
import ast
import os
import pathlib
import re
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


def test_stubs_type_the_public_api(tmp_path):
    """mypy --strict accepts a typed use of the API and refuses each misuse."""
    here = pathlib.Path(__file__).parent
    env = dict(os.environ, MYPYPATH=str(pathlib.Path(zelkor.__file__).parent.parent))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
                             str(tmp_path), str(here / "typed_usage.py"), str(here / "typed_misuse.py")],
                            env=env, capture_output=True, text=True, timeout=300)
    reported = {(pathlib.Path(path).name, int(line))
                for path, line in re.findall(r"^(.+?):(\d+): error:", result.stdout, re.MULTILINE)}
    misuse = (here / "typed_misuse.py").read_text().splitlines()
    expected = {("typed_misuse.py", number) for number, text in enumerate(misuse, 1) if text.endswith("# error")}
    assert reported == expected, result.stdout + result.stderr
