# Install-time part of the desktop entry: writes share/applications/gatemoor.desktop with
# Exec= the installed program's full path, known only now (`--prefix`); honours DESTDIR.
# Set before it runs: GATEMOOR_DESKTOP_ENTRY (the source entry), GATEMOOR_BINDIR and
# GATEMOOR_DATADIR (relative to the prefix).
set(gatemoor_exec "${CMAKE_INSTALL_PREFIX}/${GATEMOOR_BINDIR}/gatemoor")
# Inside a quoted argument of Exec= the characters " ` $ and \ are escaped with a
# backslash and % is doubled; the value as a whole then escapes \ once more.
string(REPLACE "\\" "\\\\" gatemoor_exec "${gatemoor_exec}")
foreach(special "\"" "`" "\$")
  string(REPLACE "${special}" "\\${special}" gatemoor_exec "${gatemoor_exec}")
endforeach()
string(REPLACE "%" "%%" gatemoor_exec "${gatemoor_exec}")
string(REPLACE "\\" "\\\\" gatemoor_exec "${gatemoor_exec}")

file(READ "${GATEMOOR_DESKTOP_ENTRY}" gatemoor_entry)
string(FIND "${gatemoor_entry}" "\nExec=gatemoor\n" gatemoor_at)
if(gatemoor_at EQUAL -1)
  message(FATAL_ERROR "${GATEMOOR_DESKTOP_ENTRY} has no line Exec=gatemoor")
endif()
string(REPLACE "\nExec=gatemoor\n" "\nExec=\"${gatemoor_exec}\"\n" gatemoor_entry "${gatemoor_entry}")

set(gatemoor_target
    "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${GATEMOOR_DATADIR}/applications/gatemoor.desktop")
message(STATUS "Installing: ${gatemoor_target}")
file(WRITE "${gatemoor_target}" "${gatemoor_entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${gatemoor_target}")
