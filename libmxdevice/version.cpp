/*
 * Returns the library's version, build configuration and licence from values fixed at compile
 * time.
 */
#include "libmxdevice/version.h"

#include "korvid_config.h"

extern "C" unsigned mxdevice_version(void)
{
    return LIBMXDEVICE_VERSION_INT;
}

extern "C" const char *mxdevice_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *mxdevice_license(void)
{
    return KORVID_LICENSE;
}
