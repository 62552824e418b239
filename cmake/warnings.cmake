# Warnings for the project's own targets: link project_warnings. The presets
# make them errors through CMAKE_COMPILE_WARNING_AS_ERROR. Each compiler is
# given its own flags: MSVC's /W4, GCC's and Clang's set otherwise.
add_library(project_warnings INTERFACE)
if(MSVC)
  target_compile_options(project_warnings INTERFACE /W4 /permissive-)
else()
  target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
  # Clang checks the layer's locks: each guarded field touched only with its
  # lock held, each _locked helper called only by a holder.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(project_warnings INTERFACE -Wthread-safety)
  endif()
endif()
