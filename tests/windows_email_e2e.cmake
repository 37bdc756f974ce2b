# The Windows e-mail programs under wine; scripts/test-windows.sh runs it.
mode_test(windows_email_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_email_e2e_test.cc
  DEPS test_support shared_json shared_util)
if(TARGET windows_email_e2e_test)
  add_dependencies(windows_email_e2e_test bodrin gimbrel)
endif()
