/* The tool's filter graphs: the complex graphs given with -filter_complex
 * and the simple graph of every decoded stream. */
#include <cerrno>

#include "korvid.h"

#include "libmxutil/error.h"
#include "libmxutil/mem.h"

FilterGraph **filtergraphs = nullptr;
int nb_filtergraphs = 0;

FilterGraph *tool_new_filtergraph(const char *desc)
{
    FilterGraph *fg = static_cast<FilterGraph *>(mx_mallocz(sizeof(*fg)));
    if (!fg)
        return nullptr;
    fg->graph_desc = mx_strdup(desc);
    if (!fg->graph_desc) {
        mx_free(fg);
        return nullptr;
    }
    fg->index = nb_filtergraphs;
    filtergraphs = static_cast<FilterGraph **>(cmd_append_element(filtergraphs, sizeof(*filtergraphs), &nb_filtergraphs));
    filtergraphs[nb_filtergraphs - 1] = fg;
    return fg;
}

void tool_free_filtergraphs()
{
    for (int i = 0; i < nb_filtergraphs; i++) {
        mx_free(filtergraphs[i]->graph_desc);
        mx_free(filtergraphs[i]);
    }
    mx_freep(&filtergraphs);
    nb_filtergraphs = 0;
}
