"""Futures end to end through the module, in process and over TCP: submit
and map, results and errors, gather and wait, keys, time limits, holders
of a key, and what a lost connection does to waiters."""

import re
import threading
import time

import pytest

import zelkor
from role_helpers import DEADLINE, wait_until


def inc(x):
    return x + 1


def add(x, y):
    return x + y


def fail(x):
    raise ZeroDivisionError("no way: %r" % (x,))


def keyword_call(x, y=0, z=0):
    return (x, y, z)


def number_of(client):
    return re.search(r'id="client-(\d+)"', repr(client)).group(1)


def test_submit_result_and_default_keys(client):
    n = number_of(client)
    first = client.submit(inc, 1)
    assert first.key == "inc-%s-1" % n
    assert first.result(timeout=DEADLINE) == 2
    assert first.done is True
    assert repr(first) == '<zelkor.Future: status=finished, key="inc-%s-1">' % n
    second = client.submit(lambda x: x * 3, 5)
    assert second.key == "lambda-%s-2" % n
    assert second.result(timeout=DEADLINE) == 15


def test_map_gather_and_reduce_over_futures(client):
    n = number_of(client)
    futures = client.map(inc, range(10))
    assert [f.key for f in futures] == ["inc-%s-%d" % (n, i) for i in range(1, 11)]
    assert client.gather(futures, timeout=DEADLINE) == list(range(1, 11))
    # Futures as arguments, also inside containers, become dependencies.
    total = client.submit(sum, futures)
    assert total.result(timeout=DEADLINE) == sum(range(1, 11))
    nested = client.submit(lambda d: d["a"] + d["b"][0], {"a": futures[0], "b": (futures[1],)})
    assert nested.result(timeout=DEADLINE) == 3


def test_map_stops_at_the_shortest_iterable_and_takes_keywords(client):
    futures = client.map(add, [1, 2, 3], [10, 20], key="pair")
    assert [f.key.rsplit("-", 1)[0] for f in futures] == ["pair", "pair"]
    assert client.gather(futures, timeout=DEADLINE) == [11, 22]
    assert client.map(inc, []) == []
    with pytest.raises(TypeError, match="^map\\(\\) requires at least one iterable$"):
        client.map(inc)
    keyed = client.map(keyword_call, [1, 2], z=client.submit(inc, 4))
    assert client.gather(keyed, timeout=DEADLINE) == [(1, 0, 5), (2, 0, 5)]


def test_map_in_small_batches(client, monkeypatch):
    monkeypatch.setenv("ZELKOR_MAP_BATCH_SIZE", "2")
    assert client.gather(client.map(inc, range(5)), timeout=DEADLINE) == [1, 2, 3, 4, 5]


def test_keyword_arguments_and_explicit_keys(client):
    f = client.submit(keyword_call, 1, y=2, key='odd "key"')
    assert f.key == 'odd "key"'
    assert repr(f).endswith('key="odd \\"key\\"">')
    assert f.result(timeout=DEADLINE) == (1, 2, 0)
    assert f.__dask_tokenize__() == ("Future", 'odd "key"')
    assert zelkor.Future.__dask_future__ is True


def test_an_erring_task_raises_its_exception(client):
    f = client.submit(fail, 7)
    with pytest.raises(ZeroDivisionError) as caught:
        f.result(timeout=DEADLINE)
    assert caught.value.args == ("no way: 7",)
    assert f.done is True
    # gather stops at the error without waiting for the slow rest.
    slow = client.submit(time.sleep, 3)
    start = time.monotonic()
    with pytest.raises(ZeroDivisionError):
        client.gather([client.submit(fail, 8), slow], timeout=DEADLINE)
    assert time.monotonic() - start < 3
    # Nothing is left running when the test ends.
    assert slow.result(timeout=DEADLINE) is None


def test_results_are_converted_per_call(client):
    f = client.submit(list, range(3))
    first = f.result(timeout=DEADLINE)
    first.append(99)
    assert f.result(timeout=DEADLINE) == [0, 1, 2]
    # After a gather the value is fetched again.
    assert client.gather([f], timeout=DEADLINE) == [[0, 1, 2]]
    assert f.result(timeout=DEADLINE) == [0, 1, 2]


def same(x):
    return x


def refuse_to_load():
    raise ValueError("cannot be loaded by the client")


class LoadsNowhere:
    """Pickles on the worker; unpickling it raises."""

    def __reduce__(self):
        return (refuse_to_load, ())


# Constants and integers of every small pickle form, their neighbours just
# outside those forms, and values that take the unpickler.
VALUES = [None, True, False, 0, 255, 256, 65535, 65536, -1, 2**31 - 1, -(2**31), 2**31, -(2**31) - 1, 2**64, 1.5,
          "text", b"bytes", [1, [2]], {"a": (1, None)}]


def test_gathered_values_come_back_equal_and_of_their_own_type(client):
    futures = client.map(same, VALUES)
    repeated = futures + [futures[0], futures[-2], futures[-2]]
    values = client.gather(repeated, timeout=DEADLINE)
    assert values == VALUES + [VALUES[0], VALUES[-2], VALUES[-2]]
    assert [type(v) for v in values] == [type(v) for v in VALUES + [VALUES[0], VALUES[-2], VALUES[-2]]]
    # Every place of a repeated future gets its own conversion.
    assert values[-1] is not values[-2] and values[-2] is not values[len(VALUES) - 2]


def test_a_value_the_client_cannot_load_fails_gather_and_leaves_the_results(client):
    futures = [client.submit(inc, 1), client.submit(LoadsNowhere), client.submit(inc, 2)]
    for _ in range(2):
        with pytest.raises(ValueError, match="^cannot be loaded by the client$"):
            client.gather(futures, timeout=DEADLINE)
    # The values are still in the table: waiting asks the scheduler for nothing.
    assert [futures[0].wait_for_result(timeout=DEADLINE), futures[2].wait_for_result(timeout=DEADLINE)] == [2, 3]


def test_gather_scans_each_present_future_once(client):
    futures = client.map(inc, range(50))
    for f in futures:
        f.result(timeout=DEADLINE)
    before = zelkor._gather_futures_scanned()
    assert client.gather(futures, timeout=DEADLINE) == list(range(1, 51))
    assert zelkor._gather_futures_scanned() - before == 50
    assert client.gather([]) == []
    assert zelkor.wait([]) is None


def test_one_of_two_futures_of_a_key_dropped_leaves_the_other_working(client):
    first = client.submit(inc, 1, key="shared-key")
    second = client.submit(inc, 1, key="shared-key")
    first.release()
    first.release()
    del first
    assert second.result(timeout=DEADLINE) == 2


def test_a_key_submitted_again_after_its_last_future_is_gone_gets_the_new_value(client):
    for n in range(5):
        first = client.submit(inc, n, key="again")
        assert first.result(timeout=DEADLINE) == n + 1
        first.release()
        del first
        second = client.submit(inc, 10 * n, key="again")
        assert second.result(timeout=DEADLINE) == 10 * n + 1
        del second


_first_run_started = threading.Event()
_first_run_may_end = threading.Event()


def held_until_released(x):
    _first_run_started.set()
    _first_run_may_end.wait(DEADLINE)
    return ("first", x)


def tagged(x):
    return ("second", x)


def test_a_key_submitted_again_while_its_released_run_still_runs_gets_the_new_value():
    # One thread: the new work for the key must wait for the released run's
    # thread, and the client's request for the value must wait with it.
    s = zelkor.Scheduler("127.0.0.1:0")
    w = zelkor.Worker(s.address, nthreads=1)
    try:
        with zelkor.Client(s.address) as c:
            _first_run_started.clear()
            _first_run_may_end.clear()
            first = c.submit(held_until_released, 1, key="again-while-running")
            assert _first_run_started.wait(DEADLINE)
            del first
            second = c.submit(tagged, 2, key="again-while-running")
            threading.Timer(0.2, _first_run_may_end.set).start()
            assert second.result(timeout=DEADLINE) == ("second", 2)
    finally:
        _first_run_may_end.set()
        w.close()
        s.close()


def test_wait_then_results(client):
    futures = client.map(inc, range(4))
    assert zelkor.wait(futures, timeout=DEADLINE) is None
    assert all(f.done for f in futures)
    assert [f.result(timeout=DEADLINE) for f in futures] == [1, 2, 3, 4]


def test_zero_timeout_fails_even_with_the_value_present(client):
    f = client.submit(inc, 1)
    assert f.result(timeout=DEADLINE) == 2
    with pytest.raises(TimeoutError) as caught:
        f.result(timeout=0)
    assert str(caught.value) == (
        "Future result not ready after 0s (task: %s)\nUse client.dump_state() to inspect scheduler state" % f.key
    )


@pytest.mark.parametrize("timeout", [-1, float("nan"), float("inf")])
def test_bad_timeouts_are_refused(client, timeout):
    f = client.submit(inc, 1)
    with pytest.raises(ValueError, match="^timeout must be a finite number of seconds"):
        f.result(timeout=timeout)
    with pytest.raises(ValueError):
        zelkor.wait([f], timeout=timeout)
    with pytest.raises(TypeError, match="^argument 'timeout': "):
        f.result(timeout="1")


def test_argument_types(client):
    with pytest.raises(TypeError, match="^argument 'futures': 'int' object cannot be converted to 'Future'$"):
        client.gather([1])
    with pytest.raises(TypeError, match="^argument 'futures': "):
        zelkor.wait("ab")
    with pytest.raises(TypeError, match="^argument 'key': 'int' object cannot be converted to 'str'$"):
        client.submit(inc, 1, key=5)
    with pytest.raises(TypeError, match="^No constructor defined$"):
        zelkor.Future()


def test_funcname():
    import functools

    class Named:
        def __str__(self):
            return "a named thing"

    class Broken:
        def __str__(self):
            raise ValueError

    assert zelkor.funcname(inc) == "inc"
    assert zelkor.funcname(lambda: 0) == "lambda"
    assert zelkor.funcname(functools.partial(add, 1)) == "add"
    assert zelkor.funcname(Named()) == "a named thing"
    assert zelkor.funcname(Broken()) == "func"


# ---- without workers: tasks that never run ----


def test_timeouts_of_result_wait_and_gather(scheduler):
    with zelkor.Client(scheduler) as client:
        f = client.submit(inc, 1)
        assert f.done is False
        assert "status=pending" in repr(f)
        assert "#6e7781" in f._repr_html_()
        with pytest.raises(TimeoutError, match=r"^wait\(\) timed out after 0.25s$"):
            zelkor.wait([f], timeout=0.25)
        with pytest.raises(TimeoutError, match=r"^gather\(\) timed out after 0.25s$"):
            client.gather([f], timeout=0.25)
        with pytest.raises(TimeoutError, match=r"^Future result not ready after 0.25s "):
            f.result(timeout=0.25)


def test_a_scheduler_that_goes_away_fails_every_waiter(tcp_scheduler):
    client = zelkor.Client(tcp_scheduler.address)
    try:
        pending = client.submit(inc, 1)
        other = client.submit(inc, 2)
        errors = []

        def wait():
            try:
                pending.result()
            except ConnectionError as error:
                errors.append(str(error))

        waiter = threading.Thread(target=wait)
        waiter.start()
        tcp_scheduler.close()
        waiter.join(timeout=DEADLINE)
        assert len(errors) == 1
        # Whichever of the connection's two directions notices the loss first names it.
        assert re.match(
            r"^Connection to scheduler closed before %s was delivered \(scheduler (recv ended|send failed): .+\)\.$" % pending.key,
            errors[0],
        )
        # A future that never got its value reads done once the loss reaches
        # its flag, as nothing more will come for it; its result is the
        # connection error.
        wait_until(lambda: other.done is True)
        with pytest.raises(ConnectionError, match=r"^Connection to scheduler closed before %s was delivered \(" % other.key):
            other.result(timeout=DEADLINE)
        with pytest.raises(ConnectionError, match=r"^Connection to scheduler closed before wait completed \("):
            zelkor.wait([other], timeout=DEADLINE)
        with pytest.raises(ConnectionError, match=r"^Connection to scheduler closed before gather completed \("):
            client.gather([other], timeout=DEADLINE)
        other.release()
    finally:
        client.close()


def test_a_future_outlives_its_client(scheduler):
    client = zelkor.Client(scheduler)
    f = client.submit(inc, 41)
    del client
    # The dropped client's connection ends; its future fails in order.
    with pytest.raises(ConnectionError, match="^Connection to scheduler closed before %s was delivered" % f.key):
        f.result(timeout=DEADLINE)
    assert f.release() is None


def test_calls_that_change_the_client_are_refused_while_gather_holds_it(scheduler):
    with zelkor.Client(scheduler) as client:
        never = client.submit(inc, 1)
        gathering = threading.Thread(target=lambda: pytest.raises(TimeoutError, client.gather, [never], timeout=5))
        gathering.start()
        try:

            def refused():
                try:
                    client.submit(inc, 2)
                except RuntimeError as error:
                    assert str(error) == "Already borrowed"
                    return True
                return False

            wait_until(refused)
            # Reads share the client with gather.
            assert client.scheduler_address == scheduler.address
            # Waiting on a future does not hold the client.
            with pytest.raises(TimeoutError):
                never.result(timeout=0.1)
        finally:
            gathering.join(timeout=DEADLINE)
        assert not gathering.is_alive()


def test_futures_made_before_a_restart_are_cancelled(client):
    arrived = client.submit(inc, 1)
    assert arrived.result(timeout=DEADLINE) == 2
    futures = client.map(inc, range(3))
    client.restart()
    text = "^Future %s was cancelled by client.restart\\(\\)$"
    with pytest.raises(zelkor.CancelledError, match=text % arrived.key):
        arrived.result(timeout=DEADLINE)
    with pytest.raises(zelkor.CancelledError, match=text % futures[0].key):
        client.gather(futures, timeout=DEADLINE)
    # Work submitted after the restart runs as before.
    assert client.submit(inc, 10).result(timeout=DEADLINE) == 11


def test_waiting_for_a_finished_keys_value_does_not_spin(client):
    # wait_for_result asks for nothing: the key finishes, its value never comes.
    f = client.submit(inc, 1)
    zelkor.wait([f], timeout=DEADLINE)
    start = time.thread_time()
    with pytest.raises(TimeoutError):
        f.wait_for_result(timeout=1)
    # A loop that re-checks without sleeping burns the whole second.
    assert time.thread_time() - start < 0.2
