# End-to-end runs of ferudo against a fake Alibaba Cloud Market ID-card API.
mode_test(ferudo_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ferudo_e2e_test.cc DEPS test_support)
if(TARGET ferudo_e2e_test)
  add_dependencies(ferudo_e2e_test ferudo)
endif()
