# Turns a README of the source tree into the copy an installation ships, for a reader who
# has only the installed files: what holds only in a clone (between the lines
# "<!-- clone only -->" and "<!-- /clone only -->") is left out, commands lose their build/
# folder (the programs are on PATH), and links to the simulator's and the clients' READMEs
# follow their installed names.
# Usage: cmake -DIN=README.md -DOUT=installed/README.md -P installed_doc.cmake
cmake_minimum_required(VERSION 3.25)
file(READ ${IN} text)
set(open "<!-- clone only -->")
set(close "<!-- /clone only -->")
string(LENGTH "${close}" close_length)
while(TRUE)
  string(FIND "${text}" "${open}" from)
  if(from EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${text}" ${from} -1 rest)
  string(FIND "${rest}" "${close}" to)
  if(to EQUAL -1)
    message(FATAL_ERROR "${IN}: \"${open}\" without \"${close}\"")
  endif()
  string(SUBSTRING "${text}" 0 ${from} head)
  math(EXPR after "${to} + ${close_length}")
  string(SUBSTRING "${rest}" ${after} -1 tail)
  # The marker lines go with the block.
  string(REGEX REPLACE "^\n" "" tail "${tail}")
  set(text "${head}${tail}")
endwhile()
string(REGEX REPLACE "build/(RavlenCtrl|ravlen-simctl|ravlen-sim)" "\\1" text "${text}")
string(REPLACE "clients/ravlen-ctl" "ravlen-ctl" text "${text}")
string(REPLACE "sim/README.md" "README.simulator.md" text "${text}")
string(REPLACE "clients/README.md" "README.clients.md" text "${text}")
file(WRITE ${OUT} "${text}")
