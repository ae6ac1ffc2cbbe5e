/*
 * Holds one process-wide address string behind an atomic shared pointer, so a new one can be
 * swapped in while readers on other threads still copy from the old.
 */
#include "scheduler/summary/listen_address.hpp"

#include <atomic>
#include <memory>

namespace zelkor::scheduler {

namespace {

std::atomic<std::shared_ptr<const std::string>> g_address;

}  // namespace

void publish_listen_address(std::string address) {
  g_address.store(std::make_shared<const std::string>(std::move(address)), std::memory_order_release);
}

std::string published_listen_address() {
  const std::shared_ptr<const std::string> address = g_address.load(std::memory_order_acquire);
  return address ? *address : std::string("unknown");
}

}  // namespace zelkor::scheduler
