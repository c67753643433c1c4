# Applied to our own targets only; third-party headers come in as SYSTEM.
function(velmoran_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
  # GCC 12 at -O3 reports overlapping copies inside std::string's operator+
  # (GCC bug 105329), in code that only joins strings; the check is switched
  # off for that compiler alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
endfunction()

# One static library per engine module: sources are the module folder's .cpp
# files, public headers live under engine/include/velmoran/<module>/.
# NONRECURSIVE takes only the folder's own files, for a module whose
# subfolders are modules of their own (src/core holds src/core/llm).
function(velmoran_module name folder)
  cmake_parse_arguments(ARG "NONRECURSIVE" "" "" ${ARGN})
  if(ARG_NONRECURSIVE)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/engine/include"
                                     PRIVATE "${PROJECT_SOURCE_DIR}/engine/src")
  velmoran_warnings(${name})
endfunction()

# One GoogleTest executable per module's test folder; every test case becomes
# its own ctest entry so that ctest -j spreads them over the cores.
function(velmoran_test name folder)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*_test.cpp" "${folder}/*_fixture.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/engine/src"
                                             "${PROJECT_SOURCE_DIR}/engine/tests")
  target_compile_definitions(${name} PRIVATE
    VELMORAN_TESTDATA_DIR="${VELMORAN_TESTDATA_DIR}")
  velmoran_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${name};${ARG_LABELS}")
endfunction()
