#pragma once
// The futures a graph or expression submission returns: one completion
// signal per distinct output key, installed before the submission is sent,
// and one Future per output key in the given order. A key listed more than
// once gets one signal, which all its futures hold.

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "client/client.hpp"
#include "core/base/types.hpp"

namespace zelkor::python {

namespace nb = nanobind;

using OutputSignals = core::TextMap<std::shared_ptr<client::CompletionSignal>>;

// Replaces any signal the keys had before.
OutputSignals install_output_signals(const client::Client& c, const std::vector<core::TaskKey>& keys);

nb::list output_futures(const client::Client& c, const std::vector<core::TaskKey>& keys, const OutputSignals& signals);

}  // namespace zelkor::python
