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

# README's rule block, pasted into a filter table as a reader would paste
# it, trailing comments and all, must be accepted as it stands.
set(marker "`examples/rules.txt` is that receiver's filter table:\n\n```\n")
string(FIND "${readme}" "${marker}" block_at)
if(block_at EQUAL -1)
  message(FATAL_ERROR "README.md no longer shows the rules of examples/rules.txt")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR block_at "${block_at} + ${marker_length}")
string(SUBSTRING "${readme}" ${block_at} -1 block)
string(FIND "${block}" "```" block_end)
string(SUBSTRING "${block}" 0 ${block_end} block)
set(pasted ${OUTPUT}.readme-rules.txt)
file(WRITE ${pasted} "*filter\n${block}COMMIT\n")
execute_process(
  COMMAND ${VESKORIN} replay ${pasted} examples/capture.pcap
  WORKING_DIRECTORY ${SOURCE}
  OUTPUT_QUIET
  ERROR_VARIABLE pasted_errors
  RESULT_VARIABLE pasted_status)
if(NOT pasted_status EQUAL 0)
  message(FATAL_ERROR "README's rule block does not replay as shown:\n${pasted_errors}")
endif()
