# Every shipped program is one fully static executable with one OpenSSL.
mode_test(static_programs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/static_programs_test.cc DEPS test_support)
if(TARGET static_programs_test)
  get_property(mode_programs GLOBAL PROPERTY MODE_PROGRAMS)
  add_dependencies(static_programs_test ${mode_programs})
  list(JOIN mode_programs "," mode_programs_text)
  target_compile_definitions(static_programs_test PRIVATE
    MODE_PROGRAMS="${mode_programs_text}"
    MODE_PROGRAMS_STATIC=$<IF:$<OR:$<BOOL:${MODE_SANITIZE}>,$<BOOL:${MODE_FUZZ}>>,0,1>)
endif()
