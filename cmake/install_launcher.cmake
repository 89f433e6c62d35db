# Run by `cmake --install` (see install.cmake): the command's link and the application launcher.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(link "${prefix}/bin/tillgrove")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "${prefix}/bin")
file(CREATE_LINK "../${TG_INSTALL_FOLDER}/tillgrove" "${link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_PREFIX}/bin/tillgrove")

# The Exec value is the program's path in double quotes: `"`, `` ` ``, `$` and `\` escaped by a
# backslash and `%` doubled, then every backslash doubled again by the file format.
set(exec "${CMAKE_INSTALL_PREFIX}/${TG_INSTALL_FOLDER}/tillgrove")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
set(TG_LAUNCHER_EXEC "\"${exec}\"")
# Named after the application's identifier, as desktops match a running window to its launcher.
set(launcher "${TG_LAUNCHER_STAGING}/com.fennawick.tillgrove.desktop.desktop")
configure_file("${TG_LAUNCHER_TEMPLATE}" "${launcher}" @ONLY)
file(INSTALL "${launcher}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
