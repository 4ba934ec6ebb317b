# Writes the dkmgt(1) manual page from the tool's own help, so that the two
# never disagree: the top help gives the name, the options and the exit
# status; each command's help (found through the "Subcommands:" lists) becomes
# a subsection.
# The exit statuses in detail, EXAMPLES, FILES and SEE ALSO, which the help
# does not hold, are written by hand in SECTIONS (roff), appended as they stand.
#   cmake -DTOOL=<dkmgt> [-DEMULATOR=<runner>] -DVERSION=<x.y.z> -DSECTIONS=<sections.roff>
#         -DOUTPUT=<dkmgt.1> -P dkmgt-man.cmake
cmake_policy(SET CMP0007 NEW)  # keep the help's empty lines

function(tool_help out)  # command words...
  execute_process(COMMAND ${EMULATOR} ${TOOL} ${ARGN} --help
    OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dkmgt ${ARGN} --help failed (${rc}): ${err}")
  endif()
  if(text MATCHES ";")
    message(FATAL_ERROR "dkmgt ${ARGN} --help: a ';' in the help text, which this script cannot carry")
  endif()
  string(REGEX REPLACE "\n+$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Roff text: backslashes and minus signs escaped, no line starting a request.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The names listed under "Subcommands:".
function(subcommands out lines)
  set(names)
  set(in_list FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "Subcommands:")
      set(in_list TRUE)
    elseif(in_list AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
      list(APPEND names ${CMAKE_MATCH_1})
    elseif(in_list AND NOT line MATCHES "^ ")
      set(in_list FALSE)
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# One subsection per command, depth first: its description, then the rest
# of its help as it stands.
function(command_sections out)  # command words...
  tool_help(lines ${ARGN})
  list(POP_FRONT lines description)
  string(REPLACE ";" " " name "dkmgt;${ARGN}")
  roff(description "${description}")
  set(page ".SS \"${name}\"\n${description}\n.PP\n.nf\n")
  foreach(line IN LISTS lines)
    roff(line "${line}")
    string(APPEND page "${line}\n")
  endforeach()
  string(APPEND page ".fi\n")
  subcommands(subs "${lines}")
  foreach(sub IN LISTS subs)
    command_sections(sub_page ${ARGN} ${sub})
    string(APPEND page "${sub_page}")
  endforeach()
  set(${out} "${page}" PARENT_SCOPE)
endfunction()

tool_help(top)
list(GET top 0 summary)
string(REGEX REPLACE "^dkmgt: *" "" summary "${summary}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
set(exit_status "")
set(options "")
set(in_options FALSE)
set(in_exit FALSE)
foreach(line IN LISTS top)
  if(line MATCHES "^Exit status: (.*)$")
    set(exit_status "${CMAKE_MATCH_1}")
    set(in_exit TRUE)
  elseif(in_exit AND NOT line STREQUAL "" AND NOT line MATCHES "^Usage:")
    # The sentence goes on over the next lines of the help.
    string(APPEND exit_status " ${line}")
  elseif(line STREQUAL "Options:")
    set(in_options TRUE)
  elseif(in_options AND line MATCHES "^ ")
    roff(line "${line}")
    string(APPEND options "${line}\n")
  else()
    set(in_options FALSE)
    set(in_exit FALSE)
  endif()
endforeach()
if(exit_status STREQUAL "" OR options STREQUAL "")
  message(FATAL_ERROR "dkmgt --help has no \"Exit status:\" line or no \"Options:\" list")
endif()

file(READ "${SECTIONS}" sections)
roff(summary "${summary}")
roff(exit_status "${exit_status}")
roff(version "${VERSION}")
subcommands(commands "${top}")
set(command_pages "")
foreach(command IN LISTS commands)
  command_sections(page ${command})
  string(APPEND command_pages "${page}")
endforeach()

file(WRITE "${OUTPUT}" ".\\\" Generated from dkmgt --help and sections.roff by dkmgt-man.cmake; do not edit.
.TH DKMGT 1 \"\" \"dkmgt ${version}\" \"User Commands\"
.SH NAME
dkmgt \\- ${summary}
.SH SYNOPSIS
.B dkmgt
[\\fB\\-v\\fR] \\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]
.br
.B dkmgt \\-\\-help
.br
.B dkmgt \\-\\-version
.SH DESCRIPTION
.B dkmgt
builds flash images and signed upgrade images from a firmware model in JSON,
inspects them, says whether a device accepts an upgrade image, shows and
applies an upgrade to a flash image file in place, copies single partitions
in and out of a flash image file and writes the library's text reports.
Every command prints its own help with \\fB\\-\\-help\\fR; OPTIONS and COMMANDS
below are that help.
.SH OPTIONS
.nf
${options}.fi
.SH COMMANDS
${command_pages}.SH \"EXIT STATUS\"
In brief: ${exit_status}
${sections}")
