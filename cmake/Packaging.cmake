# Install rules and the packages that CPack makes of them, all of one version
# (cmake/Version.cmake):
#   Linux:   quillon_VERSION_amd64.deb with the service
#            (cmake --workflow --preset deb; the layout: cmake/PackagingDebian.cmake)
#   Windows: quillon-VERSION-win64.zip and quillon-VERSION-win64-setup.exe,
#            the same for win32 (cpack --preset windows-x64 / windows-x86;
#            cmake/PackagingWindows.cmake)
# The tools go into every package where they are built (a build without
# their libraries leaves them out).
set(QUILLON_PROGRAMS quillon)
foreach(tool quillon-client quillon-web)
  if(TARGET ${tool})
    list(APPEND QUILLON_PROGRAMS ${tool})
  endif()
endforeach()

set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "Quillon developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quillon developers <maintainers@quillon.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillon.example/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "digital-TV tuner as a signal meter on the network")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(QUILLON_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
include(${CMAKE_CURRENT_LIST_DIR}/InstalledDocs.cmake)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingDebian.cmake)
endif()
include(CPack)
