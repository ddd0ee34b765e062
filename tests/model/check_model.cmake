# Generates the verifier for one configuration of the model, compiles it and searches the whole
# state space. Fails on any assertion, invalid end state or an incomplete search.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(defines)
if(CONFIG STREQUAL "stray")
  set(defines -DSTRAY)
elseif(CONFIG MATCHES "^NO_")
  set(defines -D${CONFIG}) # a fault put in on purpose: the check must fail
endif()
execute_process(COMMAND ${SPIN} -a ${defines} ${MODEL} WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "spin -a failed:\n${out}")
endif()
execute_process(COMMAND ${CC} -w -O2 -DSAFETY -DCOLLAPSE -o pan pan.c WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compiling the verifier failed:\n${out}")
endif()
execute_process(COMMAND ./pan -m1000000 WORKING_DIRECTORY ${WORK}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT out MATCHES "errors: 0")
  message(FATAL_ERROR "the model has a counterexample; replay it with: cd ${WORK} && ${SPIN} -t -p ${defines} ${MODEL}")
endif()
if(out MATCHES "max search depth too small" OR out MATCHES "out of memory")
  message(FATAL_ERROR "the search did not cover the whole state space")
endif()
