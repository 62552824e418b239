# Runs PROGRAM (through EMULATOR when set) with arguments it must ignore and
# checks what a user would see: exactly five "# ticks = N" lines ending in
# LINE_END (lf or crlf), values that never fall and rise by about 1000 a
# second, nothing else, exit status 0.
if(LINE_END STREQUAL "crlf")
  set(eol "\r\n")
else()
  set(eol "\n")
endif()

execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} ignored --arguments
  OUTPUT_VARIABLE out
  RESULT_VARIABLE status
  TIMEOUT 40)

if(NOT status STREQUAL "0")
  message(FATAL_ERROR "exit status ${status}, output:\n${out}")
endif()

set(line "# ticks = (-?[0-9]+)${eol}")
if(NOT out MATCHES "^${line}${line}${line}${line}${line}$")
  string(REPLACE "\r" "<CR>" shown "${out}")
  message(FATAL_ERROR "not five report lines:\n${shown}")
endif()

set(previous 0)
foreach(i RANGE 1 5)
  set(value ${CMAKE_MATCH_${i}})
  math(EXPR rise "${value} - ${previous}")
  # Loose bounds on a shared machine: at least a fifth of the expected
  # ticks, and never more than a second's worth plus the report's own lag.
  if(rise LESS 200 OR rise GREATER 1200)
    message(FATAL_ERROR "report ${i} rose by ${rise}:\n${out}")
  endif()
  set(previous ${value})
endforeach()
message(STATUS "reports: ${out}")
