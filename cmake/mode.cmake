# Helpers that give every library, program and test the same shape.

# Targets the platform being built for cannot have (the global property
# MODE_UNAVAILABLE, seeded by the top-level CMakeLists.txt). A library,
# program or test that depends on one is left out and joins the list, so
# that a platform without a backend builds everything else; the programs
# left out are listed in MODE_UNAVAILABLE_PROGRAMS.
function(mode_available name deps out)
  get_property(unavailable GLOBAL PROPERTY MODE_UNAVAILABLE)
  set(ok TRUE)
  if(name IN_LIST unavailable)
    set(ok FALSE)
  endif()
  foreach(dep ${deps})
    if(dep IN_LIST unavailable)
      set(ok FALSE)
    endif()
  endforeach()
  if(NOT ok)
    set_property(GLOBAL APPEND PROPERTY MODE_UNAVAILABLE ${name})
  endif()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# A Windows thread's stack cannot grow past the reserve in the program's
# header. The programs take the 1 MiB that Windows' own tools give, so the
# tests show the deepest input accepted (10,000 levels) fits in it.
set(MODE_WINDOWS_STACK -Wl,--stack,1048576)

# mode_library(<name> SOURCES <files...> [DEPS <targets...>])
function(mode_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  mode_available(${name} "${ARG_DEPS}" available)
  if(NOT available)
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# mode_program(<name> SOURCES <files...> [DEPS <targets...>] [STATIC])
# A plug-in program at bin/<name>, one fully static executable: the loader
# maps and relocates nothing at start-up and no shared library is loaded at
# any point (libcurl, OpenSSL, nghttp2 and zlib are static archives too).
# STATIC is still accepted and changes nothing. Sanitizer and fuzz builds
# link dynamically, as their runtimes need.
function(mode_program name)
  cmake_parse_arguments(ARG "STATIC" "" "SOURCES;DEPS" ${ARGN})
  mode_available(${name} "${ARG_DEPS}" available)
  if(NOT available)
    set_property(GLOBAL APPEND PROPERTY MODE_UNAVAILABLE_PROGRAMS ${name})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MODE_BIN_DIR} MODE_STATIC_CRYPTO ON)
  mode_static_link(${name})
  set_property(GLOBAL APPEND PROPERTY MODE_PROGRAMS ${name})
endfunction()

# mode_static_link(<target>): the link options of a shipped program.
function(mode_static_link name)
  target_link_options(${name} PRIVATE -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed)
  if(WIN32)
    # Only the DLLs every Windows has: the C++ runtime, libgcc and
    # winpthread are linked in.
    target_link_options(${name} PRIVATE -static ${MODE_WINDOWS_STACK})
  elseif(NOT MODE_SANITIZE AND NOT MODE_FUZZ)
    target_link_options(${name} PRIVATE -static)
    # Drops glibc's notes on static name lookups (see the script).
    set_property(TARGET ${name} PROPERTY RULE_LAUNCH_LINK ${PROJECT_SOURCE_DIR}/cmake/static-link.sh)
  endif()
endfunction()

# mode_test(<name> SOURCES <files...> [DEPS <targets...>])
# A GoogleTest binary at tests/<name>, registered with CTest.
function(mode_test name)
  if(NOT MODE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  mode_available(${name} "${ARG_DEPS}" available)
  if(NOT available)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  if(WIN32)
    # Run under wine with no mingw runtime DLLs on its path.
    target_link_options(${name} PRIVATE -static ${MODE_WINDOWS_STACK})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${MODE_TEST_DIR})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "MODE_BIN_DIR=${MODE_BIN_DIR};MODE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
