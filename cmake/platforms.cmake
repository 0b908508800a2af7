# Gathers the library of every build tree in BUILDS into one Quillmoss/
# folder, WORK_DIR/Quillmoss, each under its platform's name beside the
# files every platform shares (FILES, relative to SOURCE_DIR), and packs
# that folder as the deken package named after all its platforms:
# WORK_DIR/<STEM>(Linux-amd64-32)(Linux-arm64-32)....dek, with its objects
# file and checksum. Run by the build's "platforms" target; the first of
# BUILDS is that build, the others are brought up to date here first.
cmake_policy(VERSION 3.25)

set(libraries "")
set(platforms "")
set(names "")
list(GET BUILDS 0 own)
foreach(build IN LISTS BUILDS)
  set(description "${build}/platform/platform.cmake")
  if(NOT EXISTS "${description}")
    message(FATAL_ERROR "${build} is no configured Quillmoss build (no ${description})")
  endif()
  if(NOT build STREQUAL own)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${build}" --target platform_library
                    RESULT_VARIABLE status OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "building the library in ${build} failed:\n${log}")
    endif()
  endif()
  include("${description}")
  if(NOT PLATFORM_FOR_PD)
    message(FATAL_ERROR "${build} is a sanitizer build: its library does not load into Pd")
  endif()
  # Two builds for one platform would leave one file where Pd expects each.
  list(FIND names "${PLATFORM_FILE}" seen)
  if(NOT seen EQUAL -1)
    message(FATAL_ERROR "two of the builds make ${PLATFORM_FILE}: ${BUILDS}")
  endif()
  list(APPEND names "${PLATFORM_FILE}")
  list(APPEND libraries "${build}/platform/${PLATFORM_FILE}")
  string(REGEX MATCHALL "\\([^)]+\\)" each "${PLATFORM_DEKEN}")
  list(APPEND platforms ${each})
  message(STATUS "${PLATFORM_FILE} ${PLATFORM_DEKEN} from ${build}")
endforeach()
list(SORT platforms)
list(JOIN platforms "" suffix)

file(GLOB stale "${WORK_DIR}/*.dek" "${WORK_DIR}/*.dek.txt" "${WORK_DIR}/*.dek.sha256")
if(stale)
  file(REMOVE ${stale})
endif()
set(LIBRARY "${libraries}")
set(BINARY_STAGE "${WORK_DIR}")
set(BINARY_DEK "${WORK_DIR}/${STEM}${suffix}.dek")
set(SOURCE_DEK "")
include("${CMAKE_CURRENT_LIST_DIR}/deken.cmake")
