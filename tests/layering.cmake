# The layers and what each folder may include.
#
#   cmake -DROOT=<source tree> -P tests/layering.cmake
#
# Reads every #include line, of both forms, of every source in every folder
# of the tree, and fails naming each line that breaks its folder's rule:
#
#   FILE:LINE: includes PATH, which FOLDER/ may not include
#
# A quoted include is a project path ("tree/interval.hpp"); so is an angle
# include whose first part names a project folder. Any other angle include
# is a system or library header. A folder that holds sources but has no rule
# here fails too, so that no new folder escapes the rules.
cmake_minimum_required(VERSION 3.25)

# The module is kernel code: a layer includes only the layers below it and
# the kernel boundary. control/ and xt/ are side by side, above lists/.
set(module_layers tree/ notify/ lists/ control/ xt/ module/)
set(boundary boundary/kernel.hpp)
set(allowed_tree tree/)
set(allowed_notify tree/ notify/ ${boundary})
set(allowed_lists tree/ notify/ lists/ ${boundary})
set(allowed_control tree/ notify/ lists/ control/ ${boundary})
set(allowed_xt tree/ notify/ lists/ xt/ ${boundary})
set(allowed_module ${module_layers} ${boundary})
# The boundary stands on nothing of the project.
set(allowed_boundary ${boundary})
# The user-space kernel implements the boundary and knows nothing else of
# the module.
set(allowed_kernel ${boundary} kernel/)
# Hosts of the module reach the kernel through its hosting interface only.
set(allowed_frontend ${module_layers} ${boundary} kernel/host.hpp frontend/)
# Talking to a running daemon: its sockets and the messages through them,
# which the daemon, the command and the bridge compile alike. It stands on
# the front end (records, addresses, the sockets' names) and the boundary.
set(allowed_client frontend/ ${boundary} client/)
# What a run of the filter tells (the report model and its writers) stands
# on the hosting library alone: the command and the daemon both report.
set(allowed_report ${allowed_frontend} report/)
# The capture reader turns frames into the report's packets.
set(allowed_captures ${allowed_report} captures/)
# The command stands on every library below it and on the bridge's, for
# `veskorin fleet`; nothing includes the command.
set(allowed_tools ${allowed_captures} client/ tools/ bridge/)
# The fleet's bridge is a client of the daemon's local sockets, like the
# commands: the hosting library and the commands' client side of those
# sockets (client/), never the daemon's insides nor the module.
set(allowed_bridge frontend/ ${boundary} client/ bridge/)
# The fast path stands on the hosting library as the daemon does: it
# compiles the daemon's rule set and the module's lists into the maps of
# its kernel-side program. The daemon's core drives it.
set(allowed_fastpath ${allowed_frontend} fastpath/)
# The daemon reports as a replay does, so it stands on the report library,
# never on the command. Inside it the layers run queue/ (where packets and
# time come from), core/ (the loop and the filter's state) and sockets/ (the
# local peers); each includes only those below it, and the program's own
# files (daemon/*.cpp) stand on all three.
set(allowed_daemon_queue ${allowed_report} client/ daemon/queue/)
set(allowed_daemon_core ${allowed_daemon_queue} daemon/core/ fastpath/)
set(allowed_daemon_sockets ${allowed_daemon_core} daemon/sockets/)
set(allowed_daemon ${allowed_daemon_sockets} daemon/options.hpp daemon/privilege.hpp
    daemon/run.hpp)
# The dry run reads captures as its packet queue; only the program names it,
# so the daemon's library never carries the capture reader.
set(allowed_daemon_dry_run ${allowed_daemon_queue} captures/)
set(allowed_daemon_program ${allowed_daemon} daemon/queue/dry_run_queue.hpp)
set(allowed_tests ANY)
set(allowed_bench ANY)
set(allowed_fuzz ANY)

# System headers of the module: only freestanding ones, and the boundary
# alone takes the platform's byte order and error numbers.
set(system_module cstddef cstdint cstring type_traits)
set(system_boundary ${system_module} arpa/inet.h cerrno)

set(folders boundary tree notify lists control xt module kernel frontend report captures client tools fastpath daemon bridge tests bench fuzz)

# True in `out` when `path` is one of `allowed`: a folder ("tree/") allows
# every path below it, a file only itself.
function(allows out path)
  set(${out} FALSE PARENT_SCOPE)
  foreach(entry IN LISTS ARGN)
    if(entry STREQUAL "ANY" OR path STREQUAL entry)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    string(LENGTH "${entry}" length)
    string(SUBSTRING "${path}" 0 ${length} start)
    if(entry MATCHES "/$" AND start STREQUAL entry)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The lines of `file`, one list element each, empty lines kept. The
# characters that a list treats specially become others, which no include
# path holds.
function(read_lines out file)
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\\" "/" text "${text}")
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Appends to `failed` a line for every include of `file` (a path from the
# root) that `folder` may not include.
function(check_file folder file)
  set(system ${system_module})
  if(file STREQUAL boundary)
    set(system ${system_boundary})
  endif()
  list(FIND module_layers "${folder}/" in_module)
  set(rule ${folder})
  set(where ${folder})
  if(file MATCHES "^daemon/(queue|core|sockets)/")
    set(where daemon/${CMAKE_MATCH_1})
  endif()
  if(file STREQUAL "daemon/main.cpp")
    set(rule daemon_program)
  elseif(file MATCHES "^daemon/queue/dry_run_queue\\.")
    set(rule daemon_dry_run)
  elseif(file MATCHES "^daemon/(queue|core|sockets)/")
    set(rule daemon_${CMAKE_MATCH_1})
  endif()
  read_lines(lines "${ROOT}/${file}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]*)[>\"]")
      continue()
    endif()
    set(form "${CMAKE_MATCH_1}")
    set(path "${CMAKE_MATCH_2}")
    set(project FALSE)
    if(form STREQUAL "\"")
      set(project TRUE)
    elseif(path MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST folders)
      set(project TRUE)
    endif()
    if(project)
      allows(ok "${path}" ${allowed_${rule}})
      set(shown "${path}")
    elseif(in_module GREATER_EQUAL 0)
      set(ok FALSE)
      if(path IN_LIST system)
        set(ok TRUE)
      endif()
      set(shown "<${path}>")
    else()
      set(ok TRUE)
    endif()
    if(NOT ok)
      string(APPEND failed "${file}:${number}: includes ${shown}, which ${where}/ may not include\n")
    endif()
  endforeach()
  set(failed "${failed}" PARENT_SCOPE)
endfunction()

set(failed "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE files RELATIVE ${ROOT}
       ${ROOT}/${folder}/*.hpp ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cc)
  list(SORT files)
  foreach(file IN LISTS files)
    check_file(${folder} ${file})
  endforeach()
endforeach()

# Every folder keeps its sources at its top, so a folder without a rule is
# seen there; build trees have none.
file(GLOB entries LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY ${ROOT}/${entry} AND NOT entry IN_LIST folders)
    file(GLOB sources ${ROOT}/${entry}/*.hpp ${ROOT}/${entry}/*.cpp ${ROOT}/${entry}/*.h
         ${ROOT}/${entry}/*.cc)
    if(sources)
      string(APPEND failed "${entry}/: a folder of sources without a layering rule\n")
    endif()
  endif()
endforeach()

if(failed)
  message(NOTICE "${failed}")
  message(FATAL_ERROR "layering broken: each line above names an include that its folder may not make")
endif()
