/*
 * Returns values fixed when the library was built, from the version header and korvid_config.h.
 */
#include "libmxfilter/version.h"

#include "korvid_config.h"

extern "C" unsigned mxfilter_version(void)
{
    return LIBMXFILTER_VERSION_INT;
}

extern "C" const char *mxfilter_configuration(void)
{
    return KORVID_CONFIGURATION;
}

extern "C" const char *mxfilter_license(void)
{
    return KORVID_LICENSE;
}
