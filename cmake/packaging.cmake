# Install rules and packages. The two programs (component "programs") with
# the README and the licence; the benchmark in a component of its own
# ("bench"), installed on request but left out of the packages.
#   Windows: a ZIP, tick-counters-<version>-win32.zip or -win64.zip, the
#            .exe files in bin/, the documents at its top.
#   Linux:   a .deb, programs in /usr/bin, dependencies computed by
#            dpkg-shlibdeps.
include(GNUInstallDirs)

set(tick_bin_dir ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  set(tick_doc_dir .)
else()
  set(tick_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tick-counters)
endif()

install(TARGETS callback_tick_counter event_tick_counter
        RUNTIME DESTINATION ${tick_bin_dir} COMPONENT programs)
install(FILES README.md LICENSE DESTINATION ${tick_doc_dir} COMPONENT programs)
install(TARGETS tick_bench RUNTIME DESTINATION ${tick_bin_dir} COMPONENT bench
        EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME tick-counters)
set(CPACK_PACKAGE_VENDOR "The tick counters developers")
set(CPACK_PACKAGE_CONTACT "The tick counters developers <tick-counters@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_COMPONENTS_ALL programs)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(tick_windows_target win32)
  else()
    set(tick_windows_target win64)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME
      ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${tick_windows_target})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
