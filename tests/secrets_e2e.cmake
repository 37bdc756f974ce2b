# End-to-end runs of the programs against peers that echo the call's secrets.
mode_test(secrets_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_e2e_test.cc
  DEPS test_support shared_rpc shared_secrets shared_util shared_json ferudo_lib)
if(TARGET secrets_e2e_test)
  add_dependencies(secrets_e2e_test ferudo yarvik lintor bodrin gimbrel quorra marlune)
endif()
