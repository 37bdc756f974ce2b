mode_test(splaven_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/splaven_e2e_test.cc DEPS test_support shared_util shared_io)
if(TARGET splaven_e2e_test)
  add_dependencies(splaven_e2e_test splaven)
endif()
