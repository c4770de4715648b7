# The Debian package: the programs in /usr/bin, the simulated tuner library
# in the program's own folder /usr/lib/quillon/simulated, the service
# quillon.service with its settings /etc/default/quillon, the gateway's
# service quillon-web.service with /etc/default/quillon-web, man pages and docs.
#
# The installed quillon looks for libStreamReader.so by absolute run paths,
# which the loader follows even in its secure mode (a program with a file
# capability): first /usr/lib/quillon, where the alternatives link
# quillon-streamreader puts the chosen library (a maker's own, or the
# simulated one), then the simulated library itself, so that the program
# also runs where no link was made.
include(GNUInstallDirs)

set(QUILLON_LIBEXEC_DIR lib/quillon)
set(QUILLON_TUNER_LINK_DIR ${CMAKE_INSTALL_PREFIX}/${QUILLON_LIBEXEC_DIR})
set(QUILLON_SIMULATED_DIR ${QUILLON_TUNER_LINK_DIR}/simulated)
set(QUILLON_TUNER_LINK ${QUILLON_TUNER_LINK_DIR}/libStreamReader.so)
set(QUILLON_SIMULATED_LIBRARY ${QUILLON_SIMULATED_DIR}/libStreamReader.so)
# The library on the kernel's DVB API, another choice of the alternatives
# (a lower one: a plain installation keeps the simulated tuner), where the
# build has it.
set(QUILLON_DVB_DIR ${QUILLON_TUNER_LINK_DIR}/dvb)
set(QUILLON_DVB_LIBRARY "")
if(TARGET DvbStreamReader)
  set(QUILLON_DVB_LIBRARY ${QUILLON_DVB_DIR}/libStreamReader.so)
endif()
set(QUILLON_SETTINGS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/quillon)
set(QUILLON_SERVER ${CMAKE_INSTALL_FULL_BINDIR}/quillon)
set(QUILLON_SERVICE_WRAPPER ${QUILLON_TUNER_LINK_DIR}/quillon-service)
set(QUILLON_WEB_SETTINGS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/quillon-web)
set(QUILLON_WEB_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/quillon-web)
# The gateway's unit and settings come with the gateway; the maintainer
# scripts name the units that the package holds.
set(QUILLON_UNITS quillon.service)
if(TARGET quillon-web)
  list(APPEND QUILLON_UNITS quillon-web.service)
endif()
string(REPLACE ";" " " QUILLON_UNITS "${QUILLON_UNITS}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUILLON_UNIT_DIR /lib/systemd/system)
else()
  set(QUILLON_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()

set_target_properties(quillon PROPERTIES INSTALL_RPATH "${QUILLON_TUNER_LINK_DIR};${QUILLON_SIMULATED_DIR}")
install(TARGETS ${QUILLON_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${SIMULATED_TUNER} LIBRARY DESTINATION ${QUILLON_SIMULATED_DIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(TARGET DvbStreamReader)
  install(TARGETS DvbStreamReader LIBRARY DESTINATION ${QUILLON_DVB_DIR}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

set(debian_in ${QUILLON_PACKAGING_DIR}/debian)
set(debian_out ${CMAKE_BINARY_DIR}/debian)
foreach(file quillon.service quillon-service postinst prerm postrm)
  configure_file(${debian_in}/${file}.in ${debian_out}/${file} @ONLY)
endforeach()
install(PROGRAMS ${debian_out}/quillon-service DESTINATION ${QUILLON_TUNER_LINK_DIR})
install(FILES ${debian_out}/quillon.service DESTINATION ${QUILLON_UNIT_DIR})
install(FILES ${debian_in}/default RENAME quillon DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
set(conffiles ${debian_in}/conffiles)
if(TARGET quillon-web)
  configure_file(${debian_in}/quillon-web.service.in ${debian_out}/quillon-web.service @ONLY)
  install(FILES ${debian_out}/quillon-web.service DESTINATION ${QUILLON_UNIT_DIR})
  install(FILES ${debian_in}/default-web RENAME quillon-web DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
  file(READ ${debian_in}/conffiles conffile_lines)
  file(WRITE ${debian_out}/conffiles "${conffile_lines}${QUILLON_WEB_SETTINGS}\n")
  set(conffiles ${debian_out}/conffiles)
endif()

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillon)
# The docs speak of the build tree; the package's copies name the installed
# commands and paths instead (the longer texts first).
set(doc_path ${CMAKE_INSTALL_PREFIX}/${doc_dir})
set(bin_path ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
set(QUILLON_INSTALLED_PATHS
  "cmake --preset default && cmake --build --preset walk-through && ./build/default/quillon"
  "sudo quillon          # from the package: answer 0, the simulated tuner, at the prompt"
  "cd build/default\nsudo ./quillon              # or: sudo ./quillon 474 8" "sudo quillon                # or: sudo quillon 474 8"
  "LD_LIBRARY_PATH=build/default/dvb-tuner ./build/default/quillon" "LD_LIBRARY_PATH=${QUILLON_DVB_DIR} quillon"
  "build/default/dvb-tuner/libStreamReader.so" "${QUILLON_DVB_DIR}/libStreamReader.so"
  "build/default/dvb-tuner" "${QUILLON_DVB_DIR}"
  "./build/default/quillon-client" "quillon-client"
  "./build/default/quillon-web" "quillon-web"
  "./build/default/quillon" "quillon"
  "build/default/libStreamReader.so" "${QUILLON_SIMULATED_LIBRARY}"
  "build/default/quillon" "${bin_path}/quillon"
  "simtuner/scenarios/" "${doc_path}/examples/scenarios/")
set(QUILLON_INSTALLED_NOTE "This copy comes with the Debian package: its commands are the installed ones (`quillon`, `quillon-client` and `quillon-web` in `${bin_path}`, the example scenarios in `${doc_path}/examples/scenarios`, the simulated tuner library in `${QUILLON_SIMULATED_DIR}`). What it says about building, `scripts/try` and `scripts/test` concerns the project's source.")
quillon_install_docs(${doc_dir} ${doc_dir} .md)
set(QUILLON_INSTALLED_PATHS "")
set(QUILLON_INSTALLED_NOTE "")
install(FILES ${debian_in}/copyright DESTINATION ${doc_dir})
install(DIRECTORY simtuner/scenarios DESTINATION ${doc_dir}/examples)
# The alert rules, their tests and the dashboard are files that Prometheus
# and Grafana read, not documentation: a system may leave out /usr/share/doc.
install(FILES docs/prometheus/quillon-rules.yml docs/prometheus/quillon-rules.test.yml
  docs/prometheus/quillon-dashboard.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/quillon/prometheus)

# The changelog dates from the commit, so that a package built again from
# the same commit is the same.
set(QUILLON_CHANGELOG_DATE "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%aD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE QUILLON_CHANGELOG_DATE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT QUILLON_CHANGELOG_DATE)
  string(TIMESTAMP QUILLON_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
configure_file(${debian_in}/changelog.in ${debian_out}/changelog @ONLY)

# Man pages and the changelog, compressed as Debian keeps them: quillon(1)
# is written by hand (the server takes no options), the tools' pages come
# from their --help and --version.
find_program(QUILLON_GZIP gzip)
find_program(QUILLON_HELP2MAN help2man)
set(man_dir ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_dir})
set(man_pages "")

# -n leaves out the file's name and time, so that the same input makes the
# same file.
function(quillon_gzip input output)
  add_custom_command(OUTPUT ${output} COMMAND ${QUILLON_GZIP} -9n -c ${input} > ${output}
    DEPENDS ${input} VERBATIM)
endfunction()

function(quillon_tool_man_page tool summary)
  if(NOT TARGET ${tool})
    return()
  endif()
  # packaging/man/TOOL.h2m adds paragraphs to what --help says.
  set(extra ${QUILLON_PACKAGING_DIR}/man/${tool}.h2m)
  set(include_extra "")
  set(extra_depends "")
  if(EXISTS ${extra})
    set(include_extra --include ${extra})
    set(extra_depends ${extra})
  endif()
  # In a UTF-8 locale (help2man's own default is C), so that it keeps the
  # "dBµV" of --help instead of writing "dB??V".
  add_custom_command(OUTPUT ${man_dir}/${tool}.1
    COMMAND ${QUILLON_HELP2MAN} --locale=C.UTF-8 --no-info --section 1 --name ${summary} --source "Quillon ${PROJECT_VERSION}"
            ${include_extra} --output ${man_dir}/${tool}.1 $<TARGET_FILE:${tool}>
    DEPENDS ${tool} ${extra_depends} VERBATIM)
  quillon_gzip(${man_dir}/${tool}.1 ${man_dir}/${tool}.1.gz)
  set(man_pages ${man_pages} ${man_dir}/${tool}.1.gz PARENT_SCOPE)
endfunction()

if(QUILLON_GZIP)
  quillon_gzip(${QUILLON_PACKAGING_DIR}/man/quillon.1 ${man_dir}/quillon.1.gz)
  list(APPEND man_pages ${man_dir}/quillon.1.gz)
  if(QUILLON_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
    quillon_tool_man_page(quillon-client "measuring client for the Quillon signal meter")
    quillon_tool_man_page(quillon-web "web gateway for Quillon signal meters")
  else()
    message(STATUS "No man pages for the tools: that needs help2man and a native build")
  endif()
  quillon_gzip(${debian_out}/changelog ${debian_out}/changelog.gz)
  add_custom_target(quillon_compressed_docs ALL DEPENDS ${man_pages} ${debian_out}/changelog.gz)
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${debian_out}/changelog.gz DESTINATION ${doc_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON)  # the unit and the settings have absolute destinations
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QUILLON_SIMULATED_DIR} ${QUILLON_DVB_DIR})
set(tools "")
if(TARGET quillon-client)
  set(tools "\n the measuring client quillon-client,")
endif()
if(TARGET quillon-web)
  set(tools "${tools}\n the web gateway quillon-web,")
endif()
set(services "the service quillon.service, which is not enabled on installation.")
if(TARGET quillon-web)
  set(services "the services quillon.service and, for the gateway, quillon-web.service,\n which are not enabled on installation.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillon turns a digital-TV tuner into a signal meter on the network: it
lists the devices of the tuner library, starts the chosen one and serves one
measuring client at a time on TCP port 23 with signal reports, retuning, RF
level sweeps and IQ captures.

This package holds:
 the server quillon,${tools}
 a simulated tuner library that stands in for the tuner maker's own,
 a tuner library for DVB adapters with a Linux driver, to choose instead,
 ${services}

Built from commit ${QUILLON_GIT_COMMIT}.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${conffiles} ${debian_out}/postinst ${debian_out}/prerm ${debian_out}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
