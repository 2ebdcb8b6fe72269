# Run by CTest when it starts (through the directory's TEST_INCLUDE_FILES):
# lists the test suites of one GoogleTest program and declares one CTest
# test per suite, which runs the suite's cases in one process. A process per
# case would spend most of the test run starting sanitizer-instrumented
# programs; a suite's cases are meant to run together.
#
# Set by the generated caller: YOVA_SUITE_PROGRAM (the program's path),
# YOVA_SUITE_PREFIX (test names are <prefix>/<suite>), YOVA_SUITE_CACHE (the
# list of suites, kept until the program changes) and YOVA_SUITE_PROPERTIES.
if(NOT EXISTS "${YOVA_SUITE_PROGRAM}")
  add_test("${YOVA_SUITE_PREFIX}/NOT_BUILT" "${YOVA_SUITE_PROGRAM}")
  return()
endif()

if(NOT EXISTS "${YOVA_SUITE_CACHE}" OR "${YOVA_SUITE_PROGRAM}" IS_NEWER_THAN "${YOVA_SUITE_CACHE}")
  execute_process(COMMAND "${YOVA_SUITE_PROGRAM}" --gtest_list_tests
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    add_test("${YOVA_SUITE_PREFIX}/LISTING_FAILED" "${YOVA_SUITE_PROGRAM}" --gtest_list_tests)
    return()
  endif()
  # Suite lines start in the first column and end with a dot, followed by
  # an optional comment ("  # TypeParam = ...").
  string(REGEX MATCHALL "(^|\n)[^ \n#][^\n]*" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(REGEX REPLACE "\\.( .*)?$" "" suite "${line}")
    list(APPEND suites "${suite}")
  endforeach()
  file(WRITE "${YOVA_SUITE_CACHE}" "${suites}")
endif()

file(READ "${YOVA_SUITE_CACHE}" suites)
foreach(suite IN LISTS suites)
  set(name "${YOVA_SUITE_PREFIX}/${suite}")
  add_test("${name}" "${YOVA_SUITE_PROGRAM}" "--gtest_filter=${suite}.*")
  set_tests_properties("${name}" PROPERTIES ${YOVA_SUITE_PROPERTIES})
endforeach()
