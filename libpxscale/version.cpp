/*
 * Returns the version number, configuration and licence text fixed when the library is built.
 */
#include "libpxscale/version.h"

#include "korvid_config.h"

extern "C" unsigned pxscale_version(void)
{
    return LIBPXSCALE_VERSION_INT;
}

extern "C" const char *pxscale_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *pxscale_license(void)
{
    return KORVID_LICENSE;
}
