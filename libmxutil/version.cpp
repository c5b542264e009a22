#include "libmxutil/version.h"

#include "korvid_config.h"

extern "C" unsigned mxutil_version(void)
{
    return LIBMXUTIL_VERSION_INT;
}

extern "C" const char *mxutil_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *mxutil_license(void)
{
    return KORVID_LICENSE;
}
