# The test runs the tolvnet tool beside curl, so the tool is built first.
add_dependencies(${TEST_TARGET} tolvnet_tool)
target_compile_definitions(${TEST_TARGET} PRIVATE TOLVNET_TOOL_PATH="$<TARGET_FILE:tolvnet_tool>")
