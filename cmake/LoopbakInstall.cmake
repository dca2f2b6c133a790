# What `cmake --install` puts in place: the program, its manual page, the
# README, the systemd units and their helper, and the cron example. The units
# and the cron line name the paths this build installs to. The Debian package
# (debian/) installs through these same rules.

include(GNUInstallDirs)

set(LOOPBAK_SYSTEMD_UNITDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system
    CACHE PATH "Where the systemd units go")

set(LOOPBAK_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/loopbak)
set(LOOPBAK_RECHECK ${CMAKE_INSTALL_FULL_LIBEXECDIR}/loopbak/recheck)

# The services share their hardening, written once in
# contrib/service-hardening.in.
file(READ ${CMAKE_SOURCE_DIR}/contrib/service-hardening.in LOOPBAK_SERVICE_HARDENING)
string(STRIP "${LOOPBAK_SERVICE_HARDENING}" LOOPBAK_SERVICE_HARDENING)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS contrib/service-hardening.in)

set(LOOPBAK_UNITS loopbak@.service loopbak@.path loopbak@.timer loopbak-recheck@.service)
set(LOOPBAK_UNIT_FILES)
foreach(unit ${LOOPBAK_UNITS} loopbak.cron loopbak-recheck)
  configure_file(contrib/${unit}.in ${CMAKE_BINARY_DIR}/contrib/${unit} @ONLY)
  if(unit MATCHES "@")
    list(APPEND LOOPBAK_UNIT_FILES ${CMAKE_BINARY_DIR}/contrib/${unit})
  endif()
endforeach()

install(TARGETS loopbak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/loopbak.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${LOOPBAK_UNIT_FILES} DESTINATION ${LOOPBAK_SYSTEMD_UNITDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/contrib/loopbak-recheck
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/loopbak RENAME recheck)
install(FILES ${CMAKE_BINARY_DIR}/contrib/loopbak.cron DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
