# Regenerates the error table and codes into OUT and fails when either differs
# from the committed file.
#   cmake -DPYTHON=... -DSOURCE_DIR=<repository> -DTABLE=... -DCODES=... -DOUT=<dir> -P check_generated.cmake
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/scripts/gen_errarr.py ${OUT}/ErrorTable.inc ${OUT}/MOTRUCodes.h
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scripts/gen_errarr.py failed")
endif()
foreach(pair "ErrorTable.inc;${TABLE}" "MOTRUCodes.h;${CODES}")
  list(GET pair 0 name)
  list(GET pair 1 committed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${committed} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${committed} differs from what scripts/gen_errarr.py makes (${OUT}/${name})")
  endif()
endforeach()
