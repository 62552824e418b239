# add_tick_counter(NAME SOURCE PLATFORM): one of the programs, built from
# SOURCE over the measurement and linked with the platform library PLATFORM
# (the real one for the product, a scripted fake in tests).
function(add_tick_counter name source platform)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE measurement ${platform} project_warnings)
endfunction()
