target_link_libraries(${EXAMPLE_TARGET} PRIVATE cwmp_samples tolvnet_cwmp)
