# The docs that every package holds. A package renames and flattens them
# (docs/protocol.md becomes protocol.md in the Debian package and
# docs\protocol.txt in the Windows ones), so each relative link is written
# anew for the file's installed place: a link to a doc that the package
# holds leads to its installed name, with the heading it named.
#
# quillon_install_docs(ROOT FOLDER EXTENSION) installs README.md in ROOT and
# the other docs in FOLDER, each text file with the extension EXTENSION.
# A package whose users run the installed programs sets
# QUILLON_INSTALLED_PATHS first: pairs of a text of the source's docs (a
# command or path in the build tree) and what it is once installed, each
# replaced in that order; and QUILLON_INSTALLED_NOTE, a paragraph put
# under the README's title.
set(QUILLON_GUIDES operator-guide protocol security troubleshooting web-api building benchmarks reliability)

function(quillon_install_docs root folder extension)
  # Source path (from the project's root) and installed path, in pairs.
  set(pairs README.md ${root}/README${extension}
    simtuner/README.md ${folder}/simulated-tuner${extension}
    client/README.md ${folder}/quillon-client${extension})
  foreach(guide ${QUILLON_GUIDES})
    list(APPEND pairs docs/${guide}.md ${folder}/${guide}${extension})
  endforeach()
  file(GLOB images RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/docs/images/*)
  foreach(image ${images})
    get_filename_component(name ${image} NAME)
    list(APPEND pairs ${image} ${folder}/images/${name})
  endforeach()

  list(LENGTH pairs count)
  math(EXPR last "${count} - 1")
  foreach(at RANGE 0 ${last} 2)
    math(EXPR next "${at} + 1")
    list(GET pairs ${at} source)
    list(GET pairs ${next} installed)
    cmake_path(NORMAL_PATH installed)
    string(MAKE_C_IDENTIFIER "${source}" key)
    set(installed_${key} ${installed})
    list(APPEND sources ${source})
  endforeach()

  set(out ${CMAKE_BINARY_DIR}/installed-docs)
  foreach(source ${sources})
    string(MAKE_C_IDENTIFIER "${source}" key)
    set(installed ${installed_${key}})
    get_filename_component(destination ${installed} DIRECTORY)
    if(destination STREQUAL "")
      set(destination .)
    endif()
    if(source MATCHES "^docs/images/")
      install(FILES ${source} DESTINATION ${destination})
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${source})
    file(READ ${PROJECT_SOURCE_DIR}/${source} text)
    get_filename_component(source_folder ${source} DIRECTORY)
    # A bracket would end a list item of CMake's, so the links are found in
    # a copy that marks them otherwise.
    string(REPLACE "](" "<link>" marked "${text}")
    string(REGEX MATCHALL "<link>[^)# ]+" links "${marked}")
    list(REMOVE_DUPLICATES links)
    foreach(link ${links})
      string(SUBSTRING "${link}" 6 -1 target)
      if(target MATCHES "^[a-z]+:")
        continue()
      endif()
      cmake_path(APPEND source_folder ${target} OUTPUT_VARIABLE linked)
      cmake_path(NORMAL_PATH linked)
      string(MAKE_C_IDENTIFIER "${linked}" linked_key)
      if(NOT DEFINED installed_${linked_key})
        continue()  # not in the package: the packages' test names it
      endif()
      cmake_path(RELATIVE_PATH installed_${linked_key} BASE_DIRECTORY ${destination} OUTPUT_VARIABLE relative)
      foreach(end ")" "#")
        string(REPLACE "](${target}${end}" "](${relative}${end}" text "${text}")
      endforeach()
    endforeach()
    list(LENGTH QUILLON_INSTALLED_PATHS replacements)
    if(replacements GREATER 0)
      math(EXPR last_replacement "${replacements} - 1")
      foreach(at RANGE 0 ${last_replacement} 2)
        math(EXPR next "${at} + 1")
        list(GET QUILLON_INSTALLED_PATHS ${at} from)
        list(GET QUILLON_INSTALLED_PATHS ${next} to)
        string(REPLACE "${from}" "${to}" text "${text}")
      endforeach()
    endif()
    if(source STREQUAL "README.md" AND QUILLON_INSTALLED_NOTE)
      string(REGEX REPLACE "^(# [^\n]*\n)" "\\1\n${QUILLON_INSTALLED_NOTE}\n" text "${text}")
    endif()
    file(WRITE ${out}/${installed} "${text}")
    install(FILES ${out}/${installed} DESTINATION ${destination})
  endforeach()
endfunction()
