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
        ("scheduler/inbound/a.cpp", "scheduler/parts/query_waiters.hpp", None),
        ("scheduler/process/a.cpp", "scheduler/server/scheduler.hpp", None),
        ("scheduler/inbound/a.hpp", "scheduler/server/scheduler.hpp", "scheduler room inbound includes scheduler/server/scheduler.hpp"),
        ("scheduler/summary/a.cpp", "scheduler/stall/stall_detector.hpp", "scheduler room summary includes scheduler/stall/stall_detector.hpp"),
        ("scheduler/attic/a.cpp", "scheduler/parts/state_time.hpp", "scheduler room attic is not in the room order"),
        ("worker/a.cpp", "worker/transfer/landing.hpp", None),
        ("worker/process/a.cpp", "worker/worker.hpp", None),
        ("worker/spill/a.cpp", "worker/worker.hpp", "worker room spill includes worker/worker.hpp"),
        ("worker/malloc_trim/a.cpp", "worker/heartbeat/refresh.hpp", "worker room malloc_trim includes worker/heartbeat/refresh.hpp"),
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
