// Expression submission: the client hands the scheduler a pickled collection
// expression with only a fingerprint of the keys it expects, gets a Future
// per expected key and waits (lock released) until the scheduler has
// expanded and ingested the graph, or says why it could not.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/process_ids.hpp"
#include "client/reply_wait.hpp"
#include "core/base/utf8.hpp"
#include "python/args.hpp"
#include "python/classes.hpp"
#include "python/client_class.hpp"
#include "python/errors.hpp"
#include "python/output_futures.hpp"
#include "python/serialization.hpp"
#include "python/gil.hpp"

namespace zelkor::python {

namespace {

// Used both when sending fails and when the wait ends without an answer.
constexpr std::string_view kNotAcknowledged =
    "Connection to scheduler closed before the expression submission was acknowledged";

// Copies the payload, so the message owns its bytes and later changes to a bytearray cannot reach
// it.
core::Bytes expression_bytes(PyObject* value) {
  const char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(value)) {
    data = PyBytes_AS_STRING(value);
    size = PyBytes_GET_SIZE(value);
  } else if (PyByteArray_Check(value)) {
    data = PyByteArray_AS_STRING(value);
    size = PyByteArray_GET_SIZE(value);
  } else {
    convert::fail(value, "`bytes` or `bytearray`");
  }
  return core::Bytes(data, data + size);
}

// Undoes the client-side registration of a submission that failed.
void cleanup_submission(const client::Client& c, std::uint64_t id, const std::vector<core::TaskKey>& keys) {
  // Removes both registrations made before the send: the reply slot under the submission id and
  // the signals of the output keys.
  c.shared()->pending_submissions().remove(id);
  c.shared()->remove_signals(keys);
}

// The order sets the argument positions read below: 0 is expr and 1 is output_keys.
const Params kSubmitExpression("submit_expression", {"expr", "output_keys"});

PyObject* submit_expression(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> nb::object {
    Args a(kSubmitExpression, args, nargs, kwnames);
    // Held until the call returns, including the wait during which the interpreter lock is
    // released.
    auto hold = borrow_exclusive(as_client(self)->flag);
    const client::Client& c = *as_client(self)->client;
    // Arguments are converted before anything is registered, so a bad argument leaves nothing to
    // undo.
    core::Bytes expr = a.convert(0, expression_bytes);
    const std::vector<std::string> output_keys = a.str_list(1);
    const std::vector<core::TaskKey> keys(output_keys.begin(), output_keys.end());

    const std::uint64_t id = client::next_submission_id();
    // The reply slot and the signals exist before the message goes out, so even an immediate
    // answer finds its receiver.
    core::BlockingReceiver<client::SubmissionAck> reply = c.shared()->pending_submissions().register_reply(id);
    const OutputSignals signals = install_output_signals(c, keys);
    nb::list futures = output_futures(c, keys, signals);
    auto sent = client::send_while_connected(
        *c.shared(), c.backend(),
        core::SchedulerMessage(core::to_scheduler::SubmitExpression{
            std::move(expr), core::OutputKeyFingerprint::from_keys(std::span<const std::string>(output_keys)), id,
            c.client_id()}),
        kNotAcknowledged);
    if (!sent) {
      cleanup_submission(c, id, keys);
      // The list is emptied before raising, while the interpreter lock is still held.
      futures = nb::list();
      value_or_raise(std::move(sent));
    }

    // The inner lambda limits the lock's release to the wait itself. The lock is held again before
    // the code below touches the futures or raises.
    const std::expected<client::SubmissionAck, client::ReplyWaitEnd> ack = [&] {
      GilReleased unlocked;
      return client::wait_for_reply(reply, *c.shared());
    }();
    // Unit means the scheduler accepted the submission, and only then do the futures reach the
    // caller. Both other outcomes, a refusal and a wait without an answer, share the cleanup
    // below.
    if (ack && std::holds_alternative<client::Unit>(*ack)) return futures;
    cleanup_submission(c, id, keys);
    // Discarding the futures releases their keys.
    futures = nb::list();
    if (!ack) raise(ErrorCode::kConnectionLost, c.shared()->connection_lost_text(kNotAcknowledged));
    // An answer that is not Unit must be a refusal at this point, since a missing answer has
    // already raised.
    const client::SubmissionRefused& refused = std::get<client::SubmissionRefused>(*ack);
    const std::string_view text(reinterpret_cast<const char*>(refused.exception.data()), refused.exception.size());
    // With fallback set, the payload is read as plain text, and invalid UTF-8 is replaced so that
    // it can become a Python message. Otherwise the same field holds a serialized exception, which
    // is loaded and raised in the caller.
    if (refused.fallback) raise(ErrorCode::kUnsupported, core::replace_invalid_utf8(text));
    raise_exception(serialization::loads_exception(refused.exception));
  });
}

}  // namespace

PyMethodDef client_submit_expression_method() {
  return method_def(
      kSubmitExpression,
      "Submit a serialized (cloudpickled) collection *expression* for the\n"
      "scheduler to expand into tasks itself, so the task graph never crosses\n"
      "the wire.\n"
      "\n"
      "The client passes the output keys it derived locally; the scheduler\n"
      "derives the same keys when it expands the expression and checks them\n"
      "against a compact fingerprint of these. One Future is returned per\n"
      "output key, in order.\n"
      "\n"
      "The call blocks until the scheduler has expanded and ingested the\n"
      "graph, or raises if the expansion fails (NotImplementedError when the\n"
      "caller may submit the same work another way). The block is\n"
      "back-pressure: it keeps the client from outrunning the scheduler's\n"
      "expansion, and guarantees that the keys exist before a later gather\n"
      "sends its ClientDesires.",
      submit_expression);
}

}  // namespace zelkor::python
