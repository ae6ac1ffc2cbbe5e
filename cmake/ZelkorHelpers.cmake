# zelkor_layer(<target> DEPS <libs...>): a static library of every .cpp under the
# current folder, with include paths rooted at src/ ("core/base/types.hpp").
function(zelkor_layer target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# add_zelkor_test(<unit> LIBS <libs...>): tests/cpp/test_<unit>.cpp as a CTest test.
function(add_zelkor_test unit)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(test_${unit} ${CMAKE_CURRENT_SOURCE_DIR}/test_${unit}.cpp)
  target_link_libraries(test_${unit} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  target_include_directories(test_${unit} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_test(NAME ${unit} COMMAND test_${unit})
  set_tests_properties(${unit} PROPERTIES TIMEOUT 600)
endfunction()
