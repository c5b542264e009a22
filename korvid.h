/* The tool's own records: the per-file options record, the process-wide
 * settings that options store directly, and the lists of files. */
#ifndef KORVID_KORVID_H
#define KORVID_KORVID_H

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "cmdutils.h"

#include "libmxcodec/codec_id.h"
#include "libmxutil/mediatype.h"
#include "libmxutil/rational.h"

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

/* Options given in front of one input or output file. */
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
};
static_assert(std::is_standard_layout_v<FileOptions> && std::is_trivially_copyable_v<FileOptions>);

struct MxBitStreamFilterContext;
struct MxCodec;
struct MxFilterContext;
struct MxFilterGraph;
struct MxFilterInOut;
struct GraphInput;
struct GraphOutput;
struct PoolBuffer;
struct MxDictionary;
struct MxFormatContext;
struct MxFrame;
struct MxPacket;
struct MxStream;

/* An opened input file. */
struct InFile {
    MxFormatContext *ctx; /* the demuxer (owned) */
    int eof_reached;
    int first_stream;  /* index in input_streams of its stream 0 */
    int64_t ts_offset; /* microseconds, added to every timestamp read */
    int stream_count;
    int native_rate;
};

/* One stream of an input file, in file order. */
struct InStream {
    int file_index;
    MxStream *st;
    int discard; /* 1 until an output or a graph uses the stream */
    int decoding_needed;
    const MxCodec *decoder;
    MxFrame *decoded_frame;
    int64_t wall_start;
    /* Microseconds. */
    int64_t next_dts;
    int64_t dts;
    int64_t next_pts;
    int64_t pts;
    double ts_scale;
    int saw_first_ts;
    int warned_multi;
    MxDictionary *decoder_opts;
    MxRational forced_rate;
    int field_order;
    int last_height, last_width, last_pix_fmt;
    int last_sample_fmt, last_sample_rate, last_channels;
    uint64_t last_channel_layout;
    int uses_pool;
    PoolBuffer *pool; /* free pictures of the decoder (korvid.cpp) */
    /* The graph inputs fed with the decoded frames (not owned). */
    GraphInput **graph_inputs;
    int nb_graph_inputs;
};

/* A created output file. */
struct OutFile {
    MxFormatContext *ctx; /* the muxer (owned) */
    MxDictionary *opts;   /* format options for opening and the header */
    int first_stream;     /* index in output_streams of its stream 0 */
    int64_t duration_limit;
    int64_t seek_start;
    uint64_t size_limit;
    int header_written;
    int output_begun;     /* the header went out once: the file holds this run's output */
    int created_file;     /* opening made a new regular file (none stood at its path before) */
};

/* One stream of an output file, in creation order. */
struct OutStream {
    int file_index;
    int index;        /* stream index inside its file */
    int source_index; /* index in input_streams, -1 for attachments */
    MxStream *st;
    int encoding_needed;
    int frame_number;
    InStream *sync_ist;
    int64_t sync_opts;
    MxBitStreamFilterContext **bsf_chain;
    int nb_bsfs;
    const MxCodec *encoder;
    int64_t frame_limit;
    MxRational frame_rate;
    int force_fps;
    int field_order;
    float aspect;
    int64_t *forced_kf_times;
    int forced_kf_count;
    int forced_kf_next;
    int channel_map[32];
    int channel_map_count;
    char *filter_text; /* owned */
    int64_t scaler_flags;
    int64_t dither_method;
    double dither_scale;
    MxDictionary *encoder_opts;
    int finished;
    int stream_copy;
    const char *attachment_name;
    int copy_leading_nonkey;
    int keep_pix_fmt;
    MxFrame *filtered_frame; /* owned, reused for every filtered frame */
    float last_quality;
    FILE *pass_log;            /* first-pass statistics, or null */
    GraphOutput *graph_output; /* the graph output feeding it (not owned) */
};

struct ToolGraph;

/* The door through which a graph receives one input stream's frames. */
struct GraphInput {
    MxFilterContext *filter; /* the buffer source (owned by the graph) */
    InStream *ist;
    ToolGraph *graph;
    char *name; /* owned: the graph filter fed, ":pad" when it has several */
};

/* The door through which an output stream receives a graph's frames. */
struct GraphOutput {
    MxFilterContext *filter; /* the buffer sink (owned by the graph) */
    OutStream *ost;          /* null until bound */
    ToolGraph *graph;
    char *name;             /* owned, as for inputs */
    MxFilterInOut *pending; /* owned: the open end of the description until bound */
};

/* A filter graph: one per -filter_complex and one per simple graph. */
struct ToolGraph {
    int index;
    char *description; /* owned; null for simple graphs */
    MxFilterGraph *graph;
    GraphInput **inputs;
    int nb_inputs;
    GraphOutput **outputs;
    int nb_outputs;
};

/* The option table (korvid_opt.cpp). */
extern const CmdOption tool_options[];
inline constexpr int TOOL_OPTION_COUNT = 137;

/* Process-wide lists, filled in creation order. */
extern InFile **input_files;
extern int nb_input_files;
extern InStream **input_streams;
extern int nb_input_streams;
extern OutFile **output_files;
extern int nb_output_files;
extern OutStream **output_streams;
extern int nb_output_streams;
extern ToolGraph **filtergraphs;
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
const MxCodec *tool_find_codec(const char *name, MxMediaType type, int encoder);
/* The codec an input option (-c, -vcodec, -acodec) names, with its decoder in
 * *decoder; a codec that the build cannot decode but can parse has no
 * decoder (NULL). Ends the program when the name is unknown. */
MxCodecID tool_find_input_codec(const char *name, MxMediaType type, const MxCodec **decoder);
OutStream *tool_new_out_stream(FileOptions *o, MxFormatContext *oc, MxMediaType type, int source_index);
OutStream *tool_new_video_out(FileOptions *o, MxFormatContext *oc, int source_index);
OutStream *tool_new_audio_out(FileOptions *o, MxFormatContext *oc, int source_index);
/* A requested format adjusted to what the encoder supports. */
int tool_choose_pixel_format(MxStream *st, const MxCodec *codec, int wanted);
/* The pixel formats the encoder takes on st (the JPEG lists with a
 * strictness below 0), ended by -1, or null when it lists none. */
const int *tool_pixel_formats(const MxStream *st, const MxCodec *codec);
void tool_choose_sample_format(MxStream *st, const MxCodec *codec);
/* The last component of a file name taken from outside input (a stream's
 * "filename" tag), as a plain local file name: no directory, no protocol,
 * not "." or "..". Writes "" when nothing usable is left. */
void tool_safe_attachment_name(const char *tag, char *buf, size_t size);
void tool_free_file_lists();
/* Ends the program when -vsync holds a value that is not a mode. */
void tool_check_vsync();

/* The transcoding pass (korvid.cpp): 0, or a negative code for status 1. */
int tool_transcode();
/* The only way packets reach a muxer. */
void tool_write_packet(MxFormatContext *s, MxPacket *pkt, OutStream *ost);
/* With -benchmark_all, prints the user time since the last call with the
 * label; a null format only restarts the clock. */
void tool_bench(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* The picture pool of directly rendering video decoders (korvid_pool.cpp);
 * the decoder context's opaque is its InStream. */
struct MxCodecContext;
struct MxFilterBuffer;
struct MxBufferRef;
int pool_get_buffer(MxCodecContext *c, MxFrame *f);
void pool_release_buffer(MxCodecContext *c, MxFrame *f);
/* The release of a filter buffer over a pool picture. */
void pool_filter_release(MxFilterBuffer *buf);
/* A filter reference over the pool picture of f, without a copy (transfer
 * full), holding the picture until it is released; null on failure. */
MxBufferRef *pool_wrap_frame(const MxFrame *f, int w, int h, int pix_fmt);
/* Frees the free pictures of a pool. */
void pool_free(PoolBuffer **pool);

/* Filter graphs (korvid_filter.cpp). */
ToolGraph *tool_new_filtergraph(const char *desc);
void tool_free_filtergraphs();
/* (Re)builds a simple graph: 0 or a negative code. */
int graph_configure_simple(ToolGraph *g);
/* First call: parse and bind the inputs; later calls: rebuild. */
int graph_configure_complex(ToolGraph *g);
/* Creates the output stream of a complex graph's output; ends the program
 * on error. */
void graph_bind_output(GraphOutput *out, FileOptions *o, MxFormatContext *oc);
/* A simple graph from ist to ost, configured; 0 or a negative code. */
int graph_new_simple(InStream *ist, OutStream *ost);
/* Rebuilds every graph fed by ist after its frames changed; fatal on error. */
void graph_rebuild_for(InStream *ist);
/* 1 when the graph was given with -filter_complex. */
inline bool graph_is_complex(const ToolGraph *g) { return g->description != nullptr; }
/* Format constraint texts (owned by the caller, mx_free), or null. */
char *graph_pix_fmt_list(OutStream *ost);
char *graph_sample_fmt_list(OutStream *ost);
char *graph_rate_list(OutStream *ost);
char *graph_layout_list(OutStream *ost);

#endif
