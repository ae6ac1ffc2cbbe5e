// record_event: client events from Python, for the telemetry forwarder.

#include <optional>
#include <string>

#include "client/telemetry.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"

namespace zelkor::python {

namespace {

// The order matters: record_event reads its arguments by their position in this list.
const Params kRecordEvent("record_event", {"kind", {"key", "None"}, {"metadata", "None"}});

// Each item must convert to a pair of strings. The first that does not throws, and the pairs
// gathered so far are discarded. Order and repeated names are kept, as the result is a sequence
// and not a map.
client::telemetry::Metadata to_metadata(PyObject* value) {
  nb::list items = convert::to_list(value);
  client::telemetry::Metadata out;
  out.reserve(items.size());
  for (nb::handle item : items) {
    std::vector<PyObject*> pair = convert::tuple_items(item.ptr(), 2);
    std::string name = convert::to_str(pair[0]);
    out.emplace_back(std::move(name), convert::to_str(pair[1]));
  }
  return out;
}

PyObject* record_event(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // All three arguments are converted before push_event is called, so a bad one leaves nothing in
  // the queue. An absent key stays nullopt instead of becoming an empty task key, and absent
  // metadata becomes an empty list.
  return boundary([&] {
    Args a(kRecordEvent, args, nargs, kwnames);
    std::string kind = a.str(0);
    std::optional<std::string> key = a.optional_str(1);
    client::telemetry::Metadata metadata = a.present(2) ? a.convert(2, to_metadata) : client::telemetry::Metadata{};
    client::telemetry::push_event(std::move(kind), key ? std::optional<core::TaskKey>(*key) : std::nullopt,
                          std::move(metadata));
    return nb::none();
  });
}

}  // namespace

// Registers with the same parameter list that record_event parses by.
void add_telemetry_function(PyObject* module) {
  add_function(module, kRecordEvent,
               "Python entry point: record a client event into the global queue.\n\n"
               "`kind` names the event, `key` is the task it concerns and `metadata` a\n"
               "sequence of (name, value) pairs of str. The event reaches the scheduler\n"
               "with the next telemetry of the process's client; while no client is\n"
               "connected it is dropped.",
               record_event);
}

}  // namespace zelkor::python
