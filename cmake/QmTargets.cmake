# Helpers shared by every room's CMakeLists.txt.

# Adds every direct child folder of DIR that has a CMakeLists.txt. A room with
# sub-rooms (src/framework/gtk, ...) adds them from its own CMakeLists.txt.
function(qm_add_child_dirs dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# Compiles the target's sources in batches of eight per translation unit.
# Parsing gtest, nlohmann/json and the standard headers dominates every file,
# so batching about halves the tree's compile time. A file that cannot share
# its translation unit sets SKIP_UNITY_BUILD_INCLUSION.
function(qm_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# qm_library(<name> [DEPS <targets>...])
# One static library qm_<name> from the *.cpp files of the calling folder
# (not its sub-folders). Headers are included as "<room>/<file>.h" from src/.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_library(qm_${name} STATIC ${sources})
  qm_unity(qm_${name})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(qm_${name} PUBLIC Threads::Threads ${ARG_DEPS})
endfunction()

# qm_test(<name> [DEPS <targets>...])
# One GoogleTest executable test_<name> from the *.cpp files of the calling
# folder, registered with ctest. Tests find the source and build trees through
# QM_SOURCE_DIR and QM_BINARY_DIR.
function(qm_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(test_${name} ${sources})
  qm_unity(test_${name})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock qm_test_main)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # what the sanitizer run builds: every unit test program and what it starts
  if(NOT TARGET qm_unit_tests)
    add_custom_target(qm_unit_tests)
  endif()
  add_dependencies(qm_unit_tests test_${name})
  set(labels unit ${ARG_LABELS})
  # the property list is itself split on ';', so the label list is escaped
  string(REPLACE ";" "\\;" labels "${labels}")
  include(GoogleTest)
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${labels}" TIMEOUT 120)
endfunction()
