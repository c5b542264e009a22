/*
 * Hands out the compile-time version, configuration and licence constants through plain C entry
 * points.
 */
#include "libmxcodec/version.h"

#include "korvid_config.h"

extern "C" unsigned mxcodec_version(void)
{
    return LIBMXCODEC_VERSION_INT;
}

extern "C" const char *mxcodec_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *mxcodec_license(void)
{
    return KORVID_LICENSE;
}
