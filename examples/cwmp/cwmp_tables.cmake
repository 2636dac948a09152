# Links the CWMP tables and the sample messages into the target named in
# CWMP_TARGET, a program that links the static library.
target_link_libraries(${CWMP_TARGET} PRIVATE cwmp_samples tolvnet_cwmp_static)
