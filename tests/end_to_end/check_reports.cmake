# Runs PROGRAM (through EMULATOR when set) with arguments it must ignore and
# checks what a user would see: exactly five "# ticks = N" lines ending in
# LINE_END (lf or crlf), values that rise by about 1000 a second (unless
# CHECK_RATE is OFF, for runs under valgrind), nothing else, exit status 0.
# Line endings are checked on the bytes, in hex: CMake's text handling
# drops carriage returns.
if(LINE_END STREQUAL "crlf")
  set(eol_hex "0d0a")
else()
  set(eol_hex "0a")
endif()

# Through a file: execute_process would fold CR LF into LF in a variable.
get_filename_component(name "${PROGRAM}" NAME_WE)
set(out_file "${CMAKE_CURRENT_BINARY_DIR}/${name}.end_to_end.out")
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} ignored --arguments
  OUTPUT_FILE "${out_file}"
  RESULT_VARIABLE status
  TIMEOUT 40)
file(READ "${out_file}" out)
file(READ "${out_file}" out_hex HEX)

if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}, output:\n${out}")
endif()

# "# ticks = ", digits, the line end.
set(line "23207469636b73203d20(3[0-9])+${eol_hex}")
if(NOT out_hex MATCHES "^${line}${line}${line}${line}${line}$")
  message(FATAL_ERROR "not five report lines ending in ${LINE_END}:\n${out}\n(bytes: ${out_hex})")
endif()
string(REGEX MATCHALL "[0-9]+" values "${out}")

set(previous 0)
foreach(value IN LISTS values)
  math(EXPR rise "${value} - ${previous}")
  if(rise LESS 0)
    message(FATAL_ERROR "a report fell by ${rise}:\n${out}")
  endif()
  # Loose bounds on a shared machine: at least a fifth of the expected
  # ticks, and never more than a second's worth plus the report's own lag.
  if(NOT (DEFINED CHECK_RATE AND NOT CHECK_RATE) AND (rise LESS 200 OR rise GREATER 1200))
    message(FATAL_ERROR "a report rose by ${rise}:\n${out}")
  endif()
  set(previous ${value})
endforeach()
message(STATUS "reports: ${out}")
