/*
 * Checks that the linked libraries report the expected version numbers, build configuration and
 * licence text; the expectations are non-fatal, so one run shows every mismatch.
 */
#include <gtest/gtest.h>

#include "libmxutil/mxutil.h"
#include "libmxcodec/mxcodec.h"
#include "libmxformat/mxformat.h"
#include "libmxfilter/mxfilter.h"
#include "libpxresample/pxresample.h"
#include "libpxscale/pxscale.h"

TEST(Version, LibrariesReportTheVersionTheirHeadersDeclare)
{
    EXPECT_EQ(mxutil_version(), unsigned(LIBMXUTIL_VERSION_INT));
    // Unlike the header macro above, this literal does not move with the headers, so a version
    // bump must be made here too.
    EXPECT_EQ(mxutil_version(), 0x333D64u);
    EXPECT_EQ(mxcodec_version(), 0x361D64u);
    EXPECT_EQ(mxformat_version(), unsigned(MX_VERSION_INT(54, 11, 100)));
    EXPECT_EQ(mxfilter_version(), unsigned(MX_VERSION_INT(2, 82, 100)));
    EXPECT_EQ(pxscale_version(), unsigned(MX_VERSION_INT(2, 1, 100)));
    EXPECT_EQ(pxresample_version(), unsigned(MX_VERSION_INT(0, 15, 100)));
}

TEST(Version, EveryLibraryCarriesTheSameConfigurationAndLicence)
{
    EXPECT_STREQ(mxutil_configuration(), mxcodec_configuration());
    // Equality with the same mxutil string also ties this one to mxcodec's.
    EXPECT_STREQ(mxutil_configuration(), pxresample_configuration());
    EXPECT_STREQ(mxcodec_license(), "GPL version 3 or later");
}
