/*
 * Ties output keys to completion signals in two steps: the map made by the first function goes to
 * the second with the same keys, and at() throws for a key it lacks.
 */
#include "python/output_futures.hpp"

#include "python/future_class.hpp"

namespace zelkor::python {

OutputSignals install_output_signals(const client::Client& c, const std::vector<core::TaskKey>& keys) {
  OutputSignals signals;
  for (const core::TaskKey& key : keys) {
    // Installing again for a repeated key would replace the signal already stored in the map.
    if (!signals.contains(key)) signals.emplace(key, c.shared()->install_signal(key));
  }
  return signals;
}

nb::list output_futures(const client::Client& c, const std::vector<core::TaskKey>& keys, const OutputSignals& signals) {
  nb::list futures;
  for (const core::TaskKey& key : keys) futures.append(make_future(c, key, signals.at(key)));
  return futures;
}

}  // namespace zelkor::python
