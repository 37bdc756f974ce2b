mode_test(deep_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/deep_e2e_test.cc DEPS test_support shared_util)
if(TARGET deep_e2e_test)
  add_dependencies(deep_e2e_test splaven quorra)
endif()
