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
