# Run by cpack on the staged installation before it is packed: removes the .comment
# section (compiler identification, of no use at run time) from the programs and the
# simulator library. The version block is a section of its own and stays. Each package's
# files are staged in a folder of their own, COMPONENT/usr.
file(GLOB_RECURSE elves LIST_DIRECTORIES false
  ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/*/bin/*
  ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/*/lib/*.so)
foreach(f ${elves})
  # The programs only: a script (ravlen-ctl) has no sections.
  file(READ ${f} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  execute_process(COMMAND ${CPACK_RAVLEN_OBJCOPY} --remove-section=.comment ${f} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${f} failed")
  endif()
endforeach()
