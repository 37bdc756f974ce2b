# End-to-end runs of yarvik against a fake aip.baidubce.com.
mode_test(yarvik_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/yarvik_e2e_test.cc DEPS test_support)
if(TARGET yarvik_e2e_test)
  add_dependencies(yarvik_e2e_test yarvik)
endif()
