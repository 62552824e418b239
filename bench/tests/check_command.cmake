# Runs COMMAND (a ;-list, through EMULATOR when set) and checks its exit
# status against STATUS and its standard output and error against the
# regular expressions STDOUT and STDERR, where given; and the file it wrote,
# WRITTEN, against WRITTEN_MATCHES.
execute_process(COMMAND ${EMULATOR} ${COMMAND}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, not ${STATUS}\nstdout:\n${out}\nstderr:\n${err}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  message(FATAL_ERROR "stdout does not match ${STDOUT}:\n${out}")
endif()
if(DEFINED STDERR AND NOT err MATCHES "${STDERR}")
  message(FATAL_ERROR "stderr does not match ${STDERR}:\n${err}")
endif()
if(DEFINED WRITTEN)
  file(READ "${WRITTEN}" written)
  if(NOT written MATCHES "${WRITTEN_MATCHES}")
    message(FATAL_ERROR "${WRITTEN} does not match ${WRITTEN_MATCHES}:\n${written}")
  endif()
endif()
