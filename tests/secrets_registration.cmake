# Each program's secret settings registered for the frame's masking.
mode_test(secrets_registration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_registration_test.cc
  DEPS shared_secrets shared_epay shared_faceid shared_email shared_auth marlune_lib tavisk_lib kestrix_lib yarvik_lib)
