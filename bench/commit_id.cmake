# Run at build time (cmake -DSOURCE=DIR -DOUT=FILE -P commit_id.cmake):
# writes FILE defining TICK_COMMIT, the commit SOURCE is checked out at
# ("unknown" outside a git checkout), and touches it only when that changed,
# so a rebuild at another commit says so and an unchanged one rebuilds
# nothing.
execute_process(COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${SOURCE}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR commit STREQUAL "")
  set(commit "unknown")
endif()
set(text "// Made by commit_id.cmake at build time.\n#define TICK_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
