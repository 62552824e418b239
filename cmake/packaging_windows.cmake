# The Windows ZIP: one folder, the programs and tick_bench in bin/, a readme
# for Windows users with Windows line ends.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TICK_WINDOWS_TARGET win32)
else()
  set(TICK_WINDOWS_TARGET win64)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in
               ${CMAKE_BINARY_DIR}/README.unix.txt @ONLY)
file(READ ${CMAKE_BINARY_DIR}/README.unix.txt tick_readme)
string(REPLACE "\n" "\r\n" tick_readme "${tick_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/README.txt "${tick_readme}")
install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION . COMPONENT programs)

set(CPACK_COMPONENTS_ALL programs bench)
set(CPACK_GENERATOR ZIP)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_FILE_NAME
    ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${TICK_WINDOWS_TARGET})
