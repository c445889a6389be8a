# Helpers shared by the module CMakeLists files.
#
#   stelvar_library(<target> SOURCES ... [DEPS ...])
#     A static library named after its module; headers are included as
#     "<module path>/<file>.h" from the source root. Without SOURCES, an interface library (a
#     module's header-only test helpers). A module's test helpers live in its testing/ folder,
#     namespace stelvar::<module>::testing, in one library named <module>_testing.
#
#   stelvar_test(<name> SOURCES ... [DEPS ...] [LABELS unit|integration|faults] [LOCKS ...]
#                [TIMEOUT seconds])
#     A GoogleTest program registered with ctest. Integration tests carry the label
#     "integration" and take RESOURCE_LOCKs on the servers they share (zookeeper, mariadb,
#     kafka) so parallel ctest runs don't trip over each other's nodes, tables and topics. The
#     fault-injection suite (label "faults") kills and restarts the servers it is given;
#     scripts/test gives it a set of its own and runs it beside the rest.
#
#   stelvar_test_code(<target>)
#     Marks a target as code that only tests run (test programs, the <module>_testing libraries,
#     the fixtures): it gets STELVAR_TEST_CXXFLAGS after the build type's flags. stelvar_test and
#     stelvar_library (for <module>_testing) call it themselves.

function(stelvar_test_code target)
  if(STELVAR_TEST_CXXFLAGS)
    target_compile_options(${target} PRIVATE ${STELVAR_TEST_CXXFLAGS})
  endif()
endfunction()

function(stelvar_library target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${A_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${A_DEPS})
  if(target MATCHES "_testing$")
    stelvar_test_code(${target})
  endif()
endfunction()

function(stelvar_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;LOCKS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  stelvar_test_code(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT})
  if(A_LOCKS)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${A_LOCKS}")
  endif()
endfunction()
