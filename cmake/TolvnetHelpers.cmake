# Helpers shared by the test, fuzz, bench and tool folders.

# tolvnet_add_gtest(<name> [SOURCES ...] [LIBS ...] [LABELS ...] [TIMEOUT s]
#                   [NEEDS_TOOL] [PROGRAMS <MACRO>=<target> ...] [DEFINES ...]
#                   [MEMORY_CSOCK])
# One GoogleTest executable registered with CTest as a single test.  Test
# executables link the static build of the library so that they can reach its
# internal functions as well as the exported interface.
#   SOURCES     the test's sources; <name>.cpp of the calling folder when omitted
#   LIBS        further libraries (a peer, zlib, OpenSSL, the CWMP tables)
#   LABELS      CTest labels ("peer" for tests against real servers and tools)
#   TIMEOUT     seconds (300 when omitted)
#   NEEDS_TOOL  the test runs the tolvnet tool: it is built first, and the
#               macro TOLVNET_TOOL_PATH holds its path
#   PROGRAMS    MACRO=target: a program the test runs, built first, its path
#               in the macro MACRO
#   DEFINES     further compile definitions (MACRO="value")
#   MEMORY_CSOCK  the library's socket calls may reach memory sockets
#               (tolvnet_use_memory_csock below)
# The sources of every test are recorded in the global property
# TOLVNET_GTEST_SOURCES, so that a folder can check that each of its test
# files has its call.
function(tolvnet_add_gtest name)
  cmake_parse_arguments(T "NEEDS_TOOL;MEMORY_CSOCK" "TIMEOUT" "SOURCES;LIBS;LABELS;PROGRAMS;DEFINES" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tolvnet_add_gtest(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_SOURCES)
    set(T_SOURCES ${name}.cpp)
  endif()
  list(TRANSFORM T_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ REGEX "^[^/]")
  set_property(GLOBAL APPEND PROPERTY TOLVNET_GTEST_SOURCES ${T_SOURCES})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tolvnet_static tolvnet_testsupport GTest::gtest GTest::gtest_main ${T_LIBS})
  if(T_NEEDS_TOOL)
    list(APPEND T_PROGRAMS TOLVNET_TOOL_PATH=tolvnet_tool)
  endif()
  foreach(program IN LISTS T_PROGRAMS)
    if(NOT program MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "tolvnet_add_gtest(${name}): PROGRAMS takes MACRO=target, not ${program}")
    endif()
    add_dependencies(${name} ${CMAKE_MATCH_2})
    target_compile_definitions(${name} PRIVATE ${CMAKE_MATCH_1}="$<TARGET_FILE:${CMAKE_MATCH_2}>")
  endforeach()
  if(T_DEFINES)
    target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  endif()
  if(T_MEMORY_CSOCK)
    tolvnet_use_memory_csock(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TOLVNET_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOLVNET_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# tolvnet_skip_test(<name> <reason>)
# A test that cannot be built here (a cross build whose target lacks a peer
# library): the program is left out of the build, and CTest lists the test
# as not run (Disabled); the reason is printed when configuring.
function(tolvnet_skip_test name reason)
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  set_tests_properties(${name} PROPERTIES DISABLED TRUE)
  message(STATUS "${name} is not built: ${reason}")
endfunction()

# tolvnet_use_memory_csock(<target>)
# The target's socket calls from the library reach tests/support/memory_csock
# (MemoryConnection) for its memory sockets and the platform for all others:
# the linker diverts each csock_* call the library makes to __wrap_csock_*.
function(tolvnet_use_memory_csock target)
  set(calls connect connection setibuf setinputtimeout set_tcclass set_netmark get_reason getdata
      peekdata consume getline input_bytes_left vprintf bwrite flush output_bytes_left setoutputresume close fastclose)
  foreach(call IN LISTS calls)
    target_link_options(${target} PRIVATE "LINKER:--wrap=csock_${call}")
  endforeach()
  target_link_libraries(${target} PRIVATE tolvnet_testsupport)
endfunction()

# tolvnet_check_listed(<what> <property> <glob> ...)
# Fails the configuration when a file matching one of the globs has no entry
# in the global property (the sources registered by the folder's calls), so
# that a new test, fuzz target or benchmark is not silently left unbuilt.
function(tolvnet_check_listed what property)
  get_property(listed GLOBAL PROPERTY ${property})
  file(GLOB found CONFIGURE_DEPENDS ${ARGN})
  foreach(f IN LISTS found)
    if(NOT f IN_LIST listed)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
      message(FATAL_ERROR "${rel} has no ${what} call in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()

# tolvnet_check_no_sidecars(<glob> ...)
# Fails the configuration when one of the retired sidecar .cmake files is
# found: what it did belongs in the target's call.
function(tolvnet_check_no_sidecars)
  file(GLOB found CONFIGURE_DEPENDS ${ARGN})
  foreach(f IN LISTS found)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
    message(FATAL_ERROR "${rel}: sidecar .cmake files are no longer read; "
                        "give its libraries and settings to the target's call in ${CMAKE_CURRENT_LIST_FILE}")
  endforeach()
endfunction()
