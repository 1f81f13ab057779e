# Run after a GoogleTest program is built (see norva_gtest_register): lists its tests and writes CTEST_FILE with
# one CTest test per suite, "Suite.*", that runs the program filtered to that suite; a suite named in _split_suites
# (one that runs for minutes) becomes a test for each of its tests, "Suite.Name", which share its cost.
# Reads the configuration written at configure time, CONFIG_FILE: _exe, _dir, _labels, _suite_labels (pairs
# "Suite=label"), _suite_costs (pairs "Suite=seconds"), _split_suites and _threads (regular expressions over
# "Suite.Name" whose suites also carry the label "threads").
include(${CONFIG_FILE})
execute_process(COMMAND ${_exe} --gtest_list_tests
                WORKING_DIRECTORY ${_dir}
                OUTPUT_VARIABLE _out
                ERROR_VARIABLE _err
                RESULT_VARIABLE _rc
                TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${_exe} --gtest_list_tests failed (${_rc}):\n${_out}\n${_err}")
endif()
# The comments of typed and parameterised tests ("# GetParam() = ...") may hold any character: dropped first.
string(REGEX REPLACE "#[^\n]*" "" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
# A suite whose every test was skipped (a tool it needs is missing) shows as skipped: GoogleTest's summary then passed
# none and ends with the list of the skipped ones (and the count of disabled tests). A failure, or a report after the
# summary (a sanitizer's at exit), follows that list: the suite then stays failed, and one that passed some stays
# passed.
string(CONCAT _skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]+\n)+"
                       "(\n  YOU HAVE [0-9]+ DISABLED TESTS?\n\n)?$")
set(_script "")
set(_suite "")
set(_suite_threads FALSE)
set(_suite_tests "")
# _norva_add_test(NAME FILTER COST): a test of the suite, with its labels.
macro(_norva_add_test _name _filter _cost)
  string(APPEND _script
    "add_test([==[${_name}]==] [==[${_exe}]==] [==[--gtest_filter=${_filter}]==])\n"
    "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${_dir}]==] LABELS [==[${_l}]==]\n"
    "  SKIP_REGULAR_EXPRESSION [==[${_skipped}]==]${_cost})\n")
endmacro()
macro(_norva_flush_suite)
  if(_suite)
    set(_l ${_labels})
    foreach(_pair IN LISTS _suite_labels)
      string(REPLACE "=" ";" _kv "${_pair}")
      list(GET _kv 0 _k)
      list(GET _kv 1 _v)
      if(_suite STREQUAL _k)
        list(APPEND _l ${_v})
      endif()
    endforeach()
    if(_suite_threads)
      list(APPEND _l threads)
    endif()
    list(REMOVE_DUPLICATES _l)
    set(_seconds "")
    foreach(_pair IN LISTS _suite_costs)
      string(REPLACE "=" ";" _kv "${_pair}")
      list(GET _kv 0 _k)
      list(GET _kv 1 _v)
      if(_suite STREQUAL _k)
        set(_seconds ${_v})
      endif()
    endforeach()
    list(FIND _split_suites "${_suite}" _split)
    if(_split GREATER -1 AND _suite_tests)
      set(_cost "")
      if(_seconds)
        list(LENGTH _suite_tests _n)
        math(EXPR _share "(${_seconds} + ${_n} - 1) / ${_n}")
        set(_cost " COST ${_share}")
      endif()
      foreach(_test IN LISTS _suite_tests)
        _norva_add_test("${_suite}.${_test}" "${_suite}.${_test}" "${_cost}")
      endforeach()
    else()
      set(_cost "")
      if(_seconds)
        set(_cost " COST ${_seconds}")
      endif()
      _norva_add_test("${_suite}.*" "${_suite}.*" "${_cost}")
    endif()
  endif()
endmacro()
foreach(_line IN LISTS _lines)
  string(STRIP "${_line}" _name)
  if(_name STREQUAL "")
    continue()
  endif()
  if(_line MATCHES "^  ")
    # A disabled test runs only when asked for by name: it is not registered alone.
    if(NOT _name MATCHES "^DISABLED_")
      list(APPEND _suite_tests "${_name}")
    endif()
    if(_suite)
      foreach(_pattern IN LISTS _threads)
        if("${_suite}.${_name}" MATCHES "^${_pattern}$")
          set(_suite_threads TRUE)
        endif()
      endforeach()
    endif()
  elseif(_name MATCHES "^(.+)\\.$")
    _norva_flush_suite()
    set(_suite "${CMAKE_MATCH_1}")
    set(_suite_threads FALSE)
    set(_suite_tests "")
  endif()
endforeach()
_norva_flush_suite()
file(WRITE ${CTEST_FILE} "${_script}")
