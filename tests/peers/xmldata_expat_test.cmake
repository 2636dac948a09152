# The tokenizer is compared with expat; the test support folder has the
# token helpers.  A cross build without the target's expat leaves it out.
if(CMAKE_CROSSCOMPILING)
  find_package(EXPAT)
else()
  find_package(EXPAT REQUIRED)
endif()
if(TARGET EXPAT::EXPAT)
  target_link_libraries(${TEST_TARGET} PRIVATE EXPAT::EXPAT)
else()
  tolvnet_skip_test(${TEST_TARGET} "no expat for the target (libexpat1-dev)")
endif()
