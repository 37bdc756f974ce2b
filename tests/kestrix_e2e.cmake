# End-to-end runs of kestrix against a fake Dypnsapi that checks signatures.
mode_test(kestrix_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kestrix_e2e_test.cc
  DEPS test_fake_openapi test_support)
if(TARGET kestrix_e2e_test)
  add_dependencies(kestrix_e2e_test kestrix)
endif()
