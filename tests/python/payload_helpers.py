"""Importable functions and classes for the payload tests (pickled by reference)."""


def double(x):
    return 2 * x


class Scaler:
    def __init__(self, factor):
        self.factor = factor

    def scale(self, x):
        return self.factor * x


OFFSET = 1


def offset_by_global(x):
    return x + OFFSET


# Unpickling counted per tag, to see when a worker thread unpickles a function again.
UNPICKLED = {}


def counted_function(tag, padding):
    UNPICKLED[tag] = UNPICKLED.get(tag, 0) + 1
    return lambda: tag


class CountedFunction:
    """Pickles to a function whose every unpickling is counted; `padding` sets the pickle's size."""

    def __init__(self, tag, padding=0):
        self.tag = tag
        self.padding = padding

    def __reduce__(self):
        return counted_function, (self.tag, "x" * self.padding)


BARRIER = None


def meet_at_barrier():
    BARRIER.wait(timeout=30)
    return 1


# Argument unpickling that takes a while without the interpreter lock, as a
# first import does: how many threads were inside it at once, at most.
UNPICKLING = {"now": 0, "most": 0}
_UNPICKLING_LOCK = __import__("threading").Lock()


def slow_to_unpickle(value):
    import time
    with _UNPICKLING_LOCK:
        UNPICKLING["now"] += 1
        UNPICKLING["most"] = max(UNPICKLING["most"], UNPICKLING["now"])
    time.sleep(0.05)
    with _UNPICKLING_LOCK:
        UNPICKLING["now"] -= 1
    return value


class SlowToUnpickle:
    def __init__(self, value):
        self.value = value

    def __reduce__(self):
        return slow_to_unpickle, (self.value,)
