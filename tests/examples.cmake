# The example requests against the built programs and their dispatches.
mode_test(examples_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/examples_test.cc DEPS test_support shared_util)
if(TARGET examples_test)
  get_property(mode_programs GLOBAL PROPERTY MODE_PROGRAMS)
  add_dependencies(examples_test ${mode_programs})
  list(JOIN mode_programs "," mode_programs_text)
  target_compile_definitions(examples_test PRIVATE MODE_PROGRAMS="${mode_programs_text}")
endif()
