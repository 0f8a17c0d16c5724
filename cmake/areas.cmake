# Precompiled headers: the JSON library, QCoro's task and the Qt core headers are included by
# most sources and dominate their compile time.
option(PALOMET_PCH "Use precompiled headers" ON)
function(palomet_precompile target)
  if(NOT PALOMET_PCH)
    return()
  endif()
  set(_coro <QCoro/QCoroTask>)
  if(target STREQUAL "pf_text" OR target STREQUAL "pf_system")  # below the async layer: no QCoro there
    set(_coro)
  endif()
  target_precompile_headers(${target} PRIVATE
    <nlohmann/json.hpp> ${_coro} <QObject> <QString> <QList> <QByteArray>
    <functional> <memory> <optional> <vector> ${ARGN})
endfunction()

# Unity builds: a target's sources are compiled in batches of PALOMET_UNITY_BATCH files, each
# batch one translation unit, which spares most of the repeated header parsing and template and
# inline-function code generation of separate files. So a name in an anonymous namespace (or a
# static function) must be unique among the files of its target, and a file must not rely on
# what an earlier file of its batch declared or defined (a `using namespace` at file scope reaches
# the files after it). -DPALOMET_UNITY=OFF compiles every file on its own.
option(PALOMET_UNITY "Compile targets' sources in unity batches" ON)
set(PALOMET_UNITY_BATCH 8 CACHE STRING "Source files in one unity batch")
function(palomet_unity target)
  if(PALOMET_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${PALOMET_UNITY_BATCH})
  endif()
endfunction()

# One static library per source folder. Sources are globbed so that a new file needs no
# CMake edit; a folder without sources yet becomes an interface library.
function(palomet_area name dir)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/${dir}/*.h")
  set(_cpp ${_srcs})
  list(FILTER _cpp INCLUDE REGEX "\\.cpp$")
  if(_cpp)
    add_library(${name} STATIC ${_srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    palomet_precompile(${name})
    palomet_unity(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PALOMET_AREAS ${name})
endfunction()

# The test programs' own sources are compiled without optimisation: they are mostly assertions and
# fixtures, run once, and at -O1 they cost twice the compile time (the code under test keeps the
# build type's flags). The shared precompiled header is built the same way, as clang requires. The
# benchmarks' sources are compiled like them; in the optimised build (Release) nothing is compiled
# below its -O2.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(_palomet_test_code_opt "")
else()
  set(_palomet_test_code_opt "-O0")
endif()
set(PALOMET_TEST_CODE_OPT "${_palomet_test_code_opt}" CACHE STRING "Optimisation flag for the test programs' own sources")
function(palomet_test_code_options target)
  if(PALOMET_TEST_CODE_OPT)
    target_compile_options(${target} PRIVATE ${PALOMET_TEST_CODE_OPT})
  endif()
endfunction()

# Every test program shares one precompiled header, built once by `palomet_test_pch` (a program
# that only hosts it: the header is compiled as for a program, position-independent executable).
# Programs of another source folder share one of their own (`host`), made there: the test
# library's definitions name the folder of the program that uses them.
function(palomet_shared_precompile target host)
  if(NOT PALOMET_PCH)
    return()
  endif()
  if(NOT TARGET ${host})
    add_executable(${host} EXCLUDE_FROM_ALL "${CMAKE_SOURCE_DIR}/cmake/test_pch_host.cpp")
    target_link_libraries(${host} PRIVATE pf_testing)
    palomet_test_code_options(${host})
    palomet_precompile(${host} <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()
function(palomet_test_precompile target)
  palomet_shared_precompile(${target} palomet_test_pch)
endfunction()

# One test executable per area: every *.cpp below the folder(s), linked with the given libraries.
# SHARDS n splits the run into n ctest entries (name-1of<n> ...), each a gtest shard of the same
# executable, so that a long executable neither holds one core for minutes nor meets the time limit
# on a busy machine. The entries' names are kept in the target's PALOMET_TESTS property.
function(palomet_test name)
  cmake_parse_arguments(T "" "SHARDS" "DIRS;LIBS" ${ARGN})
  set(_srcs)
  foreach(d IN LISTS T_DIRS)
    file(GLOB_RECURSE _s CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${d}/*.cpp" "${CMAKE_SOURCE_DIR}/${d}/*.h")
    list(APPEND _srcs ${_s})
  endforeach()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE pf_testing ${T_LIBS})
  palomet_test_code_options(${name})
  palomet_test_precompile(${name})
  palomet_unity(${name})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  set(_env "QT_QPA_PLATFORM=offscreen;TESSEL_TEST=1;PALOMET_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output;PALOMET_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set(_tests)
  # The sanitized build runs several times slower; beside busy loops a shard then needs more
  # than 10 minutes.
  if(PALOMET_SANITIZE)
    set(_limit 1800)
  else()
    set(_limit 600)
  endif()
  if(T_SHARDS AND T_SHARDS GREATER 1)
    math(EXPR _last "${T_SHARDS} - 1")
    foreach(i RANGE ${_last})
      math(EXPR _n "${i} + 1")
      set(_test ${name}-${_n}of${T_SHARDS})
      add_test(NAME ${_test} COMMAND ${name} --gtest_brief=1)
      set_tests_properties(${_test} PROPERTIES
        ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}" TIMEOUT ${_limit})
      list(APPEND _tests ${_test})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${_limit})
    set(_tests ${name})
  endif()
  set_property(TARGET ${name} PROPERTY PALOMET_TESTS ${_tests})
endfunction()
