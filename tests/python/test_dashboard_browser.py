"""The dashboard's front end in a real browser: headless Chromium, driven by
playwright-core, opens the page a scheduler serves and walks its views.
Skipped where Chromium, node or the front end's npm packages are missing."""

import json
import os
import pathlib
import shutil
import subprocess
import urllib.error
import urllib.request

import pytest

import zelkor

APP = pathlib.Path(__file__).resolve().parents[2] / "dashboard"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"

pytestmark = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and shutil.which("node") and (APP / "node_modules" / "playwright-core").is_dir()),
    reason="needs chromium, node and the dashboard's npm packages (scripts/setup)",
)


def serves_websocket(base):
    """Whether /ws is a route of its own (a plain GET is refused) rather than
    a path the front end's page answers."""
    try:
        with urllib.request.urlopen(base + "/ws", timeout=30) as reply:
            return not reply.headers.get("Content-Type", "").startswith("text/html")
    except urllib.error.HTTPError:
        return True


def test_views_render_in_a_browser():
    s = zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0")
    w = zelkor.Worker(s.address)
    try:
        s.wait_for_workers(1, timeout=30)
        with zelkor.Client(s.address) as c:
            held = c.map(lambda x: x + 1, [1])  # held, so the task stays listed
            assert c.gather(held) == [2]
            base = s.dashboard_address
            live = serves_websocket(base)
            run = subprocess.run(
                ["node", str(APP / "tests" / "smoke.mjs"), base + "/", w.address, "live" if live else "static"],
                cwd=APP, capture_output=True, text=True, timeout=120,
                env={**os.environ, "CHROMIUM": CHROMIUM},
            )
    finally:
        w.close()
        s.close()
        w.wait_closed()
    assert run.returncode == 0, run.stderr
    seen = json.loads(run.stdout.strip().splitlines()[-1])
    assert "failure" not in seen, seen
    assert seen["title"] == "Zelkor · Dashboard"
    assert seen["pageErrors"] == []
    assert not any(m.startswith("Failed to parse dashboard update") for m in seen["console"]), seen["console"]
    if live:
        assert "Dashboard WebSocket connected" in seen["console"]
        assert seen["workerListed"]
        # The worker's own report, or the API's word that it has none.
        assert w.address in seen["workerDetail"] or "API error: " in seen["workerDetail"]
    for view in ("tasks", "groups", "logs"):
        assert seen[view], view
    # The reports the cluster's one task leaves behind.
    assert "1 of 1 matching tasks" in seen["tasks"], seen["tasks"]
    assert "lambda" in seen["groups"], seen["groups"]
