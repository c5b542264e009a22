/*
 * Answers run-time queries for the library's packed version, build configuration and licence with
 * build-time constants.
 */
#include "libpxresample/version.h"

#include "korvid_config.h"

extern "C" unsigned pxresample_version(void)
{
    return LIBPXRESAMPLE_VERSION_INT;
}

extern "C" const char *pxresample_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *pxresample_license(void)
{
    return KORVID_LICENSE;
}
