# The per-user install, `cmake --install BUILD --prefix ~/.local`:
#   lib/tillgrove/tillgrove            the program's stable path; updates put their version folders
#   lib/tillgrove/tillgrove-shell.so   and the link in front of them here, beside the window module
#   bin/tillgrove                      a relative link to it, the command on PATH
#   share/applications/<id>.desktop    the application launcher
#   share/icons/hicolor/*/apps/        the program's icon in the user's theme
# `tillgrove uninstall` finds these places from the program's own path and removes them.

set(TG_INSTALL_FOLDER lib/tillgrove)

# An update leaves the stable path a link into a version folder: the install puts a file there again
# and never writes through the link into a version that may be running.
install(CODE "
    set(program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TG_INSTALL_FOLDER}/tillgrove\")
    if(IS_SYMLINK \"\${program}\")
        file(REMOVE \"\${program}\")
    endif()
")
install(TARGETS tillgrove RUNTIME DESTINATION ${TG_INSTALL_FOLDER})
if(TG_BUILD_SHELL)
    install(TARGETS tillgrove-shell LIBRARY DESTINATION ${TG_INSTALL_FOLDER})
endif()

foreach(size 16 32 48 64 128 256)
    install(FILES resources/icons/tillgrove-${size}.png
            DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME tillgrove.png)
endforeach()
install(FILES resources/icons/tillgrove.svg DESTINATION share/icons/hicolor/scalable/apps)

# The link and the launcher name the prefix the install is made into, known only then.
install(CODE "
    set(TG_INSTALL_FOLDER \"${TG_INSTALL_FOLDER}\")
    set(TG_LAUNCHER_TEMPLATE \"${PROJECT_SOURCE_DIR}/resources/launcher.desktop.in\")
    set(TG_LAUNCHER_STAGING \"${PROJECT_BINARY_DIR}/launcher\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_launcher.cmake\")
")
