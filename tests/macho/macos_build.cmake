# The tests of the macOS bundle cross-built here (cmake/macos-universal.cmake),
# included by tests/CMakeLists.txt in that build. Nothing on this machine runs
# a program for macOS, so the build checks the packaged file itself (its
# structure, signature, imports and instructions, tests/check_macho.py and
# tests/check_no_fused_multiply_add.sh) and builds the unit tests for this
# machine once for each slice (this folder's CMakeLists.txt, an external
# project: natively for x86_64, with the arm64 cross toolchain for arm64),
# where the test host's Mach-O loader runs them against that slice of the
# very file the packages hold. Their tests are this build's tests.

# The file as installs and packages carry it, never stripped or changed
# after linking: that would break the arm64 slice's signature.
set(quillmoss_bundle ${PROJECT_BINARY_DIR}/platform/${QUILLMOSS_PLATFORM_NAME})

# The names the bundle may import: Pd's functions, as the Windows import
# library lists them, and what the libSystem stub gives.
set(quillmoss_imports --pd-functions ${PROJECT_SOURCE_DIR}/cmake/pd.def
                      --libsystem ${PROJECT_SOURCE_DIR}/cmake/macos-sdk/usr/lib/libSystem.tbd)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME macos_bundle_structure
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/check_macho.py ${quillmoss_bundle}
          --architectures ${CMAKE_OSX_ARCHITECTURES} ${quillmoss_imports})
# And the check finds each fault it is there for, in copies of the bundle.
add_test(NAME macos_bundle_structure_faults
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/macho/check_macho_faults.py
          ${quillmoss_bundle} ${quillmoss_imports})
# A build with the caller's compiler variables set to harm makes the same.
add_test(NAME macos_build_ignores_the_environment
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/macho/check_environment.sh ${CMAKE_COMMAND}
          ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/environment ${Python3_EXECUTABLE}
          --architectures ${CMAKE_OSX_ARCHITECTURES} ${quillmoss_imports})
foreach(arch IN LISTS CMAKE_OSX_ARCHITECTURES)
  add_test(NAME library_has_no_fused_multiply_add.${arch}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/check_no_fused_multiply_add.sh ${quillmoss_bundle} ${arch})
  set_tests_properties(library_has_no_fused_multiply_add.${arch}
    PROPERTIES ENVIRONMENT "OBJDUMP=${CMAKE_OBJDUMP}")
endforeach()
# The package of this build names both slices' platforms, and Pd's deken
# plugin takes it for either Mac.
set(QUILLMOSS_DEKEN_PLUGIN "" CACHE FILEPATH "Pd's tcl/pd_deken.tcl, to check the deken packages with")
set_tests_properties(deken_package_platform PROPERTIES
  ENVIRONMENT "OBJDUMP=${CMAKE_OBJDUMP};LIPO=${CMAKE_LIPO};DEKEN_PLUGIN=${QUILLMOSS_DEKEN_PLUGIN}")

include(ExternalProject)
set(quillmoss_build_type ${CMAKE_BUILD_TYPE})
if(NOT quillmoss_build_type)
  set(quillmoss_build_type RelWithDebInfo)
endif()
# What the test programs need: GoogleTest's sources, and for the arm64 slice
# the arm64 cross compiler and qemu-user. QUILLMOSS_TESTS=ON makes a
# missing one an error; left unset, the slice's tests are left out.
set(quillmoss_missing_x86_64 "")
if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
  set(quillmoss_missing_x86_64 "GoogleTest's sources (Debian: googletest)")
endif()
find_program(QUILLMOSS_AARCH64_CXX aarch64-linux-gnu-g++)
find_program(QUILLMOSS_QEMU_AARCH64 qemu-aarch64)
set(quillmoss_missing_arm64 ${quillmoss_missing_x86_64})
if(NOT QUILLMOSS_AARCH64_CXX OR NOT QUILLMOSS_QEMU_AARCH64)
  list(APPEND quillmoss_missing_arm64 "the arm64 cross compiler and qemu-user (Debian: g++-aarch64-linux-gnu qemu-user)")
endif()

foreach(slice IN LISTS CMAKE_OSX_ARCHITECTURES)
  if(quillmoss_missing_${slice})
    string(JOIN ", " missing ${quillmoss_missing_${slice}})
    if(QUILLMOSS_TESTS)
      message(FATAL_ERROR "The tests of the ${slice} slice need ${missing}")
    endif()
    message(STATUS "Tests: the ${slice} slice's unit tests are left out: they need ${missing}")
    continue()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/macho-${slice})
  set(args -DCMAKE_BUILD_TYPE=${quillmoss_build_type}
           -DQUILLMOSS_SOURCE_DIR=${PROJECT_SOURCE_DIR}
           -DPD_INCLUDE_DIR=${PD_INCLUDE_DIR}
           -DQUILLMOSS_VERSION=${PROJECT_VERSION}
           -DQUILLMOSS_BUNDLE=${quillmoss_bundle}
           -DQUILLMOSS_SLICE=${slice})
  if(slice STREQUAL "arm64")
    list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake)
  elseif(NOT slice STREQUAL "x86_64")
    message(FATAL_ERROR "no test programs for a ${slice} slice")
  endif()
  ExternalProject_Add(macho_tests_${slice}
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/macho
    BINARY_DIR ${dir}
    CMAKE_ARGS ${args}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  # ctest reads that build's tests as if they were this one's; before it is
  # built, a test that says so stands in for them.
  set(include ${CMAKE_CURRENT_BINARY_DIR}/macho_tests_${slice}.cmake)
  file(WRITE ${include}
    "if(EXISTS \"${dir}/CTestTestfile.cmake\")\n"
    "  subdirs(\"${dir}\")\n"
    "else()\n"
    "  add_test(macho.${slice}.not_built \"${CMAKE_COMMAND}\" -E false)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endforeach()
