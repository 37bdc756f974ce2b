# End-to-end runs of lintor against fake GitHub hosts at their real names.
mode_test(lintor_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lintor_e2e_test.cc DEPS test_support)
if(TARGET lintor_e2e_test)
  add_dependencies(lintor_e2e_test lintor)
endif()
