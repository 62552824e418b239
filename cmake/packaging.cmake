# Install rules and packages. The two programs (component "programs") with
# a readme for their users that needs nothing beside it (the project's
# README.md points into a source tree the packages do not hold) and the
# licence; the benchmark in a component of its own ("bench"), in every
# package beside the programs.
#   Windows: a ZIP, tick-counters-<version>-win32.zip or -win64.zip, that
#            unpacks into one folder of that name: the three .exe files in
#            bin/, README.txt for Windows users, the licence.
#   Linux:   a .deb, programs in /usr/bin, man pages, a README, a changelog
#            and a machine-readable copyright file, dependencies computed by
#            dpkg-shlibdeps; lintian-clean.
include(GNUInstallDirs)

set(TICK_PACKAGE_MAINTAINER
    "Tick counters developers <tick-counters@example.org>"
    CACHE STRING "The packages' maintainer, as Name <address>")

set(tick_bin_dir ${CMAKE_INSTALL_BINDIR})
if(WIN32)
  set(tick_doc_dir .)
else()
  set(tick_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tick-counters)
endif()

install(TARGETS callback_tick_counter event_tick_counter
        RUNTIME DESTINATION ${tick_bin_dir} COMPONENT programs)
if(WIN32)
  # On Linux the licence is in copyright. The ZIPs' readme is made in
  # packaging_windows.cmake.
  install(FILES LICENSE DESTINATION ${tick_doc_dir} COMPONENT programs)
  install(TARGETS tick_bench RUNTIME DESTINATION ${tick_bin_dir}
          COMPONENT bench)
else()
  install(FILES packaging/debian/README DESTINATION ${tick_doc_dir}
          COMPONENT programs)
  install(TARGETS tick_bench RUNTIME DESTINATION ${tick_bin_dir}
          COMPONENT bench)
  # What draws tick_bench's histograms, results and --explain's split with
  # gnuplot (and jq), which the .deb suggests.
  install(PROGRAMS bench/plot_histogram.sh bench/plot_percentiles.sh
                   bench/plot_explain.sh
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tick-counters COMPONENT bench)
  # The options the three share, which each sources from beside itself.
  install(FILES bench/plot_options.sh
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tick-counters COMPONENT bench)
endif()

set(CPACK_PACKAGE_NAME tick-counters)
set(CPACK_PACKAGE_VENDOR "The tick counters developers")
set(CPACK_PACKAGE_CONTACT ${TICK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_debian.cmake)
endif()
include(CPack)
