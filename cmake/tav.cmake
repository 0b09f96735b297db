# Helpers shared by every CMakeLists of the tree.

# tav_module(NAME SOURCES ... [LIBS ...] [PKG ...])
# One static library per engine module, so that a module builds and is tested on its own.
# PKG names pkg-config modules whose flags the module needs.
function(tav_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;PKG" ${ARGN})
  add_library(tav_${name} STATIC ${M_SOURCES})
  target_include_directories(tav_${name} PUBLIC ${CMAKE_SOURCE_DIR}/engine/include ${CMAKE_SOURCE_DIR}/rtc/include
                                          PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(tav_${name} PUBLIC ${M_LIBS} tav_base Threads::Threads)
  foreach(pkg ${M_PKG})
    string(MAKE_C_IDENTIFIER "${pkg}" var)
    pkg_check_modules(PKG_${var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(tav_${name} PRIVATE PkgConfig::PKG_${var})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAV_MODULES tav_${name})
endfunction()

# tav_test(NAME LABEL unit|integration|ui SOURCES ... [LIBS ...] [ENV ...] [TIMEOUT s] [SERIAL] [E2E])
# E2E: an end-to-end session test; it also carries the label "e2e" and is built in a unit-only build
# with TAV_E2E (the sanitizer build runs these too).
function(tav_test name)
  cmake_parse_arguments(T "SERIAL;E2E" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(TAV_UNIT_ONLY AND NOT T_LABEL STREQUAL "unit" AND NOT (T_E2E AND TAV_E2E))
    return()
  endif()
  if(T_E2E)
    list(APPEND T_LABEL e2e)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Under ThreadSanitizer code runs several times slower; the limit only ends a hang.
  if(TAV_TSAN)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} tav_gtest_main GTest::gtest GTest::gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  # A program whose cases passed but some skipped ends with 77 (tests/support/gtest_main.cpp):
  # ctest lists it as skipped. (A skip pattern on the output would also hide a failure beside the skip.)
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77
                       ENVIRONMENT "TAV_SOURCE_DIR=${CMAKE_SOURCE_DIR};TAV_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
  if(T_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
