# What `cmake --install` puts in place: the program, its manual page, the
# README, the systemd units, the cron example and the environment file. The
# units and the cron line name the paths this build installs to. The Debian
# package (debian/) installs through these same rules.

include(GNUInstallDirs)

# Debian keeps its units under /lib until the /usr merge is complete.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(LOOPBAK_UNIT_DEFAULT /lib/systemd/system)
else()
  set(LOOPBAK_UNIT_DEFAULT ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(LOOPBAK_SYSTEMD_UNITDIR ${LOOPBAK_UNIT_DEFAULT} CACHE PATH "Where the systemd units go")

set(LOOPBAK_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/loopbak)
set(LOOPBAK_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/loopbak)

# The plain units and the templates share their settings; each shared block
# is written once, in contrib/*-common.in and contrib/service-hardening.in.
file(READ ${CMAKE_SOURCE_DIR}/contrib/service-hardening.in LOOPBAK_SERVICE_HARDENING)
file(READ ${CMAKE_SOURCE_DIR}/contrib/path-common.in LOOPBAK_PATH_COMMON)
file(READ ${CMAKE_SOURCE_DIR}/contrib/timer-common.in LOOPBAK_TIMER_COMMON)
foreach(common LOOPBAK_SERVICE_HARDENING LOOPBAK_PATH_COMMON LOOPBAK_TIMER_COMMON)
  string(STRIP "${${common}}" ${common})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  contrib/service-hardening.in contrib/path-common.in contrib/timer-common.in)

set(LOOPBAK_UNITS
  loopbak.service loopbak.path loopbak.timer loopbak@.service loopbak@.path loopbak@.timer)
set(LOOPBAK_UNIT_FILES)
foreach(unit ${LOOPBAK_UNITS} loopbak.cron)
  configure_file(contrib/${unit}.in ${CMAKE_BINARY_DIR}/contrib/${unit} @ONLY)
  if(NOT unit STREQUAL "loopbak.cron")
    list(APPEND LOOPBAK_UNIT_FILES ${CMAKE_BINARY_DIR}/contrib/${unit})
  endif()
endforeach()

install(TARGETS loopbak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES doc/loopbak.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${LOOPBAK_UNIT_FILES} DESTINATION ${LOOPBAK_SYSTEMD_UNITDIR})
install(FILES ${CMAKE_BINARY_DIR}/contrib/loopbak.cron DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES contrib/loopbak.default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
        RENAME loopbak)
