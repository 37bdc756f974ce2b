# End-to-end runs of tavisk against a fake LeafSM service.
mode_test(tavisk_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tavisk_e2e_test.cc
  DEPS test_support shared_json shared_util)
if(TARGET tavisk_e2e_test)
  add_dependencies(tavisk_e2e_test tavisk)
endif()
