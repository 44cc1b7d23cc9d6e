# Run after a unit-test program is linked: lists its suites and writes one
# CTest test per suite to OUT, named "<program>/<Suite>.*", that runs the
# suite's cases in one process. A process per case cost about a fifth of a
# second of start-up and leak check each under the sanitizers, which for
# unit cases of a few milliseconds was most of their time.
#   cmake -D EXE=<program> -D OUT=<file> -D LABEL=<label> -D WORKDIR=<dir> -P suite_tests.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()
get_filename_component(program "${EXE}" NAME)
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # A suite's line starts at the margin and ends its name with a dot (a
  # typed suite's is followed by "  # TypeParam = ..."); its cases are indented.
  if(NOT line MATCHES "^([^ #][^ ]*)\\.")
    continue()
  endif()
  set(suite "${CMAKE_MATCH_1}")
  if(NOT suite MATCHES "^DISABLED_")
    set(name "${program}/${suite}.*")
    string(APPEND script
      "add_test([=[${name}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES LABELS ${LABEL} WORKING_DIRECTORY [=[${WORKDIR}]=])\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
