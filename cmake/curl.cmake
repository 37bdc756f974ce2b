# The static libcurl that scripts/build-curl.sh builds from Debian's curl
# source (HTTP and HTTPS only), and what it needs: nghttp2, zlib and OpenSSL.
# Programs (MODE_STATIC_CRYPTO set by mode_program) take every one of them as
# a static archive, with the same libcrypto the kit's digests use; tests take
# the system's shared OpenSSL and zlib, which their TLS fakes load as well,
# so that no process holds two copies.
if(TARGET mode_curl)
  return()
endif()

# Where scripts/build-curl.sh puts it: $MODE_CACHE_DIR, else
# /var/cache/mode-build, else the user's own cache folder.
if(DEFINED ENV{MODE_CACHE_DIR} AND NOT "$ENV{MODE_CACHE_DIR}" STREQUAL "")
  set(mode_curl_candidates "$ENV{MODE_CACHE_DIR}/curl")
else()
  set(mode_curl_candidates /var/cache/mode-build/curl)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    list(APPEND mode_curl_candidates "$ENV{XDG_CACHE_HOME}/mode-build/curl")
  endif()
  list(APPEND mode_curl_candidates "$ENV{HOME}/.cache/mode-build/curl")
endif()
if(NOT MODE_CURL_ROOT)
  foreach(dir ${mode_curl_candidates})
    if(EXISTS ${dir}/lib/libcurl.a)
      set(MODE_CURL_ROOT ${dir})
      break()
    endif()
  endforeach()
endif()
set(MODE_CURL_ROOT "${MODE_CURL_ROOT}" CACHE PATH
  "Prefix of the static libcurl that scripts/build-curl.sh builds")

find_path(MODE_CURL_INCLUDE_DIR curl/curl.h PATHS ${MODE_CURL_ROOT}/include NO_DEFAULT_PATH)
find_library(MODE_LIBCURL_STATIC NAMES libcurl.a PATHS ${MODE_CURL_ROOT}/lib NO_DEFAULT_PATH)
if(NOT MODE_CURL_INCLUDE_DIR OR NOT MODE_LIBCURL_STATIC)
  message(FATAL_ERROR "No static libcurl in ${mode_curl_candidates}: run scripts/setup.sh, "
    "which builds it with scripts/build-curl.sh (or set MODE_CURL_ROOT)")
endif()

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_library(MODE_LIBNGHTTP2_STATIC NAMES libnghttp2.a REQUIRED)
find_library(MODE_LIBSSL_STATIC NAMES libssl.a REQUIRED)
find_library(MODE_LIBCRYPTO_STATIC NAMES libcrypto.a REQUIRED)
find_library(MODE_LIBZ_STATIC NAMES libz.a REQUIRED)

add_library(mode_curl INTERFACE)
target_include_directories(mode_curl SYSTEM BEFORE INTERFACE ${MODE_CURL_INCLUDE_DIR})
target_compile_definitions(mode_curl INTERFACE CURL_STATICLIB)
set(mode_static $<BOOL:$<TARGET_PROPERTY:MODE_STATIC_CRYPTO>>)
target_link_libraries(mode_curl INTERFACE
  ${MODE_LIBCURL_STATIC} ${MODE_LIBNGHTTP2_STATIC}
  $<IF:${mode_static},${MODE_LIBSSL_STATIC},OpenSSL::SSL>
  $<IF:${mode_static},${MODE_LIBCRYPTO_STATIC},OpenSSL::Crypto>
  $<IF:${mode_static},${MODE_LIBZ_STATIC},ZLIB::ZLIB>
  ${CMAKE_DL_LIBS} Threads::Threads)
