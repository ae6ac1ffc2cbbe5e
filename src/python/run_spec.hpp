#pragma once
// The run_spec layout lives in the core, where the lowering of task records
// builds run_specs without Python; the extension's code names it here.

#include "core/payload/run_spec.hpp"

namespace zelkor::python {

using core::payload::encode_run_spec;
using core::payload::kRunSpecLengthBytes;
using core::payload::kRunSpecTooShort;
using core::payload::kRunSpecTruncated;
using core::payload::RunSpecParts;
using core::payload::split_run_spec;

}  // namespace zelkor::python
