# Makes kelvane's manual page from its own --help and --version, naming the installed reference
# where a program run from its build tree names the one in the sources.
#   cmake -DHELP2MAN=... -DPROGRAM=... -DREFERENCE=... -DOUTPUT=....1.gz -P manpage.cmake
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1
          "--name=run a volunteer-computing job's virtual machine under VirtualBox" ${PROGRAM}
  OUTPUT_VARIABLE page RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR page STREQUAL "")
  message(FATAL_ERROR "help2man could not read ${PROGRAM} --help (${rc})")
endif()
# As help2man writes them: a minus is escaped.
set(source_reference "docs/job\\-authors.md in kelvane's sources")
string(REPLACE "-" "\\-" REFERENCE "${REFERENCE}")
string(FIND "${page}" "${source_reference}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PROGRAM} --help no longer names '${source_reference}'")
endif()
string(REPLACE "${source_reference}" "${REFERENCE}" page "${page}")
get_filename_component(dir ${OUTPUT} DIRECTORY)
get_filename_component(name ${OUTPUT} NAME_WE)
file(WRITE ${dir}/${name}.1 "${page}")
# No name or time stamp in the gzip header, and the most compression: Debian asks both.
execute_process(COMMAND gzip -9nf ${dir}/${name}.1 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${dir}/${name}.1")
endif()
