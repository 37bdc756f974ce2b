# End-to-end runs of the e-mail plug-ins against a fake SMTP server and
# Debian's aiosmtpd, in the isolated network.
mode_test(email_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/email_e2e_test.cc
  DEPS test_support shared_email shared_json shared_util)
if(TARGET email_e2e_test)
  add_dependencies(email_e2e_test bodrin gimbrel)
endif()
