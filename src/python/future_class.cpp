// The Future class: its state, the holding of its key, the text forms and
// the members that ask for, wait for or release the result.

#include "python/future_class.hpp"

#include <new>
#include <string>
#include <utility>

#include "client/html_card.hpp"
#include "client/telemetry.hpp"
#include "python/classes.hpp"
#include "python/errors.hpp"

namespace zelkor::python {

namespace {

// The Python object header followed by the C++ state. The state is built by placement new in
// make_future and destroyed by hand in dealloc, because tp_alloc and tp_free handle raw memory
// only.
struct FutureObject {
  PyObject_HEAD
  FutureState state;
};

// Null until add_future_class first runs. It owns a reference, so the type outlives the module's
// attribute.
PyTypeObject* g_type = nullptr;  // kept for the process

// An unchecked cast: the caller must already know that the object is a Future. Use future_state
// for an arbitrary object.
FutureState& state_of(PyObject* self) { return reinterpret_cast<FutureObject*>(self)->state; }

const Params kConstructor("Future", {});

// Calling the class from Python ends here with an error. make_future goes to tp_alloc directly, so
// no object with an unbuilt state reaches the methods through this path.
PyObject* make(PyTypeObject*, PyObject*, PyObject*) {
  set_error(ErrorCode::kWrongType, "No constructor defined");
  return nullptr;
}

// The order matters. The hold is dropped first, so that the holder count below no longer includes
// this future; the state is destroyed only after its last use; the type comes last, read
// beforehand because self is freed by then.
void dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  FutureState& f = state_of(self);
  let_go_of_key(f);
  // No future can read the key's stored result any more; left in place, it
  // would answer a later submission of the same key with this one's value.
  if (f.shared->key_holders().holders(f.key) == 0) f.shared->forget_key_of(f.key, f.signal);
  // tp_free returns the memory without running C++ destructors, so the key, the signal and the
  // shared pointers are given up here.
  state_of(self).~FutureState();
  type->tp_free(self);
  Py_DECREF(type);
}

// ---- properties ----

PyObject* get_key(PyObject* self, void*) {
  return boundary([&]() -> nb::object { return text_object(state_of(self).key.view()); });
}

PyObject* get_done(PyObject* self, void*) {
  // Set for every key once the connection is lost, as for a finished one:
  // nothing more will change for it, and result() tells which it was.
  return boundary([&]() -> nb::object { return nb::bool_(state_of(self).signal->done()); });
}

// ---- methods ----

const Params kDaskTokenize("__dask_tokenize__", {});
const Params kResult("result", {{"timeout", "None"}});
const Params kWaitForResult("wait_for_result", {{"timeout", "None"}});
const Params kRelease("release", {});
const Params kReprHtml("_repr_html_", {});

// The token depends on the key alone, so two futures of one key get the same token.
PyObject* dask_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kDaskTokenize, args, nargs, kwnames);
    return nb::make_tuple(nb::str("Future"), text_object(state_of(self).key.view()));
  });
}

PyObject* result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kResult, args, nargs, kwnames);
    // Converted before the send, so a bad timeout raises without the scheduler having been asked
    // for anything.
    std::optional<Timeout> timeout = timeout_argument(a, 0);
    const FutureState& f = state_of(self);
    // A closed queue is reported by the wait, as a lost connection.
    (void)f.backend.send(core::SchedulerMessage(core::to_scheduler::ClientDesires{{f.key}, f.shared->client_id()}));
    return wait_for_result(f, timeout);
  });
}

PyObject* wait_for_result_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kWaitForResult, args, nargs, kwnames);
    return wait_for_result(state_of(self), timeout_argument(a, 0));
  });
}

// Calling this twice, or letting the object die afterwards, releases nothing more, since
// let_go_of_key clears the holding flag. The key and signal stay in place, so repr, key and done
// still work; the stored result is forgotten only in dealloc.
PyObject* release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kRelease, args, nargs, kwnames);
    let_go_of_key(state_of(self));
    return nb::none();
  });
}

// Knows two words only: a task that failed also shows as "finished" once its signal is done.
std::string status_word(const FutureState& f) { return f.signal->done() ? "finished" : "pending"; }

PyObject* repr(PyObject* self) {
  return boundary([&]() -> nb::object {
    const FutureState& f = state_of(self);
    return text_object("<zelkor.Future: status=" + status_word(f) + ", key=" + core::quote_text(f.key.view()) + ">");
  });
}

PyObject* repr_html(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kReprHtml, args, nargs, kwnames);
    const FutureState& f = state_of(self);
    // Read once, so the colour and the word agree even if the signal completes while the card is
    // being built.
    const bool done = f.signal->done();
    const char* colour = done ? "#1a7f37" : "#6e7781";
    std::string html =
        "<div style=\"font-family: monospace; padding: 4px 8px; border: 1px solid #d0d7de; border-radius: 6px; "
        "display: inline-block; background: #f6f8fa;\">"
        "<span style=\"font-weight: 600;\">zelkor.Future</span>&nbsp;<span style=\"color: ";
    html += colour;
    html += "; font-weight: 600;\">";
    html += done ? "finished" : "pending";
    html += "</span>&nbsp;<span style=\"color: #57606a;\">key=</span>";
    // Escaped because the key becomes part of the markup: a key such as "<b>" would otherwise be
    // taken for a tag.
    html += client::html_escape(f.key.view());
    html += "</div>";
    return text_object(html);
  });
}

PyMethodDef* methods() {
  // Static because the type's method descriptors keep pointing at these entries after this
  // function returns.
  static PyMethodDef defs[] = {
      // Future[int] in annotations that are evaluated: typed by its result.
      {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
      method_def(kDaskTokenize,
                 "Enable deterministic tokenization for dask graph operations.\n"
                 "Returns a tuple that uniquely identifies this Future.",
                 dask_tokenize),
      method_def(kResult, "", result),
      method_def(kWaitForResult, "Wait for result without sending ClientDesires (used by gather which sends them in bulk)",
                 wait_for_result_method),
      method_def(kRelease,
                 "Explicitly release this future, notifying the scheduler that we no longer need the result.\n"
                 "Note: This is also called automatically via Drop when the Future is garbage collected.",
                 release),
      method_def(kReprHtml,
                 "Rich repr for Jupyter / IPython. Tiny pill-styled card showing key\n"
                 "and status; status pill is colored so a glance distinguishes\n"
                 "finished (green) from pending (gray) in a column of futures.",
                 repr_html),
      {nullptr, nullptr, 0, nullptr},
  };
  return defs;
}

// The null setters make both attributes read-only from Python.
PyGetSetDef g_properties[] = {
    {"key", get_key, nullptr, nullptr, nullptr},
    {"done", get_done, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

nb::object make_future(const client::Client& client, core::TaskKey key,
                       std::shared_ptr<client::CompletionSignal> signal) {
  PyObject* self = g_type->tp_alloc(g_type, 0);
  if (self == nullptr) raise_current();
  const std::shared_ptr<client::ClientShared>& shared = client.shared();
  // Must come before the construction below, which moves the key away. This hold is the one that
  // the final `true` (holding) records and let_go_of_key later gives back.
  shared->key_holders().hold(key);
  new (&state_of(self)) FutureState{std::move(key), std::move(signal), shared, client.backend(),
                                    shared->restart_generation(), true};
  return nb::steal(self);
}

// Compares the exact type, so an instance of another class gives null, as does any object before
// the class is registered. No Python error is set.
FutureState* future_state(PyObject* object) noexcept {
  if (g_type == nullptr || Py_TYPE(object) != g_type) return nullptr;
  return &state_of(object);
}

PyObject* future_type() noexcept { return reinterpret_cast<PyObject*>(g_type); }

// With two futures of key "x", the first call clears its own flag, finds another holder and stops;
// the second finds itself the last and sends the release. The flag is cleared before anything
// else, so each future gives back its hold at most once.
void let_go_of_key(FutureState& f) noexcept {
  if (!f.holding) return;
  f.holding = false;
  if (!f.shared->key_holders().let_go(f.key)) return;
  // An exception leaving a noexcept function would end the process, and dealloc has no caller to
  // report to, so errors are dropped.
  try {
    // A closed queue drops the release: nobody is left to tell.
    f.shared->unapplied_releases().release(f.key, [&f] {
      (void)f.backend.send(
          core::SchedulerMessage(core::to_scheduler::ClientReleasesKeys{{f.key}, f.shared->client_id()}));
    });
    client::telemetry::push_event("released", f.key, {});
  } catch (...) {
  }
}

void add_future_class(PyObject* module) {
  nb::object type = make_class(ClassSpec{kConstructor, "A Future representing a pending task result.",
                                         sizeof(FutureObject), make, dealloc, methods(), g_properties, repr});
  // Set on the class, so instances have it without any field of their own.
  if (PyObject_SetAttrString(type.ptr(), "__dask_future__", Py_True) < 0) raise_current();
  if (g_type == nullptr) g_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type.ptr()));
  // Takes a reference of its own; the local `type` still gives back its own on return.
  if (PyModule_AddObjectRef(module, "Future", type.ptr()) < 0) raise_current();
}

}  // namespace zelkor::python
