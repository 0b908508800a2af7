# Writes the two deken packages, zip archives whose one top folder is
# Quillmoss/: the binary one holds what an install puts into that folder,
# the source one the files needed to build and test the library.
# Run by the build's "deken" target with LIBRARY, FILES, SOURCE_DIR,
# WORK_DIR, BINARY_DEK and SOURCE_DEK set, and STRIP when a strip tool exists.

function(zip_folder stage archive)
  file(REMOVE "${archive}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E tar cf "${archive}" --format=zip Quillmoss
    WORKING_DIRECTORY "${stage}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not write ${archive}")
  endif()
  message(STATUS "wrote ${archive}")
endfunction()

# Binary package: the library, its help patches, meta file, README, LICENSE.
set(stage "${WORK_DIR}/binary")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/Quillmoss")
file(COPY "${LIBRARY}" DESTINATION "${stage}/Quillmoss")
if(STRIP)
  # Debug information is for developers; a user's copy needs none.
  get_filename_component(name "${LIBRARY}" NAME)
  execute_process(COMMAND "${STRIP}" --strip-debug "${stage}/Quillmoss/${name}")
endif()
foreach(f IN LISTS FILES)
  if(NOT IS_ABSOLUTE "${f}")
    set(f "${SOURCE_DIR}/${f}")
  endif()
  file(COPY "${f}" DESTINATION "${stage}/Quillmoss")
endforeach()
zip_folder("${stage}" "${BINARY_DEK}")

# Source package: the tracked layout of the repository, without build trees.
set(stage "${WORK_DIR}/sources")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/Quillmoss")
foreach(dir src help demo scripts tests cmake .ci)
  if(EXISTS "${SOURCE_DIR}/${dir}")
    file(COPY "${SOURCE_DIR}/${dir}" DESTINATION "${stage}/Quillmoss"
      PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
  endif()
endforeach()
foreach(f CMakeLists.txt README.md LICENSE .clang-format)
  if(EXISTS "${SOURCE_DIR}/${f}")
    file(COPY "${SOURCE_DIR}/${f}" DESTINATION "${stage}/Quillmoss")
  endif()
endforeach()
zip_folder("${stage}" "${SOURCE_DEK}")
