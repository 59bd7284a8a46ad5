SUMMARY = "Reprogram and inspect a board's CPLD over I2C"
DESCRIPTION = "fuseupdate updates the board's flash-based CPLD from a JEDEC fuse file, \
unattended, and reports every step through progress, status, result and marker files; \
fusekit probes, verifies, reads back and updates a device on any bus and address; \
libfusekit is the C library behind both."
SECTION = "console/utils"
LICENSE = "CLOSED"

# Point SRC_URI and SRCREV at the fusekit repository your layer uses.
SRC_URI = "git://git.example.invalid/fusekit.git;protocol=https;branch=main"
SRCREV = "${AUTOREV}"
S = "${WORKDIR}/git"

inherit cmake pkgconfig systemd

# The options of the project's own cross build (debian/rules uses the same); the units go where
# this distribution keeps them.
EXTRA_OECMAKE = "-DFUSEKIT_TESTS=OFF -DFUSEKIT_BENCHMARKS=OFF -DFUSEKIT_WERROR=OFF \
                 -DCMAKE_SKIP_INSTALL_RPATH=ON \
                 -DFUSEKIT_SYSTEMD_UNIT_DIR=${systemd_system_unitdir}"

# Split the way a board needs it: the libraries on their own, the programs, the development
# files, and each update engine's adapter in a package that depends on that engine. A board
# with its own board I2C library (soname libboardi2c.so.1) drops libboardi2c from its image
# and lets its own recipe RPROVIDE it.
PACKAGES =+ "libfusekit libboardi2c libboardutil ${PN}-mender ${PN}-swupdate"

FILES:libfusekit = "${libdir}/libfusekit.so.1 ${libdir}/libfusekit.so.1.0.0"
FILES:libboardi2c = "${libdir}/libboardi2c.so.1 ${libdir}/libboardi2c.so.1.0.0"
FILES:libboardutil = "${libdir}/libboardutil.so.1 ${libdir}/libboardutil.so.1.0.0"
FILES:${PN} = "${sbindir}/fuseupdate ${sbindir}/fusekit ${bindir}/fusekit-check-jed \
               ${libexecdir}/fusekit/fuseupdate-dropped \
               ${systemd_system_unitdir}/fuseupdate.path \
               ${systemd_system_unitdir}/fuseupdate.service \
               ${systemd_system_unitdir}/fusekit-recover.service"
FILES:${PN}-dev = "${includedir}/fusekit/fusekit.h ${includedir}/fusekit/result_code.h \
                   ${libdir}/libfusekit.so ${libdir}/libboardi2c.so \
                   ${libdir}/pkgconfig/fusekit.pc ${libdir}/cmake/fusekit"
FILES:${PN}-doc = "${mandir}/man1/fusekit-check-jed.1 ${mandir}/man8/fuseupdate.8 \
                   ${mandir}/man8/fusekit.8 ${mandir}/man1/fusekit-cpld-artifact-gen.1 \
                   ${mandir}/man1/fusekit-cpld-swu-gen.1"
FILES:${PN}-mender = "${datadir}/mender/modules/v3/fusekit-cpld \
                      ${bindir}/fusekit-cpld-artifact-gen"
FILES:${PN}-swupdate = "${datadir}/lua/5.3/fusekit_cpld_handler.lua \
                        ${datadir}/fusekit/swupdate/sw-description.example \
                        ${bindir}/fusekit-cpld-swu-gen"

RDEPENDS:${PN}-mender = "${PN} mender-client"
RDEPENDS:${PN}-swupdate = "${PN} swupdate"

# The path unit starts an update when a fuse file is dropped at /var/cpld.jed, and
# fusekit-recover.service finishes at boot an update that a power cut stopped; the image enables
# them when it wants that. Installing never starts an update.
SYSTEMD_PACKAGES = "${PN}"
SYSTEMD_SERVICE:${PN} = "fuseupdate.path fusekit-recover.service"
SYSTEMD_AUTO_ENABLE = "disable"
