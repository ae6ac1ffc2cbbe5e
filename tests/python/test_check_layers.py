"""scripts/check_layers.py on small trees: what it lets pass and what it names."""
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("check_layers", ROOT / "scripts" / "check_layers.py")
check_layers = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_layers)


@pytest.mark.parametrize(
    "path, include, problem",
    [
        ("core/wire/a.hpp", "core/base/types.hpp", None),
        ("core/wire/messages/a.hpp", "core/observe/log.hpp", None),
        ("core/scheduler/a.cpp", "core/payload/task_specs.hpp", None),
        ("scheduler/a.cpp", "core/scheduler/state.hpp", None),
        ("core/base/a.cpp", "core/wire/wire.hpp", "core room base includes core/wire/wire.hpp"),
        ("core/observe/a.cpp", "core/scheduler/perf.hpp", "core room observe includes core/scheduler/perf.hpp"),
        ("core/worker/a.cpp", "core/scheduler/state.hpp", "core room worker includes core/scheduler/state.hpp"),
        ("core/attic/a.cpp", "core/base/types.hpp", "core room attic is not in the room order"),
        ("worker/a.cpp", "scheduler/inbound/inbound.hpp", "layer worker includes scheduler/inbound/inbound.hpp"),
    ],
)
def test_rooms_and_layers(tmp_path, path, include, problem):
    source = tmp_path / "src" / path
    source.parent.mkdir(parents=True)
    source.write_text(f'#include "{include}"\n')
    problems = check_layers.check(tmp_path / "src")
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problems[0].endswith(problem)
