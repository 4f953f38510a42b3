# Replays the example of examples/ as README shows it, from the source
# tree, and compares the output with examples/expected.txt.
#   cmake -DVESKORIN=... -DSOURCE=... -DOUTPUT=... -P tools_example.cmake
execute_process(
  COMMAND ${VESKORIN} replay examples/rules.txt examples/capture.pcap --control examples/control.txt --drain
  WORKING_DIRECTORY ${SOURCE}
  OUTPUT_FILE ${OUTPUT}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example replay exited with ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${SOURCE}/examples/expected.txt
                RESULT_VARIABLE differs)
if(differs)
  execute_process(COMMAND diff -u ${SOURCE}/examples/expected.txt ${OUTPUT})
  message(FATAL_ERROR "the example's output differs from examples/expected.txt")
endif()

# README shows the same output; keep the two from drifting apart.
file(READ ${SOURCE}/examples/expected.txt expected)
file(READ ${SOURCE}/README.md readme)
string(FIND "${readme}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not show the output of examples/expected.txt")
endif()
