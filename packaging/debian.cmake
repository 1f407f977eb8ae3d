# The Debian packages (cpack -G DEB), one for each component of the install rules, so that an
# operator's PC takes no Tango or EPICS library and a control system's machine that runs a
# device server or a script takes no Qt. Read at the end of the top folder, once every folder
# has added its install rules, so that the device servers' packages are there where they
# were built.
#
# The packages were one, ravlenctrl, up to 1.0.0.10. The files that left it for another
# package are taken over with Replaces and Breaks on the ravlenctrl before the split, so that
# an upgrade moves them without a conflict and never leaves the old package half there.

# Read in the top folder's scope, where the names set in packaging/ are not: the ones used
# here are spelt out.
set(split_version 1.0.0.10+2)
set(before_split "ravlenctrl (<< ${split_version})")

set(components program sim python)
if(TARGET RavlenTubeDS)
  list(APPEND components tango)
endif()
if(TARGET ravlen-ca)
  list(APPEND components epics)
  ravlen_service_package(epics ravlenctrl-epics ravlen-ca.service)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${components})
set(CPACK_PACKAGE_NAME ravlenctrl)
set(CPACK_PACKAGE_VERSION ${RAVLEN_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_CONTACT ${RAVLEN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Stripping keeps the version block: it is a section of its own, not a symbol or debug data.
set(CPACK_STRIP_FILES TRUE)
# strip leaves the compilers' notes in .comment; Debian's own packages drop them too.
set(CPACK_PRE_BUILD_SCRIPTS ${RAVLEN_PACKAGING_SOURCE}/drop_comments.cmake)
set(CPACK_RAVLEN_OBJCOPY ${CMAKE_OBJCOPY})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ravlenctrl)
set(CPACK_DEBIAN_PACKAGE_VERSION ${RAVLEN_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${RAVLEN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names, for each package, the libraries its own programs and drivers link,
# each once and with its version: libftdi1-2 for the libftdi1 driver in ravlenctrl, the
# Tango libraries in ravlenctrl-tango alone (the package test makes sure).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(common_description "
RavlenCtrl connects to a Ravlen miniature X-ray tube's controller board over
USB, sets the tube voltage and emission current, switches the high voltage on
and off with the safety interlock closed, and shows voltage, current, power,
board temperature and interlock state once a second. Scripts and control
systems reach it through an instrument command interface on a local socket
(TCP when asked for), with the operator's permission for anything that acts.
.
")

# --- ravlenctrl: the operator's program ---
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME ravlenctrl)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS ravlenctrl-sim)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SUGGESTS "python3-ravlen, ravlenctrl-tango")
# Has udev look at a controller that was plugged in before the package came.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA ${RAVLEN_PACKAGING_SOURCE}/postinst)
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "control program for Ravlen miniature X-ray tubes${common_description}\
This package holds the program, a driver for real hardware on Debian's libftdi1
with its launcher and a read-only probe (ravlen-usb, ravlen-usb-probe), a
desktop entry that starts the program through ravlen-usb, and a udev rule that
gives the user at the seat and the plugdev group access to the controller's USB
chip (and, to install by choice, one that keeps the kernel's serial driver off
it for the chip maker's library). ravlen-usb prefers the chip maker's D2XX
library where one is installed; README.md says where it goes.")

# --- ravlenctrl-sim: the board simulator ---
set(CPACK_DEBIAN_SIM_PACKAGE_NAME ravlenctrl-sim)
set(CPACK_DEBIAN_SIM_PACKAGE_SUGGESTS ravlenctrl)
set(CPACK_DEBIAN_SIM_PACKAGE_REPLACES ${before_split})
set(CPACK_DEBIAN_SIM_PACKAGE_BREAKS ${before_split})
set(CPACK_DEBIAN_SIM_DESCRIPTION "board simulator for RavlenCtrl${common_description}\
This package holds a simulator of the controller board, to run the program
without hardware: ravlen-sim starts RavlenCtrl on a simulated board, and
ravlen-simctl sets the simulated board's state (the interlock, faults) while
it runs. The simulator's driver library serves only programs started by
ravlen-sim.")

# --- python3-ravlen: the Python client ---
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ravlen)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Pure Python on Debian's python3, which no linked library names.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any")
set(CPACK_DEBIAN_PYTHON_PACKAGE_REPLACES ${before_split})
set(CPACK_DEBIAN_PYTHON_PACKAGE_BREAKS ${before_split})
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${RAVLEN_PACKAGING_SOURCE}/python3-ravlen/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python client of RavlenCtrl's command interface${common_description}\
This package holds the Python module ravlen, a client of that interface, and
the command-line tool ravlen-ctl built on it, for scripts on the operator's PC
or, over TCP, on another machine.")

# --- ravlenctrl-tango: the Tango device server ---
set(CPACK_DEBIAN_TANGO_PACKAGE_NAME ravlenctrl-tango)
# systemd-sysusers makes the account the servers run as (postinst).
set(CPACK_DEBIAN_TANGO_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
set(CPACK_DEBIAN_TANGO_PACKAGE_REPLACES ${before_split})
set(CPACK_DEBIAN_TANGO_PACKAGE_BREAKS ${before_split})
set(CPACK_DEBIAN_TANGO_DESCRIPTION "Tango device server for RavlenCtrl${common_description}\
This package holds RavlenTubeDS, a Tango device server whose device reads and
commands the tube through a running RavlenCtrl, on this machine or over TCP,
and the systemd unit template ravlen-tango@.service, which runs one server
instance as a service under the system user ravlen.")
# Their maintainer scripts come from ravlen_service_package (CMakeLists.txt).

# --- ravlenctrl-epics: the Channel Access server ---
set(CPACK_DEBIAN_EPICS_PACKAGE_NAME ravlenctrl-epics)
set(CPACK_DEBIAN_EPICS_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers")
set(CPACK_DEBIAN_EPICS_DESCRIPTION "EPICS Channel Access server for RavlenCtrl${common_description}\
This package holds ravlen-ca, a Channel Access server whose process variables
read and command the tube through a running RavlenCtrl, and its systemd unit,
which runs it as a service under the system user ravlen.")

set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/_CPack_Packages/")

include(CPack)
