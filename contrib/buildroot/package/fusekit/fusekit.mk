################################################################################
#
# fusekit
#
################################################################################

# Point FUSEKIT_SITE at the fusekit repository your tree uses, and add its hash to fusekit.hash.
FUSEKIT_VERSION = 1.0.0
FUSEKIT_SITE = https://git.example.invalid/fusekit.git
FUSEKIT_SITE_METHOD = git
FUSEKIT_LICENSE = PROPRIETARY
FUSEKIT_INSTALL_STAGING = YES

# The options of the project's own cross build (debian/rules uses the same).
FUSEKIT_CONF_OPTS = -DFUSEKIT_TESTS=OFF -DFUSEKIT_BENCHMARKS=OFF -DFUSEKIT_WERROR=OFF \
	-DCMAKE_SKIP_INSTALL_RPATH=ON \
	-DFUSEKIT_SYSTEMD_UNIT_DIR=/usr/lib/systemd/system

# What the package leaves on the target once Buildroot has removed headers, pkg-config and CMake
# files and manual pages: the libraries, the programs, the units and their script, and the
# update engines' adapters when selected. Checked after the install, so that a file the build
# stops installing fails the build here rather than on a board.
FUSEKIT_TARGET_FILES = \
	usr/lib/libfusekit.so usr/lib/libfusekit.so.1 usr/lib/libfusekit.so.1.0.0 \
	usr/lib/libboardi2c.so usr/lib/libboardi2c.so.1 usr/lib/libboardi2c.so.1.0.0 \
	usr/lib/libboardutil.so.1 usr/lib/libboardutil.so.1.0.0 \
	usr/sbin/fuseupdate usr/sbin/fusekit usr/bin/fusekit-check-jed \
	usr/libexec/fusekit/fuseupdate-dropped
FUSEKIT_SYSTEMD_FILES = \
	usr/lib/systemd/system/fuseupdate.path usr/lib/systemd/system/fuseupdate.service \
	usr/lib/systemd/system/fusekit-recover.service
FUSEKIT_MENDER_FILES = \
	usr/share/mender/modules/v3/fusekit-cpld usr/bin/fusekit-cpld-artifact-gen
FUSEKIT_SWUPDATE_FILES = \
	usr/share/lua/5.3/fusekit_cpld_handler.lua \
	usr/share/fusekit/swupdate/sw-description.example usr/bin/fusekit-cpld-swu-gen

ifeq ($(BR2_INIT_SYSTEMD),y)
FUSEKIT_TARGET_FILES += $(FUSEKIT_SYSTEMD_FILES)
else
FUSEKIT_REMOVED_FILES += $(FUSEKIT_SYSTEMD_FILES)
endif
ifeq ($(BR2_PACKAGE_FUSEKIT_MENDER),y)
FUSEKIT_TARGET_FILES += $(FUSEKIT_MENDER_FILES)
else
FUSEKIT_REMOVED_FILES += $(FUSEKIT_MENDER_FILES)
endif
ifeq ($(BR2_PACKAGE_FUSEKIT_SWUPDATE),y)
FUSEKIT_TARGET_FILES += $(FUSEKIT_SWUPDATE_FILES)
else
FUSEKIT_REMOVED_FILES += $(FUSEKIT_SWUPDATE_FILES)
endif

define FUSEKIT_REMOVE_UNSELECTED
	rm -f $(addprefix $(TARGET_DIR)/,$(FUSEKIT_REMOVED_FILES))
endef
FUSEKIT_POST_INSTALL_TARGET_HOOKS += FUSEKIT_REMOVE_UNSELECTED

define FUSEKIT_CHECK_TARGET_FILES
	$(foreach f,$(FUSEKIT_TARGET_FILES),\
		test -e $(TARGET_DIR)/$(f) || { echo "fusekit: $(f) not installed"; exit 1; }$(sep))
endef
FUSEKIT_POST_INSTALL_TARGET_HOOKS += FUSEKIT_CHECK_TARGET_FILES

# The units are installed, never enabled: the image enables fuseupdate.path when it wants updates
# by file drop, and fusekit-recover.service to finish at boot an update that a power cut stopped
# (systemctl enable in a post-build script, or a preset).

$(eval $(cmake-package))
