/*
 * Turns a media type into its fixed name by indexing a table kept in enum order; a range check
 * answers other values with NULL.
 */
#include "libmxutil/mediatype.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<const char *, MXMEDIA_TYPE_NB> kMediaTypeNames = {
    "video", "audio", "data", "subtitle", "attachment",
};

} // namespace

extern "C" const char *mx_get_media_type_string(enum MxMediaType media_type)
{
    const int i = static_cast<int>(media_type);
    if (i < 0 || i >= static_cast<int>(kMediaTypeNames.size()))
        return nullptr;
    return kMediaTypeNames[static_cast<std::size_t>(i)];
}
