# Writes the two deken packages, zip archives whose one top folder is
# Quillmoss/: the binary one holds what an install puts into that folder,
# the source one the files needed to build and test the library.
# Run by the build's "deken" target with LIBRARY, FILES, SOURCE_DIR,
# WORK_DIR, BINARY_DEK and SOURCE_DEK set, and GIT when git exists; by
# cmake/platforms.cmake with several libraries in LIBRARY (one for each
# platform, each under its platform's name), BINARY_STAGE (where the
# Quillmoss/ folder is left, instead of under WORK_DIR) and no SOURCE_DEK.
# STRIP, when given, strips the libraries of debug information. Next to
# each package it writes deken's objects file, <package>.txt (a line for
# each object: its name, a tab, the DESCRIPTION of its help patch's
# [pd META]), and <package>.sha256, its SHA-256 digest.
cmake_policy(VERSION 3.25)

# The objects file, from the help patches among FILES.
set(objects "")
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  if(NOT name MATCHES "^(.+)-help\\.pd$")
    continue()
  endif()
  set(object "${CMAKE_MATCH_1}")
  if(NOT IS_ABSOLUTE "${f}")
    set(f "${SOURCE_DIR}/${f}")
  endif()
  file(READ "${f}" patch)
  # Pd may break a saved record over lines, and escapes commas.
  if(NOT patch MATCHES "#X text [0-9]+ [0-9]+ DESCRIPTION[ \t\r\n]+([^;]*);")
    message(FATAL_ERROR "${f}: no DESCRIPTION in its [pd META]")
  endif()
  string(REGEX REPLACE "[ \t\r\n]+" " " description "${CMAKE_MATCH_1}")
  string(REGEX REPLACE ", f [0-9]+$" "" description "${description}")
  string(REPLACE "\\," "," description "${description}")
  string(REPLACE "\\$" "$" description "${description}")
  string(STRIP "${description}" description)
  string(APPEND objects "${object}\t${description}\n")
endforeach()
if(objects STREQUAL "")
  message(FATAL_ERROR "no help patches among the package's files")
endif()

# zip_folder(stage archive): packs stage/Quillmoss into archive and writes
# the objects file and the checksum beside it.
function(zip_folder stage archive)
  file(REMOVE "${archive}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf "${archive}" --format=zip Quillmoss
    WORKING_DIRECTORY "${stage}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not write ${archive}")
  endif()
  file(WRITE "${archive}.txt" "${objects}")
  # The digest alone: Pd's deken plugin takes the whole file for the digest,
  # so a file name after it (as sha256sum writes) fails its check.
  file(SHA256 "${archive}" sum)
  file(WRITE "${archive}.sha256" "${sum}")
  message(STATUS "wrote ${archive} with its .txt and .sha256")
endfunction()

# Binary package: the library (one file for each platform), its help
# patches, meta file, demo, README, LICENSE.
if(NOT BINARY_STAGE)
  set(BINARY_STAGE "${WORK_DIR}/binary")
endif()
set(stage "${BINARY_STAGE}")
file(REMOVE_RECURSE "${stage}/Quillmoss")
file(MAKE_DIRECTORY "${stage}/Quillmoss")
foreach(library IN LISTS LIBRARY)
  file(COPY "${library}" DESTINATION "${stage}/Quillmoss")
  if(STRIP)
    # Debug information is for developers; a user's copy needs none.
    get_filename_component(name "${library}" NAME)
    execute_process(COMMAND "${STRIP}" --strip-debug "${stage}/Quillmoss/${name}")
  endif()
endforeach()
foreach(f IN LISTS FILES)
  if(NOT IS_ABSOLUTE "${f}")
    set(f "${SOURCE_DIR}/${f}")
  endif()
  file(COPY "${f}" DESTINATION "${stage}/Quillmoss")
endforeach()
zip_folder("${stage}" "${BINARY_DEK}")

if(NOT SOURCE_DEK)
  return()
endif()

# Source package: the files the repository tracks. Where git or the
# repository is missing (a tree unpacked from this very package), the
# folders and top-level files of the layout instead, without build products.
set(stage "${WORK_DIR}/sources")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/Quillmoss")
set(tracked "")
if(GIT)
  execute_process(
    COMMAND "${GIT}" -c core.quotePath=off ls-files
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_QUIET)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" tracked "${listing}")
    list(FILTER tracked EXCLUDE REGEX "^$")
  endif()
endif()
# An empty listing, or one without the top CMakeLists.txt: the source
# directory is no checkout of its own (e.g. unpacked inside another one).
list(FIND tracked "CMakeLists.txt" top)
if(top EQUAL -1)
  message(STATUS "no git listing of ${SOURCE_DIR}: packing the known layout")
  foreach(dir src help demo doc scripts tests cmake bench .ci)
    if(EXISTS "${SOURCE_DIR}/${dir}")
      file(COPY "${SOURCE_DIR}/${dir}" DESTINATION "${stage}/Quillmoss"
        PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
    endif()
  endforeach()
  foreach(f CMakeLists.txt README.md BENCHMARKS.md LICENSE .clang-format .gitignore)
    if(EXISTS "${SOURCE_DIR}/${f}")
      file(COPY "${SOURCE_DIR}/${f}" DESTINATION "${stage}/Quillmoss")
    endif()
  endforeach()
else()
  foreach(f IN LISTS tracked)
    # A file deleted but not yet committed is listed and absent.
    if(EXISTS "${SOURCE_DIR}/${f}")
      get_filename_component(dir "${f}" DIRECTORY)
      file(COPY "${SOURCE_DIR}/${f}" DESTINATION "${stage}/Quillmoss/${dir}")
    endif()
  endforeach()
endif()
zip_folder("${stage}" "${SOURCE_DEK}")
