#pragma once
// What the scheduler state's validation finds: a broken invariant as a value,
// and the error that stops the scheduler when validation is on.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelkor::core::scheduler {

struct ValidationError {
  std::string message;
  std::vector<std::string> details;
  std::optional<std::string> key;
  std::string to_text() const;
};

// A broken invariant found while validation is on: a fatal internal error,
// which stops the scheduler. what() is "Scheduler state validation failed: "
// and the violation.
class StateValidationFailed : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace zelkor::core::scheduler
