// Included first in every C++ file that clang compiles (see CMakeLists.txt).
// libstdc++ 12's stable_sort, stable_partition and inplace_merge call its own
// get_temporary_buffer, deprecated in C++17, and clang reports that use inside
// the library once our code instantiates them (later libstdc++ releases call
// an undeprecated helper). Reading the header once with the warning off
// silences only that use: a deprecated name in our own code still warns.
#pragma once
#include <version>
#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <algorithm>
#pragma clang diagnostic pop
#endif
