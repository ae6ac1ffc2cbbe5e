// The entry points for dask collections and dask's scheduler interface:
// compute, persist and get check their own arguments and hand everything
// else to the package's Python half (zelkor.dask), which does the collection
// work and calls back into this client's submission methods.

#include <string>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"

namespace zelkor::python {

namespace {

// A call's arguments with the keywords that name no parameter taken out, in
// the order the caller gave them, for a function with **kwargs.
struct SplitCall {
  std::vector<PyObject*> values;  // positional, then the parameters' keywords
  nb::object kwnames;             // the parameters' keyword names; null when none
  nb::dict extra;
};

SplitCall split_keywords(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SplitCall out;
  const auto positional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
  out.values.assign(args, args + positional);
  std::vector<PyObject*> names;
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[positional + static_cast<std::size_t>(k)];
    const std::string text = convert::to_str(name);
    bool is_param = false;
    for (const Param& p : params.params()) is_param = is_param || text == p.name;
    if (is_param) {
      names.push_back(name);
      out.values.push_back(value);
    } else if (PyDict_SetItem(out.extra.ptr(), name, value) < 0) {
      raise_current();
    }
  }
  if (!names.empty()) {
    out.kwnames = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!out.kwnames) raise_current();
    for (std::size_t i = 0; i < names.size(); ++i) {
      PyTuple_SET_ITEM(out.kwnames.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    }
  }
  return out;
}

// The client is borrowed only while its arguments are checked: the Python
// half calls back into every method of this client, the exclusive ones too.
void check_borrowable(PyObject* self) { auto hold = borrow_shared(as_client(self)->flag); }

// Calls zelkor.dask.<function>(*positional, **keywords).
nb::object call_package(const char* function, std::initializer_list<PyObject*> positional, const nb::dict& keywords) {
  nb::object module = nb::steal(PyImport_ImportModule("zelkor.dask"));
  if (!module) raise_current();
  nb::object callable = nb::steal(PyObject_GetAttrString(module.ptr(), function));
  if (!callable) raise_current();
  nb::object arguments = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
  if (!arguments) raise_current();
  Py_ssize_t i = 0;
  for (PyObject* item : positional) PyTuple_SET_ITEM(arguments.ptr(), i++, Py_NewRef(item));
  nb::object result = nb::steal(PyObject_Call(callable.ptr(), arguments.ptr(), keywords.ptr()));
  if (!result) raise_current();
  return result;
}

void set_item(const nb::dict& keywords, const char* name, bool value) {
  if (PyDict_SetItemString(keywords.ptr(), name, value ? Py_True : Py_False) < 0) raise_current();
}

void append_items(const nb::dict& keywords, const nb::dict& extra) {
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &key, &value)) {
    if (PyDict_SetItem(keywords.ptr(), key, value) < 0) raise_current();
  }
}

const Params kCompute("compute", {"collections", {"sync", "False"}, {"optimize_graph", "True"}});
const Params kPersist("persist", {"collections", {"optimize_graph", "True"}});
const Params kGet("get", {"dsk", "keys"});

PyObject* compute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    SplitCall call = split_keywords(kCompute, args, nargs, kwnames);
    Args a(kCompute, call.values.data(), nargs, call.kwnames.ptr());
    const bool sync = a.given(1) ? a.boolean(1) : false;
    const bool optimize_graph = a.given(2) ? a.boolean(2) : true;
    check_borrowable(self);
    nb::dict keywords;
    set_item(keywords, "sync", sync);
    set_item(keywords, "optimize_graph", optimize_graph);
    append_items(keywords, call.extra);
    return call_package("client_compute", {self, a[0]}, keywords);
  });
}

PyObject* persist(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    SplitCall call = split_keywords(kPersist, args, nargs, kwnames);
    Args a(kPersist, call.values.data(), nargs, call.kwnames.ptr());
    const bool optimize_graph = a.given(1) ? a.boolean(1) : true;
    check_borrowable(self);
    nb::dict keywords;
    set_item(keywords, "optimize_graph", optimize_graph);
    append_items(keywords, call.extra);
    return call_package("persist", {self, a[0]}, keywords);
  });
}

// Dask calls get with keywords of its own (such as a number of workers);
// only "sync" means something here, and only the bool False turns it off.
bool sync_of(const nb::dict& extra) {
  PyObject* value = PyDict_GetItemString(extra.ptr(), "sync");
  return value != Py_False;
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    SplitCall call = split_keywords(kGet, args, nargs, kwnames);
    Args a(kGet, call.values.data(), nargs, call.kwnames.ptr());
    check_borrowable(self);
    nb::dict keywords;
    set_item(keywords, "sync", sync_of(call.extra));
    return call_package("get", {self, a[0], a[1]}, keywords);
  });
}

const Params kHeldKeys("_held_keys", {"keys"});

// zelkor.dask asks which keys outside a graph the graph may depend on: those
// this client's futures hold are on the cluster; any other would be waited
// on for ever.
PyObject* held_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kHeldKeys, args, nargs, kwnames);
    std::vector<std::string> keys = a.str_list(0);
    auto hold = borrow_shared(as_client(self)->flag);
    const client::KeyHolders& holders = as_client(self)->client->shared()->key_holders();
    nb::list held;
    for (const std::string& key : keys) {
      if (holders.holders(core::TaskKey(key)) > 0) held.append(nb::str(key.data(), key.size()));
    }
    return held;
  });
}

PyMethodDef keyword_method(const char* name, const char* doc, FastFunction fn) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

}  // namespace

PyMethodDef client_compute_method() {
  return keyword_method("compute",
                        "compute($self, collections, sync=False, optimize_graph=True, **kwargs)\n--\n\n"
                        "Compute dask collections on the scheduler.\n"
                        "\n"
                        "Submits a finalization task and returns Future(s) for the\n"
                        "common collection path.",
                        compute);
}

PyMethodDef client_persist_method() {
  return keyword_method("persist",
                        "persist($self, collections, optimize_graph=True, **kwargs)\n--\n\n"
                        "Persist dask collections on the scheduler.\n"
                        "\n"
                        "Submits tasks for the collections and returns new collections backed by futures.\n"
                        "This method allows using the client with dask.persist(scheduler=client).",
                        persist);
}

PyMethodDef client_get_method() {
  return keyword_method("get",
                        "get($self, dsk, keys, **kwargs)\n--\n\n"
                        "Compute a dask graph (dask scheduler interface).\n"
                        "\n"
                        "This method allows using the client with dask.config.set(scheduler=client).",
                        get);
}

PyMethodDef client_held_keys_method() {
  return method_def(kHeldKeys, "The keys of `keys` that futures of this client hold.", held_keys);
}

}  // namespace zelkor::python
