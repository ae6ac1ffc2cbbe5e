#pragma once
// What the kernel says of a thread of this process: whether it sleeps, and
// how often it has given its processor up (each block counts one).

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace zelkor::test {

inline std::string thread_file(pid_t tid, const char* name) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether thread `tid` is asleep in the kernel.
inline bool asleep(pid_t tid) {
  const std::string text = thread_file(tid, "stat");
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

// The times thread `tid` blocked so far; -1 when unreadable.
inline long voluntary_switches(pid_t tid) {
  const std::string text = thread_file(tid, "status");
  const std::string label = "voluntary_ctxt_switches:";
  const std::size_t at = text.find("\n" + label);
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + 1 + label.size()));
}

}  // namespace zelkor::test
