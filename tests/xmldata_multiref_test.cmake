set(CWMP_TARGET ${TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/examples/cwmp/cwmp_tables.cmake)
