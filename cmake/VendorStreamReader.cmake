# Links the program against a tuner maker's own StreamReader.dll instead of
# the simulated one: the import library is made from tuner/StreamReader.def,
# so no file of the maker's is needed to build. Defines the target
# StreamReader in place of the simulated library.
if(NOT WIN32)
  message(FATAL_ERROR "QUILLON_VENDOR_STREAMREADER is for Windows builds")
endif()

set(QUILLON_STREAMREADER_DEF ${PROJECT_SOURCE_DIR}/tuner/StreamReader.def)
if(MSVC)
  set(QUILLON_STREAMREADER_IMPLIB ${CMAKE_BINARY_DIR}/vendor-tuner/StreamReader.lib)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(QUILLON_LIB_MACHINE X86)
  else()
    set(QUILLON_LIB_MACHINE X64)
  endif()
  add_custom_command(OUTPUT ${QUILLON_STREAMREADER_IMPLIB}
    COMMAND lib /nologo /def:${QUILLON_STREAMREADER_DEF} /machine:${QUILLON_LIB_MACHINE}
            /out:${QUILLON_STREAMREADER_IMPLIB}
    DEPENDS ${QUILLON_STREAMREADER_DEF} VERBATIM)
else()
  set(QUILLON_STREAMREADER_IMPLIB ${CMAKE_BINARY_DIR}/vendor-tuner/libStreamReader.dll.a)
  add_custom_command(OUTPUT ${QUILLON_STREAMREADER_IMPLIB}
    COMMAND ${CMAKE_DLLTOOL} --input-def ${QUILLON_STREAMREADER_DEF} --dllname StreamReader.dll
            --output-lib ${QUILLON_STREAMREADER_IMPLIB}
    DEPENDS ${QUILLON_STREAMREADER_DEF} VERBATIM)
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/vendor-tuner)
add_custom_target(StreamReaderImportLibrary DEPENDS ${QUILLON_STREAMREADER_IMPLIB})

add_library(StreamReader INTERFACE)
target_link_libraries(StreamReader INTERFACE ${QUILLON_STREAMREADER_IMPLIB})
add_dependencies(StreamReader StreamReaderImportLibrary)
