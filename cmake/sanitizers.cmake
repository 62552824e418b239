# TICK_SANITIZE=thread | address: builds everything, GoogleTest included,
# with ThreadSanitizer, or with AddressSanitizer and UndefinedBehaviorSanitizer.
# Findings are fatal: the test presets make every report fail its test.
set(TICK_SANITIZE "" CACHE STRING "thread, address, or empty for none")
if(TICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(TICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT TICK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TICK_SANITIZE must be thread, address or empty")
endif()
