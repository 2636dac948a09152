# gSOAP (Debian package gsoap: soapcpp2 and libgsoap++) as the binding's
# peer: the service and client of tests/peers/data/gsoap_cwmp.h are
# generated here.  Without the package the test is built to skip.
set(CWMP_TARGET ${TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/examples/cwmp/cwmp_tables.cmake)
find_program(SOAPCPP2 soapcpp2)
pkg_check_modules(GSOAPXX IMPORTED_TARGET gsoap++)
if(SOAPCPP2 AND GSOAPXX_FOUND)
  set(GSOAP_OUT ${CMAKE_CURRENT_BINARY_DIR}/gsoap_cwmp)
  set(GSOAP_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/peers/data/gsoap_cwmp.h)
  add_custom_command(
    OUTPUT ${GSOAP_OUT}/soapC.cpp ${GSOAP_OUT}/soapServer.cpp ${GSOAP_OUT}/soapClient.cpp ${GSOAP_OUT}/soapH.h
           ${GSOAP_OUT}/cwmp.nsmap
    COMMAND ${CMAKE_COMMAND} -E make_directory ${GSOAP_OUT}
    COMMAND ${SOAPCPP2} -x -L -d ${GSOAP_OUT} ${GSOAP_HEADER}
    DEPENDS ${GSOAP_HEADER}
    COMMENT "soapcpp2 gsoap_cwmp.h")
  add_library(gsoap_cwmp_peer STATIC ${GSOAP_OUT}/soapC.cpp ${GSOAP_OUT}/soapServer.cpp ${GSOAP_OUT}/soapClient.cpp)
  target_include_directories(gsoap_cwmp_peer PUBLIC ${GSOAP_OUT})
  target_compile_options(gsoap_cwmp_peer PRIVATE -w)
  target_link_libraries(gsoap_cwmp_peer PUBLIC PkgConfig::GSOAPXX)
  target_link_libraries(${TEST_TARGET} PRIVATE gsoap_cwmp_peer)
  target_compile_definitions(${TEST_TARGET} PRIVATE TOLVNET_HAVE_GSOAP=1)
endif()
