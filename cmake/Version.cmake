# One version for everything: the project's version and the commit it is
# built from. Version.h carries both into the tools' --version (the server's
# banner is part of its protocol and keeps its own text); the packages carry
# them in their metadata. Link quillon_version to include "Version.h".
find_package(Git QUIET)
set(QUILLON_GIT_COMMIT unknown)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    set(QUILLON_GIT_COMMIT ${commit})
    # A new commit configures the build again, so that no stale commit is
    # built in: HEAD changes with a checkout, its log with every commit.
    foreach(name HEAD logs/HEAD)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${name}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(EXISTS "${file}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      endif()
    endforeach()
  endif()
endif()
message(STATUS "Quillon ${PROJECT_VERSION}, commit ${QUILLON_GIT_COMMIT}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/Version.h.in ${CMAKE_BINARY_DIR}/generated/Version.h @ONLY)
add_library(quillon_version INTERFACE)
target_include_directories(quillon_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
