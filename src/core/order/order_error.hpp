#pragma once
// The two ways an ordering call can be refused: malformed input, or a
// dependency cycle among the nodes left after graph preparation.

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace zelkor::core::order {

struct OrderError {
  // Key texts on the cycle; each key depends on the one listed after it.
  struct Cycle {
    std::vector<std::string> keys;
    friend bool operator==(const Cycle&, const Cycle&) = default;
  };
  struct InvalidInput {
    std::string text;
    friend bool operator==(const InvalidInput&, const InvalidInput&) = default;
  };

  std::variant<Cycle, InvalidInput> kind;

  static OrderError cycle(std::vector<std::string> keys) { return {Cycle{std::move(keys)}}; }
  static OrderError invalid_input(std::string text) { return {InvalidInput{std::move(text)}}; }

  // The text callers show: the cycle's keys one per line, or "order(): " and
  // the input fault.
  std::string display() const;

  friend bool operator==(const OrderError&, const OrderError&) = default;
};

// A broken invariant of the ordering walk itself; never caused by input that
// passed validation. Thrown rather than returned so that it cannot be taken
// for an OrderError; the Python boundary maps it like any other C++ error.
class OrderInternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace zelkor::core::order
