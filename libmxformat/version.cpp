/*
 * Returns the version, configuration and licence fixed at build time, so callers can query the
 * library.
 */
#include "libmxformat/version.h"

#include "korvid_config.h"

extern "C" unsigned mxformat_version(void)
{
    return LIBMXFORMAT_VERSION_INT;
}

extern "C" const char *mxformat_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *mxformat_license(void)
{
    return KORVID_LICENSE;
}
