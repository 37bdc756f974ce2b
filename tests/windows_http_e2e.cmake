# The WinHTTP backend under wine; scripts/test-windows.sh runs it.
mode_test(windows_http_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_http_e2e_test.cc DEPS test_support)
