# End-to-end runs of an HTTPS program and an SMTP-over-TLS program on each
# distribution's trust-store layout, in the isolated network.
mode_test(trust_store_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/trust_store_e2e_test.cc
  DEPS test_support shared_json shared_util)
if(TARGET trust_store_e2e_test)
  add_dependencies(trust_store_e2e_test quorra bodrin)
endif()
