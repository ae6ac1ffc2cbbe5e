/*
 * Builds the text for a refused ordering call, either from the keys of a cycle or from the stored
 * input fault.
 */
#include "core/order/order_error.hpp"

namespace zelkor::core::order {

std::string OrderError::display() const {
  if (const auto* c = std::get_if<Cycle>(&kind)) {
    std::string out = "Cycle detected between the following keys:";
    for (const auto& key : c->keys) {
      out += "\n  -> ";
      out += key;
    }
    return out;
  }
  return "order(): " + std::get<InvalidInput>(kind).text;
}

}  // namespace zelkor::core::order
