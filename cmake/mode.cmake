# Helpers that give every library, program and test the same shape.

# mode_library(<name> SOURCES <files...> [DEPS <targets...>])
function(mode_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# mode_program(<name> SOURCES <files...> [DEPS <targets...>] [STATIC])
# A plug-in program at bin/<name>. STATIC links it fully statically (programs
# that never load a shared library); the others link the C and C++ runtimes
# statically but keep the system's libc, so the HTTP backend can be loaded
# on demand.
function(mode_program name)
  cmake_parse_arguments(ARG "STATIC" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MODE_BIN_DIR} MODE_STATIC_CRYPTO ON)
  # Start-up cost grows with what the loader maps and relocates.
  target_link_options(${name} PRIVATE -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
  if(NOT MODE_SANITIZE AND NOT MODE_FUZZ)
    if(ARG_STATIC)
      target_link_options(${name} PRIVATE -static)
    else()
      target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
  endif()
endfunction()

# mode_test(<name> SOURCES <files...> [DEPS <targets...>])
# A GoogleTest binary at tests/<name>, registered with CTest.
function(mode_test name)
  if(NOT MODE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MODE_TEST_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "MODE_BIN_DIR=${MODE_BIN_DIR};MODE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
