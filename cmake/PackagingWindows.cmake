# The Windows packages: one folder with quillon.exe, the simulated
# StreamReader.dll beside it (a maker's DLL of that name replaces it), the
# tools, start-quillon.cmd and the docs as text; as a zip and as a setup
# program (NSIS, packaging/windows/NSIS.template.in) that installs it to
# Program Files with a Start-menu entry and an uninstaller.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(QUILLON_WINDOWS_ARCH win64)
  set(QUILLON_WINDOWS_BITS 64)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
else()
  set(QUILLON_WINDOWS_ARCH win32)
  set(QUILLON_WINDOWS_BITS 32)
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
endif()

install(TARGETS ${QUILLON_PROGRAMS} ${SIMULATED_TUNER} RUNTIME DESTINATION .)

file(WRITE ${CMAKE_BINARY_DIR}/windows-package/VERSION.txt
  "Quillon ${PROJECT_VERSION} for ${QUILLON_WINDOWS_BITS}-bit Windows, built from commit ${QUILLON_GIT_COMMIT}\r\n")
install(FILES ${QUILLON_PACKAGING_DIR}/windows/start-quillon.cmd ${CMAKE_BINARY_DIR}/windows-package/VERSION.txt
  DESTINATION .)
# README.txt is a Windows user's: what the folder holds, how to start it,
# the client's walk-through; the project's README goes with the guides.
file(READ ${QUILLON_PACKAGING_DIR}/windows/README.txt.in windows_readme)
string(CONFIGURE "${windows_readme}" windows_readme @ONLY)
string(REPLACE "\n" "\r\n" windows_readme "${windows_readme}")
file(WRITE ${CMAKE_BINARY_DIR}/windows-package/README.txt "${windows_readme}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUILLON_PACKAGING_DIR}/windows/README.txt.in)
install(FILES ${CMAKE_BINARY_DIR}/windows-package/README.txt DESTINATION .)
quillon_install_docs(docs docs .txt)

set(CPACK_GENERATOR "ZIP;NSIS")
set(CPACK_PACKAGE_FILE_NAME quillon-${PROJECT_VERSION}-${QUILLON_WINDOWS_ARCH})
# The setup program's own template, found before CPack's.
set(CPACK_MODULE_PATH ${QUILLON_PACKAGING_DIR}/windows)
# Per generator: the setup program is quillon-VERSION-ARCH-setup.exe.
configure_file(${QUILLON_PACKAGING_DIR}/windows/CPackOptions.cmake.in
  ${CMAKE_BINARY_DIR}/CPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackOptions.cmake)
