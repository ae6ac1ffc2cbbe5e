"""Writes records blobs field by field, the way a collection's
__zelkor_records_binary__ lays them out, for tests."""

import struct


class Blob:
    def __init__(self, chunks):
        self.data = bytearray(struct.pack("<BI", 1, chunks))

    def u8(self, v):
        self.data += struct.pack("<B", v)
        return self

    def u32(self, v):
        self.data += struct.pack("<I", v)
        return self

    def i64(self, v):
        self.data += struct.pack("<q", v)
        return self

    def f64(self, v):
        self.data += struct.pack("<d", v)
        return self

    def coord(self, values):
        self.u8(len(values))
        for v in values:
            self.u32(v)
        return self

    def strings(self, texts):
        self.u32(len(texts))
        for t in texts:
            t = t.encode() if isinstance(t, str) else t
            self.u32(len(t))
            self.data += t
        return self

    def chunk(self, names, dependency_names, functions, records):
        """A chunk's head up to and including its record count."""
        return self.u8(1).strings(names).strings(dependency_names).strings(functions).u32(records)

    def record(self, name, coords, function, arguments):
        """A record's head: `function` is an index, or None for the identity."""
        self.u32(name).coord(coords)
        if function is None:
            self.u8(2)
        else:
            self.u8(0).u32(function)
        return self.u8(arguments)

    # slots
    def dep(self, index, coords):
        return self.u8(0).u32(index).coord(coords)

    def number(self, v):
        return self.u8(4).u8(0).i64(v)

    def real(self, v):
        return self.u8(4).u8(1).f64(v)

    def ints(self, values):
        self.u8(2).u8(len(values))
        for v in values:
            self.i64(v)
        return self

    def index(self, elements):
        """An index tuple: ints, or (start, stop, step) triples for slices."""
        self.u8(1).u8(len(elements))
        for e in elements:
            if isinstance(e, tuple):
                self.u8(0)
                for part in e:
                    if part is None:
                        self.u8(0)
                    else:
                        self.u8(1).i64(part)
            else:
                self.u8(1).i64(e)
        return self

    def list(self, count):
        """A list slot whose `count` items follow."""
        return self.u8(3).u32(count)

    def bytes(self):
        return bytes(self.data)
