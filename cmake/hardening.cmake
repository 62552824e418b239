# Release builds for Linux carry the hardening Debian's own packages have:
# fortified libc calls, a position-independent executable, and relocations
# read-only after start (relro, bind now).
if(NOT WIN32 AND CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_definitions(_FORTIFY_SOURCE=2)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_link_options(-Wl,-z,relro,-z,now)
endif()
