# End-to-end runs of the FaceID plug-ins against a fake FaceID service over
# HTTPS, at its real host name inside the isolated network.
mode_test(faceid_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/faceid_e2e_test.cc
  DEPS test_support shared_json shared_util)
if(TARGET faceid_e2e_test)
  add_dependencies(faceid_e2e_test sorvane teskel)
endif()
