# Helpers shared by the test, fuzz, bench and tool folders.

# tolvnet_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s])
# One GoogleTest executable registered with CTest as a single test.  Test
# executables link the static build of the library so that they can reach its
# internal functions as well as the exported interface.
function(tolvnet_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tolvnet_static tolvnet_testsupport GTest::gtest GTest::gtest_main ${T_LIBS})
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

# tolvnet_use_memory_csock(<target>)
# The target's socket calls from the library reach tests/support/memory_csock
# (MemoryConnection) for its memory sockets and the platform for all others:
# the linker diverts each csock_* call the library makes to __wrap_csock_*.
function(tolvnet_use_memory_csock target)
  set(calls connect connection setibuf setinputtimeout set_tcclass set_netmark get_reason getdata
      getline input_bytes_left vprintf bwrite flush output_bytes_left setoutputresume close fastclose)
  foreach(call IN LISTS calls)
    target_link_options(${target} PRIVATE "LINKER:--wrap=csock_${call}")
  endforeach()
  target_link_libraries(${target} PRIVATE tolvnet_testsupport)
endfunction()
