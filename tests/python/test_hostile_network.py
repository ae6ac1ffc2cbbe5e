"""What a stranger on the network can do to a cluster of processes over TCP:
report queries whose text is not UTF-8 (which the workers are asked about).
Each is refused; the cluster keeps computing."""

import json
import urllib.error
import urllib.request

import zelkor
from process_cluster import WorkerProcesses
from role_helpers import DEADLINE


def inc(x):
    return x + 1


def get(url):
    """Status and body of a GET, errors included."""
    try:
        with urllib.request.urlopen(url, timeout=DEADLINE) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


# Decoded values that are not UTF-8: each is refused before anything is
# asked of the workers.
NOT_UTF8 = [
    "%ff%fe",
    "%ed%a0%80",  # a lone surrogate
    "%c0%af",  # an overlong "/"
    "%e2%82",  # a sequence cut short
    "%80",  # a lone continuation byte
    "%f4%90%80%80",  # past U+10FFFF
    "a%ffb",
]
# Odd but readable: a NUL, escapes without their hex digits (kept as they
# are), a plus and an escaped plus.
READABLE = ["%00", "%f", "%", "%zz", "+%2B", "%e2%82%ac"]
TEXT_FIELDS = [("spans", "name"), ("spans", "task"), ("spans", "worker"), ("logs", "target"),
               ("logs", "message_contains"), ("logs", "level"), ("logs", "worker")]


def test_report_queries_that_are_not_utf8_are_refused_and_the_workers_stay():
    with zelkor.Scheduler("127.0.0.1:0", dashboard_address="127.0.0.1:0") as scheduler, \
            WorkerProcesses(scheduler.address, 2) as workers:
        scheduler.wait_for_workers(2, timeout=DEADLINE)
        base = scheduler.dashboard_address + "/api/"
        for route, field in TEXT_FIELDS:
            for value in NOT_UTF8:
                status, body = get("%s%s?%s=%s" % (base, route, field, value))
                assert status == 400, (route, field, value, body)
                assert body.startswith(b"Failed to deserialize query string: " + field.encode() + b": "), body
                assert b"utf-8" in body, body
            for value in READABLE:
                status, body = get("%s%s?%s=%s" % (base, route, field, value))
                assert status == 200, (route, field, value, body)
        # Every worker still answers the reports and computes.
        report = json.loads(get(base + "logs?target=%00")[1])
        assert report["workers_queried"] == report["workers_responded"] == 2, report
        assert workers.states() == [(w.address, None) for w in workers], workers.states()
        with zelkor.Client(scheduler.address) as client:
            futures = client.map(inc, range(20))
            assert client.gather(futures) == list(range(1, 21))
