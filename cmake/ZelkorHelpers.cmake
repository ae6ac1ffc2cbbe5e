# zelkor_layer(<target> DEPS <libs...>): a static library of every .cpp under the
# current folder, with include paths rooted at src/ ("core/base/types.hpp").
function(zelkor_layer target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  zelkor_unity(${target})
endfunction()

# zelkor_unity(<target> [TESTS]): compiles the target's sources in batches of
# ZELKOR_UNITY_BATCH files (ZELKOR_TEST_UNITY_BATCH for test drivers), one
# compiler run per batch, so that the heavy headers (Asio, Beast, GoogleTest)
# are parsed, their templates instantiated and their inline functions
# emitted once per batch instead of once per file. Names at file scope
# (anonymous namespaces included) must therefore differ between the files of
# a target.
function(zelkor_unity target)
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  set(batch ${ZELKOR_UNITY_BATCH})
  if(ARG_TESTS AND ZELKOR_UNITY_BATCH GREATER 0)
    set(batch ${ZELKOR_TEST_UNITY_BATCH})
  endif()
  if(batch GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # GCC takes a .cpp file included into a batch for a header, and warns
    # about its types (coroutine frames included) that hold types from its
    # anonymous namespace, as a header included twice would break the
    # one-definition rule. Each source joins exactly one batch, so there is
    # no such hazard; the warning stays on for the real headers in a build
    # without batches (ZELKOR_UNITY_BATCH=0).
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()


# zelkor_unoptimized(<target>): the target's own code is compiled without
# optimization (-O0), in about half the time, whatever the build type. For
# test drivers only: the layers they link keep the build type's optimization,
# which is what the tests exercise. Long simulator sweeps run the drivers'
# own harness for hours, so they configure with
# -DZELKOR_UNOPTIMIZED_TEST_DRIVERS=OFF.
option(ZELKOR_UNOPTIMIZED_TEST_DRIVERS "Compile the test drivers' own code at -O0" ON)
function(zelkor_unoptimized target)
  if(ZELKOR_UNOPTIMIZED_TEST_DRIVERS)
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O0>)
  endif()
endfunction()

# The layers that tests/cpp/<file> includes, directly or through the helper
# headers beside it.
function(zelkor_test_includes file out_var)
  get_property(known GLOBAL PROPERTY ZELKOR_TEST_INCLUDES_${file} SET)
  if(known)
    get_property(found GLOBAL PROPERTY ZELKOR_TEST_INCLUDES_${file})
    set(${out_var} ${found} PARENT_SCOPE)
    return()
  endif()
  # Marked before the walk, so that headers including each other end.
  set_property(GLOBAL PROPERTY ZELKOR_TEST_INCLUDES_${file} "")
  set(found "")
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/cpp/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
    if(header MATCHES "^(core|runtime|comm|scheduler|worker|client)/")
      list(APPEND found ${CMAKE_MATCH_1})
      # The core's state machines count apart too (zelkor_test_group).
      if(header MATCHES "^core/(scheduler|worker)/")
        list(APPEND found core_${CMAKE_MATCH_1})
      endif()
    elseif(EXISTS ${PROJECT_SOURCE_DIR}/tests/cpp/${header})
      zelkor_test_includes(${header} more)
      list(APPEND found ${more})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES found)
  set_property(GLOBAL PROPERTY ZELKOR_TEST_INCLUDES_${file} "${found}")
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

# The test executable a unit joins: the highest layer it includes, or
# "cluster" when it includes more than one of the three roles. A file that
# replaces the global allocation functions keeps an executable of its own
# (test_<unit>): the replacement would hold for every test linked with it,
# and hide allocation mismatches from the sanitizers there.
function(zelkor_test_group unit out_var)
  file(STRINGS ${PROJECT_SOURCE_DIR}/tests/cpp/test_${unit}.cpp replaces REGEX "^[^/]*operator (new|delete)[ (]")
  if(replaces)
    set(${out_var} alone_${unit} PARENT_SCOPE)
    return()
  endif()
  zelkor_test_includes(test_${unit}.cpp layers)
  set(roles ${layers})
  list(FILTER roles INCLUDE REGEX "^(scheduler|worker|client)$")
  list(LENGTH roles role_count)
  if(role_count GREATER 1)
    set(group cluster)
  elseif(role_count EQUAL 1)
    set(group ${roles})
  elseif("comm" IN_LIST layers)
    set(group comm)
  elseif("runtime" IN_LIST layers)
    set(group runtime)
  else()
    # The fixtures of the core's two state machines use the same short names
    # (S, keys): a test of one machine only joins an executable of its own,
    # so that no unity batch mixes the two.
    set(machines ${layers})
    list(FILTER machines INCLUDE REGEX "^core_(scheduler|worker)$")
    list(LENGTH machines machine_count)
    if(machine_count EQUAL 1)
      set(group ${machines})
    else()
      set(group core)
    endif()
  endif()
  set(${out_var} ${group} PARENT_SCOPE)
endfunction()

# add_zelkor_test(<unit>): tests/cpp/test_<unit>.cpp as the CTest test <unit>.
# Its tests are compiled into the executable of its layer (tests_core,
# tests_comm, ..., tests_cluster; see zelkor_test_group), which links every
# layer; the CTest test runs that executable with --unit=<unit>, so each file
# still runs in a process of its own. Compile settings that only one file
# needs go on its source file (set_source_files_properties).
function(add_zelkor_test unit)
  zelkor_test_group(${unit} group)
  if(group MATCHES "^alone_")
    set(exe test_${unit})
  else()
    set(exe tests_${group})
  endif()
  if(NOT TARGET ${exe})
    add_executable(${exe} ${PROJECT_SOURCE_DIR}/tests/cpp/unit_main.cpp)
    target_link_libraries(${exe} PRIVATE ${ZELKOR_ALL_LAYERS} GTest::gtest)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
    zelkor_unity(${exe} TESTS)
    zelkor_unoptimized(${exe})
  endif()
  target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp/test_${unit}.cpp)
  set_property(GLOBAL PROPERTY ZELKOR_TEST_EXE_${unit} ${exe})
  add_test(NAME ${unit} COMMAND ${exe} --unit=${unit})
  set_tests_properties(${unit} PROPERTIES TIMEOUT 600)
endfunction()

# The executable that holds a unit's tests.
function(zelkor_test_executable unit out_var)
  get_property(exe GLOBAL PROPERTY ZELKOR_TEST_EXE_${unit})
  set(${out_var} ${exe} PARENT_SCOPE)
endfunction()
