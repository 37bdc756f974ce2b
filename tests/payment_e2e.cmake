# End-to-end runs of the payment plug-ins against a fake Epay gateway.
mode_test(payment_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/payment_e2e_test.cc
  DEPS test_support shared_json shared_util shared_sign)
if(TARGET payment_e2e_test)
  add_dependencies(payment_e2e_test quorra gessup doweli)
endif()
