#pragma once
// WireBytes: a Python object lending received bytes, read-only, through the
// buffer protocol, so that a received array or out-of-band pickle buffer is
// rebuilt over them without a copy. Every consumer of one received value
// shares the one block; nobody can write to it.

#include <nanobind/nanobind.h>

#include "core/base/shared_bytes.hpp"

namespace zelkor::python {

// A new WireBytes object holding a share of `bytes`. Interpreter lock held;
// throws ErrorSet on failure.
nanobind::object make_wire_bytes(core::SharedBytes bytes);

}  // namespace zelkor::python
