# The .deb: what Debian's policy and lintian ask of a package. Man pages
# and the changelog are compressed with gzip -9n (no name, no time stamp),
# so two builds of one commit give the same bytes.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(tick_gz_dir ${CMAKE_BINARY_DIR}/packaging)
set(tick_gz_files)
foreach(page callback_tick_counter event_tick_counter tick_bench)
  list(APPEND tick_gz_sources ${PROJECT_SOURCE_DIR}/man/${page}.1)
  list(APPEND tick_gz_files ${tick_gz_dir}/${page}.1.gz)
endforeach()
list(APPEND tick_gz_sources ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
list(APPEND tick_gz_files ${tick_gz_dir}/changelog.gz)
foreach(source output IN ZIP_LISTS tick_gz_sources tick_gz_files)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tick_gz_dir}
    COMMAND ${GZIP_EXECUTABLE} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(package_documents ALL DEPENDS ${tick_gz_files})

set(tick_man_dir ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${tick_gz_dir}/callback_tick_counter.1.gz
              ${tick_gz_dir}/event_tick_counter.1.gz
        DESTINATION ${tick_man_dir} COMPONENT programs)
install(FILES ${tick_gz_dir}/tick_bench.1.gz
        DESTINATION ${tick_man_dir} COMPONENT bench)
install(FILES ${tick_gz_dir}/changelog.gz
              ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${tick_doc_dir} COMPONENT programs)

# The compiler's note and comment sections are of no use in a package.
find_program(OBJCOPY_EXECUTABLE NAMES ${CMAKE_OBJCOPY} objcopy)
foreach(component_program programs:callback_tick_counter
                          programs:event_tick_counter bench:tick_bench)
  string(REPLACE ":" ";" parts ${component_program})
  list(GET parts 0 component)
  list(GET parts 1 program)
  install(CODE "execute_process(COMMAND \"${OBJCOPY_EXECUTABLE}\"
      --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${tick_bin_dir}/${program}\"
      COMMAND_ERROR_IS_FATAL ANY)"
    COMPONENT ${component})
endforeach()

set(CPACK_COMPONENTS_ALL programs bench)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "stress-ng, rt-tests, gnuplot-nox, jq")
# CPack puts the summary first and indents each line of this.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "callback_tick_counter and event_tick_counter tell how many ticks of a
periodic 1 ms timer really reach an application: through a callback
that the timer service calls at each expiry, and through an auto-reset
event that wakes a counting thread of above-normal priority. Each prints
the cumulative count once a second, five times.
.
On Linux they link the package's own implementation of the Windows
multimedia timer and kernel operations they use. tick_bench measures
both routes against the machine's own timer floor under load.")
