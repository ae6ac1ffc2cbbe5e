// generate_tls_material: a fresh self-signed certificate and key as PEM
// texts, kept in memory (nothing is written to disk).

#include "comm/tls/self_signed.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"

namespace zelkor::python {

namespace {

// The one parameter has no default, so a caller must pass the names, even if only as a list.
const Params kGenerateTlsMaterial("generate_tls_material", {"subject_alt_names"});

PyObject* generate_tls_material(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&] {
    Args a(kGenerateTlsMaterial, args, nargs, kwnames);
    // Converted to owned strings first, since the generator takes the list over by move.
    std::vector<std::string> names = a.str_list(0);
    auto pems = comm::tls::generate_self_signed_pems(std::move(names));
    // Generation reports failure through its result; its text becomes the message of the Python
    // exception, and no partial pair is returned.
    if (!pems) raise(ErrorCode::kFailed, pems.error().to_text());
    // Built with explicit lengths, as copies owned by Python, so they outlive `pems`.
    nb::str cert(pems->cert_pem.data(), pems->cert_pem.size());
    nb::str key(pems->key_pem.data(), pems->key_pem.size());
    // Certificate first, then key: callers unpack the pair by position.
    return nb::object(nb::make_tuple(cert, key));
  });
}

}  // namespace

// Registers with the same parameter list that the function parses by.
void add_tls_function(PyObject* module) {
  add_function(module, kGenerateTlsMaterial,
               "Generate a self-signed TLS cert + key (PEM-encoded strings) for the\n"
               "given subject alternative names. Each name is a DNS name unless it\n"
               "parses as an IP address, which becomes an IP entry. Returns the pair\n"
               "(cert_pem, key_pem).\n\n"
               "Meant for a scheduler that must be reachable under a known public\n"
               "address: it serves with the certificate and key, and the certificate\n"
               "alone serves its clients and workers as their tls_ca_file.",
               generate_tls_material);
}

}  // namespace zelkor::python
