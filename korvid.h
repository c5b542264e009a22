/* The tool's own records: the per-file options record, the process-wide
 * settings that options store directly, and the lists of files. */
#ifndef KORVID_KORVID_H
#define KORVID_KORVID_H

#include <cstdint>
#include <type_traits>

#include "cmdutils.h"

/* One explicit stream mapping (-map). */
struct StreamMap {
    int disabled;
    int file_index;
    int stream_index;
    int sync_file_index;
    int sync_stream_index;
    char *link_label; /* owned, or null */
};

/* One audio channel mapping (-map_channel); -1 means "any" for the output
 * indices and a silent channel for channel_index. */
struct ChannelMap {
    int file_index;
    int stream_index;
    int channel_index;
    int out_file_index;
    int out_stream_index;
};

/* Options given in front of one input or output file. Options that have
 * no field here yet are kept as text in deferred_opts until the part of
 * the program that gives them their meaning reads them. */
struct FileOptions {
    int64_t seek_start;
    char *forced_format;
    StreamSpecArray codec_choices;
    StreamSpecArray channel_counts;
    StreamSpecArray sample_rates;
    StreamSpecArray frame_rates;
    StreamSpecArray frame_sizes;
    StreamSpecArray pixel_formats;
    int64_t ts_offset;
    int native_rate;
    StreamSpecArray ts_scales;
    StreamSpecArray attachment_dumps;
    StreamMap *maps;
    int nb_maps;
    ChannelMap *channel_maps;
    int nb_channel_maps;
    int global_meta_set, stream_meta_set, chapter_meta_set;
    const char **attach_files;
    int nb_attach_files;
    int chapters_from;
    int64_t duration_limit;
    uint64_t size_limit;
    float preload;
    float max_delay;
    int no_video, no_audio, no_subtitle, no_data;
    int *stream_ids;
    int nb_stream_ids;
    StreamSpecArray metadata_sets;
    StreamSpecArray frame_limits;
    StreamSpecArray bsf_lists;
    StreamSpecArray codec_tags;
    StreamSpecArray sample_formats;
    StreamSpecArray qscales;
    StreamSpecArray forced_keys;
    StreamSpecArray force_fps;
    StreamSpecArray aspect_ratios;
    StreamSpecArray rc_overrides;
    StreamSpecArray intra_matrices;
    StreamSpecArray inter_matrices;
    StreamSpecArray field_orders;
    StreamSpecArray metadata_maps;
    StreamSpecArray presets;
    StreamSpecArray copy_leading_nonkey;
    StreamSpecArray filter_chains;

    /* Options whose handlers act once input and output opening exist:
     * "name=value" texts, owned. */
    char **deferred_opts;
    int nb_deferred_opts;
};
static_assert(std::is_standard_layout_v<FileOptions> && std::is_trivially_copyable_v<FileOptions>);

/* An input or output file named on the command line. The container
 * context joins these records when opening files exists. */
struct InFile {
    char *name; /* owned */
    int eof_reached;
    int first_stream;
    int64_t ts_offset;
    int stream_count;
    int native_rate;
};

struct OutFile {
    char *name; /* owned */
    int first_stream;
    int64_t duration_limit;
    int64_t seek_start;
    uint64_t size_limit;
};

/* A complex filter graph given with -filter_complex (korvid_filter.cpp). */
struct FilterGraph {
    int index;
    char *graph_desc; /* owned */
};

/* The option table (korvid_opt.cpp). */
extern const CmdOption tool_options[];
inline constexpr int TOOL_OPTION_COUNT = 137;

/* Process-wide lists, filled in creation order. */
extern InFile **input_files;
extern int nb_input_files;
extern OutFile **output_files;
extern int nb_output_files;
extern FilterGraph **filtergraphs;
extern int nb_filtergraphs;

/* Settings stored by options. */
extern int file_overwrite;     /* -y */
extern int no_file_overwrite;  /* -n */
extern int do_benchmark;
extern int do_benchmark_all;
extern int do_pkt_dump;
extern int do_hex_dump;
extern int video_sync_method;
extern int audio_sync_method;
extern float audio_drift_threshold;
extern int copy_ts;
extern int copy_tb;
extern int opt_shortest;
extern float dts_delta_threshold;
extern float dts_error_threshold;
extern int exit_on_error;
extern int print_stats;
extern int debug_ts;
extern int frame_bits_per_raw_sample;
extern int intra_only;
extern int video_discard;
extern int same_quant;
extern int do_psnr;
extern int intra_dc_precision;
extern int qp_hist;
extern int audio_volume;
extern int input_sync;
extern int do_deinterlace;
extern int do_pass;
extern char *pass_logfilename_prefix;
extern char *vstats_filename;
extern char *video_codec_name;
extern char *audio_codec_name;
extern char *subtitle_codec_name;
extern int using_stdin;
/* 0 after the daemon switch: no keyboard interaction. */
extern int stdin_interaction;

/* The last termination signal and the count of them; written only by the
 * signal handler (korvid.cpp), read by the loop and tool_int_cb. */
extern volatile int received_sigterm;
extern volatile int received_nb_signals;
/* Installs the termination handler for SIGINT and SIGTERM (korvid.cpp). */
void tool_term_init();

/* Per-file options (korvid_opt.cpp). */
void tool_reset_file_options(FileOptions *o, int after_input);
int tool_open_input(FileOptions *o, const char *name);
void tool_open_output(FileOptions *o, const char *name);
void tool_confirm_overwrite(const char *name);
void tool_free_file_lists();

/* Filter graphs (korvid_filter.cpp). */
FilterGraph *tool_new_filtergraph(const char *desc);
void tool_free_filtergraphs();

#endif
