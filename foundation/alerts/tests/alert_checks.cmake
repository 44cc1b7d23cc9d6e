# Compiles tests/alert_checks.cpp once: without FAULT it must compile; with
# FAULT defined it must not, and its diagnostics must hold COUNT errors with
# EXPECT (one per fault, and none for some other reason).
#
#   cmake -DCXX=<compiler> -DFLAGS=<response file> -DSOURCE=<file>
#         [-DFAULT=<macro> -DEXPECT=<regex> -DCOUNT=<n>] -P alert_checks.cmake
set(args @${FLAGS} -fsyntax-only ${SOURCE})
if(FAULT)
  list(APPEND args -D${FAULT})
endif()
execute_process(COMMAND ${CXX} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT FAULT)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The control does not compile:\n${out}")
  endif()
  return()
endif()
string(REGEX MATCHALL "error:[^\n]*" errors "${out}")
string(REGEX MATCHALL "error:[^\n]*${EXPECT}" expected "${out}")
list(LENGTH errors all)
list(LENGTH expected found)
if(rc EQUAL 0 OR NOT found EQUAL COUNT OR NOT all EQUAL COUNT)
  message(FATAL_ERROR "${FAULT}: ${found} of ${COUNT} errors \"${EXPECT}\", ${all} errors in all:\n${out}")
endif()
