# Installation as a desktop application, and the Debian package made from
# the same rules. Honours CMAKE_INSTALL_PREFIX (`cmake --install --prefix`)
# and DESTDIR; the package installs under /usr.
include(GNUInstallDirs)

# The files a desktop needs to list the program in its launcher: the
# launcher entry, the icons of the hicolor theme (drawn from the window icon
# by scripts/make-desktop-icons.py) and the AppStream description that
# software centres show.
set(VT_DATA_DIR ${CMAKE_SOURCE_DIR}/data)
install(TARGETS vantrel-terminal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VT_DATA_DIR}/vantrel-terminal.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${VT_DATA_DIR}/dev.vantrel.terminal.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${VT_DATA_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# A theme folder that already has an icon cache is searched through the
# cache alone, so a new icon stays invisible until the cache is rebuilt. Only
# an existing cache is refreshed: making one where there was none would hide
# the icons that later installs put there without refreshing it. Staged
# installs (DESTDIR, packages) leave this to the target system.
install(CODE [[
  set(vt_theme "${CMAKE_INSTALL_PREFIX}/share/icons/hicolor")
  if("$ENV{DESTDIR}" STREQUAL "" AND EXISTS "${vt_theme}/icon-theme.cache")
    find_program(VT_ICON_CACHE gtk-update-icon-cache)
    if(VT_ICON_CACHE)
      execute_process(COMMAND ${VT_ICON_CACHE} -q -t -f "${vt_theme}")
    endif()
  endif()
]])

# Installing and packaging take the program as it is built; they do not
# first build every test and benchmark (`make install` and `make package`
# build the program, and nothing else, before they install).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# `make package` (cpack) builds the Debian package from the rules above.
# Its dependencies are the packages of the shared libraries the program
# links, found by dpkg-shlibdeps, so they always match the build.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrel-terminal)
set(CPACK_PACKAGE_VENDOR "Vantrel Terminal developers")
set(CPACK_PACKAGE_CONTACT "Vantrel Terminal developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal and SSH client with a file browser")
set(CPACK_PACKAGE_DESCRIPTION
  "Vantrel Terminal opens local shells and SSH sessions in the tabs of one\n\
window. It keeps SSH profiles with their secrets in the system keyring,\n\
browses and transfers files over SFTP, screens commands against a table of\n\
dangerous-command rules and can ask an OpenAI-compatible service to propose\n\
shell commands.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Secrets are kept through the Secret Service on the session bus, which
# gnome-keyring provides on a default Debian desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
