# The peer: libcurl's easy interface (Debian package libcurl4-openssl-dev);
# the stripped size of the shared library is measured too, so it is built
# first.
find_package(CURL REQUIRED)
target_link_libraries(${BENCH_TARGET} PRIVATE CURL::libcurl ${CMAKE_DL_LIBS})
add_dependencies(${BENCH_TARGET} tolvnet)
target_compile_definitions(${BENCH_TARGET} PRIVATE TOLVNET_SHARED_LIBRARY="$<TARGET_FILE:tolvnet>")
# The system-call counter takes over the C library's I/O functions: the
# program's symbols are exported so that the shared libraries call them too.
set_target_properties(${BENCH_TARGET} PROPERTIES ENABLE_EXPORTS ON)
