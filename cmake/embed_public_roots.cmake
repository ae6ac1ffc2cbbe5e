# Writes OUT, a C++ source whose public_roots_pem() returns every *.crt of
# DIR (sorted by name) as one PEM text. Run at build time with cmake -P.
file(GLOB crts "${DIR}/*.crt")
list(SORT crts)
list(LENGTH crts count)
if(count EQUAL 0)
  message(FATAL_ERROR "no *.crt in ${DIR}")
endif()
set(pem "")
foreach(crt ${crts})
  file(READ "${crt}" text)
  string(APPEND pem "${text}")
endforeach()
string(FIND "${pem}" ")zelkor_roots\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "a certificate file in ${DIR} holds the literal's delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time from ${count} certificate files of ${DIR}; do not edit.
#include \"comm/ws/public_roots.hpp\"

namespace zelkor::comm::ws {

std::string_view public_roots_pem() noexcept {
  static constexpr char kPem[] = R\"zelkor_roots(${pem})zelkor_roots\";
  return {kPem, sizeof kPem - 1};
}

}  // namespace zelkor::comm::ws
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
