# End-to-end runs of marlune against a fake MNBT panel.
mode_test(marlune_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/marlune_e2e_test.cc
  DEPS test_support shared_json shared_util shared_io)
if(TARGET marlune_e2e_test)
  add_dependencies(marlune_e2e_test marlune)
endif()
