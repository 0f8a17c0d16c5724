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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PALOMET_AREAS ${name})
endfunction()

# One test executable per area: every *.cpp below the folder(s), linked with the given libraries.
function(palomet_test name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS" ${ARGN})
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
  palomet_precompile(${name} <gtest/gtest.h>)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TESSEL_TEST=1;PALOMET_TEST_OUTPUT=${CMAKE_BINARY_DIR}/test-output;PALOMET_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT 600)
endfunction()
