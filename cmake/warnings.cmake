# Warnings for the project's own targets: link project_warnings. The presets
# make them errors through CMAKE_COMPILE_WARNING_AS_ERROR.
add_library(project_warnings INTERFACE)
target_compile_options(project_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Woverloaded-virtual)
