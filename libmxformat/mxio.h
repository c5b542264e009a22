/* Buffered byte I/O: MxIOContext over a protocol, over callbacks or over a
 * growable block of memory, with its readers, writers and seeking. */
#ifndef LIBMXFORMAT_MXIO_H
#define LIBMXFORMAT_MXIO_H

#include <stdint.h>

#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Default buffer size of contexts opened on a stream protocol. */
#define MXIO_BUFFER_SIZE 32768
/** Buffer size of contexts over regular files: fewer, larger transfers for
 * sequential reading and writing. */
#define MXIO_FILE_BUFFER_SIZE 262144
/** Forward seeks up to this many bytes past the buffered data are done by
 * reading on seekable inputs. */
#define MXIO_SHORT_SEEK_THRESHOLD 4096

/** whence of seek callbacks: answer the total size, do not move. */
#define MXSEEK_SIZE 0x10000
/** Flag or-ed into whence; stripped, no further effect on a buffered context. */
#define MXSEEK_FORCE 0x20000

/** Open flags. */
#define MXIO_FLAG_READ 1
#define MXIO_FLAG_WRITE 2
#define MXIO_FLAG_READ_WRITE (MXIO_FLAG_READ | MXIO_FLAG_WRITE)
#define MXIO_FLAG_NONBLOCK 8
/** Bypass the buffer where possible. */
#define MXIO_FLAG_DIRECT 0x8000

/** Value of MxIOContext.seekable when the seek callback works. */
#define MXIO_SEEKABLE_NORMAL 1

/**
 * Callback polled by blocking I/O: a non-zero result of callback(opaque)
 * means abort now (the operation fails with MXERROR_EXIT). Both members may
 * be NULL. The callback may be called from the I/O thread at any time.
 */
typedef struct MxIOInterruptCB {
    int (*callback)(void *opaque);
    void *opaque;
} MxIOInterruptCB;

/**
 * A buffered byte stream in read or write mode (fixed at creation).
 *
 * Read mode keeps buffer <= cursor <= data_end <= buffer + buffer_size, and
 * pos is the stream position of data_end. Write mode keeps data_end =
 * buffer + buffer_size, the bytes from buffer up to cursor (or up to
 * cursor_max when the cursor was moved back) are pending, and pos is the
 * stream position of buffer.
 */
typedef struct MxIOContext {
    /** The class "MxIOContext"; its option child is the URLContext in opaque. */
    const MxClass *mx_class;
    /** Start of the buffer. */
    unsigned char *buffer;
    /** Allocated size of the buffer. */
    int buffer_size;
    /** Next byte to read or next free byte to write. */
    unsigned char *cursor;
    /** Read mode: end of valid data; write mode: end of the buffer. */
    unsigned char *data_end;
    /** First argument of the callbacks (the URLContext when opened on a URL). */
    void *opaque;
    /** Fills buf with up to buf_size bytes; count, or 0 / negative at end or failure. */
    int (*read_packet)(void *opaque, uint8_t *buf, int buf_size);
    /** Consumes buf_size bytes; negative on failure. */
    int (*write_packet)(void *opaque, const uint8_t *buf, int buf_size);
    /** Repositions (whence 0, 1, 2) or answers MXSEEK_SIZE. */
    int64_t (*seek)(void *opaque, int64_t offset, int whence);
    /** Read mode: stream position of data_end; write mode: of buffer. */
    int64_t pos;
    /** Set after a seek in write mode; cleared by mxio_flush. */
    int needs_flush;
    /** End of input reached (sticky until a seek or a retry). */
    int eof;
    /** 1 = write context, 0 = read context. */
    int writable;
    /** 0 = byte stream; otherwise every refill and flush is one packet of at
     * most this many bytes. */
    int max_packet_size;
    /** Running checksum. */
    uint32_t checksum;
    /** First byte not yet fed into the checksum. */
    unsigned char *checksum_start;
    /** Checksum update function, NULL when no checksum runs. */
    uint32_t (*update_checksum)(uint32_t checksum, const uint8_t *buf, unsigned int size);
    /** First negative result of a read or write callback; 0 if none. */
    int error;
    /** Pause or resume a network stream; taken from the protocol, may be NULL. */
    int (*read_pause)(void *opaque, int pause);
    /** Seek by timestamp; taken from the protocol, may be NULL. */
    int64_t (*read_seek)(void *opaque, int stream_index, int64_t timestamp, int flags);
    /** 0 = sequential access only, MXIO_SEEKABLE_NORMAL = the seek callback works. */
    int seekable;
    /** Size limit for whole-packet reads: 0 = unknown, negative = no limit. */
    int64_t maxsize;
    /** Non-zero = bypass the buffer where possible. */
    int direct;
    /** Total bytes delivered by buffer refills. */
    int64_t bytes_read;
    /** Number of seeks passed to the seek callback. */
    int seek_count;
    /** Write mode: highest cursor position since the last flush, so that
     * bytes written before a seek back inside the buffer are not lost.
     * Maintained by the library. */
    unsigned char *cursor_max;
    /** Buffer size that the refill path keeps when no packet size is set;
     * 0 means MXIO_BUFFER_SIZE. Regular files opened on a URL get
     * MXIO_FILE_BUFFER_SIZE. */
    int natural_buffer_size;
    /** Read mode: set by a seek that emptied the buffer, so that the next
     * refill asks for no more than MXIO_BUFFER_SIZE bytes: random access does
     * not pay for the large buffer of sequential reading. */
    int short_refill;
} MxIOContext;

/**
 * Creates a context over caller-supplied callbacks.
 *
 * @param buffer the I/O buffer (allocated with mx_malloc); it stays the
 *        caller's: free ctx->buffer (it may have been replaced) and then the
 *        context with mx_free. A read context without read_packet reads the
 *        buffer itself as a fixed block of buffer_size bytes.
 * @return the context (transfer full), or NULL on allocation failure
 */
MxIOContext *mxio_alloc_context(unsigned char *buffer, int buffer_size, int writable, void *opaque,
                                int (*read_packet)(void *opaque, uint8_t *buf, int buf_size),
                                int (*write_packet)(void *opaque, const uint8_t *buf, int buf_size),
                                int64_t (*seek)(void *opaque, int64_t offset, int whence));

/** mxio_open2 without interrupt callback and options. */
int mxio_open(MxIOContext **ctx_out, const char *url, int flags);

/**
 * Opens url through its protocol and wraps it in a buffered context.
 *
 * @param ctx_out receives the context (transfer full, release with
 *        mxio_close); set to NULL on failure
 * @param int_cb interrupt callback copied into the protocol instance, may be NULL
 * @param options protocol options; consumed entries are removed, the others
 *        stay (may be NULL)
 * @return 0 or a negative error code
 */
int mxio_open2(MxIOContext **ctx_out, const char *url, int flags, const MxIOInterruptCB *int_cb,
               MxDictionary **options);

/**
 * Closes a context opened by mxio_open/mxio_open2: a write context first
 * flushes its pending bytes; then the buffer, the context and the protocol
 * instance are released. A NULL context returns 0.
 *
 * @return 0, the first write error of the context, or the protocol's close error
 */
int mxio_close(MxIOContext *ctx);

/** Readers; at end of input missing bytes read as 0. Multi-byte values
 * are assembled in the named byte order (l = little, b = big endian). */
int mxio_r8(MxIOContext *ctx);
unsigned int mxio_rl16(MxIOContext *ctx);
unsigned int mxio_rl24(MxIOContext *ctx);
unsigned int mxio_rl32(MxIOContext *ctx);
uint64_t mxio_rl64(MxIOContext *ctx);
unsigned int mxio_rb16(MxIOContext *ctx);
unsigned int mxio_rb24(MxIOContext *ctx);
unsigned int mxio_rb32(MxIOContext *ctx);
uint64_t mxio_rb64(MxIOContext *ctx);

/**
 * Reads up to size bytes, refilling as needed.
 *
 * @return the count (may be short at end of input), or when nothing was read
 *         the stored error or MXERROR_EOF
 */
int mxio_read(MxIOContext *ctx, unsigned char *buf, int size);

/** Reads at most one refill's worth; -1 for a negative size. */
int mxio_read_partial(MxIOContext *ctx, unsigned char *buf, int size);

/**
 * Reads a zero-terminated string of at most maxlen bytes; stores at most
 * buflen-1 of them and always terminates buf; skips the rest of the string.
 *
 * @return bytes consumed, or MXERROR(EINVAL) when buflen <= 0
 */
int mxio_get_str(MxIOContext *ctx, int maxlen, char *buf, int buflen);
/** As mxio_get_str for UTF-16 text (LE / BE), stored as UTF-8. */
int mxio_get_str16le(MxIOContext *ctx, int maxlen, char *buf, int buflen);
int mxio_get_str16be(MxIOContext *ctx, int maxlen, char *buf, int buflen);

/** Writers; write errors are kept in ctx->error and returned by
 * mxio_flush and mxio_close. */
void mxio_w8(MxIOContext *ctx, int b);
void mxio_wl16(MxIOContext *ctx, unsigned int val);
void mxio_wb16(MxIOContext *ctx, unsigned int val);
void mxio_wl24(MxIOContext *ctx, unsigned int val);
void mxio_wb24(MxIOContext *ctx, unsigned int val);
void mxio_wl32(MxIOContext *ctx, unsigned int val);
void mxio_wb32(MxIOContext *ctx, unsigned int val);
void mxio_wl64(MxIOContext *ctx, uint64_t val);
void mxio_wb64(MxIOContext *ctx, uint64_t val);
void mxio_write(MxIOContext *ctx, const unsigned char *buf, int size);

/** Writes str and its terminator; a NULL string writes one zero byte.
 * @return bytes written */
int mxio_put_str(MxIOContext *ctx, const char *str);
/** Writes UTF-8 text as UTF-16LE (up to the first invalid sequence) and a
 * 2-byte terminator. @return bytes written */
int mxio_put_str16le(MxIOContext *ctx, const char *str);
/** Formats into a 4096-byte buffer (longer output is cut) and writes it.
 * @return the formatted length */
int mxio_printf(MxIOContext *ctx, const char *fmt, ...) MX_PRINTF_FMT(2, 3);

/** Writes the pending bytes and clears needs_flush.
 * @return 0, or the first write error of the context */
int mxio_flush(MxIOContext *ctx);

/**
 * Moves to offset (whence 0: from the start, 1: from the current position;
 * MXSEEK_FORCE is ignored).
 *
 * @return the new position or a negative error code (MXERROR(EINVAL) for
 *         other whence values, MXERROR(EPIPE) when the stream cannot seek)
 */
int64_t mxio_seek(MxIOContext *ctx, int64_t offset, int whence);
/** mxio_seek(ctx, offset, 1). */
int64_t mxio_skip(MxIOContext *ctx, int64_t offset);
/** The current position, without other effects. */
int64_t mxio_tell(MxIOContext *ctx);
/** Total size of the stream, or a negative error (MXERROR(ENOSYS) without seek). */
int64_t mxio_size(MxIOContext *ctx);
/** 1 at end of input (after one retry of the refill), else 0. */
int mxio_at_eof(MxIOContext *ctx);
/** Pause (1) or resume (0) a network stream; MXERROR(ENOSYS) when unsupported. */
int mxio_pause(MxIOContext *ctx, int pause);
/** Seek by timestamp through the protocol; MXERROR(ENOSYS) when unsupported. */
int64_t mxio_seek_time(MxIOContext *ctx, int stream_index, int64_t timestamp, int flags);

/**
 * Opens a write context over a growable block of memory.
 *
 * @param ctx_out receives the context (transfer full, release with
 *        mxio_close_dyn_buf); set to NULL on failure
 * @return 0 or MXERROR(ENOMEM)
 */
int mxio_open_dyn_buf(MxIOContext **ctx_out);

/**
 * Closes a memory-backed write context and hands out what was written.
 * A plain dynamic buffer is followed by 16 zero bytes of padding that the
 * returned size does not count.
 *
 * @param out_bytes receives the bytes (transfer full, free with mx_free);
 *        set to NULL on failure (and for a packet buffer nothing was written to)
 * @return the size, or a negative error when a write failed (the bytes are
 *         then released)
 */
int mxio_close_dyn_buf(MxIOContext *ctx, uint8_t **out_bytes);

/**
 * Iterates the names of the registered protocols that can write (output = 1)
 * or read (output = 0).
 *
 * @param opaque iterator state, *opaque = NULL to start
 * @return the next name (transfer none), or NULL at the end
 */
const char *mxio_enum_protocols(void **opaque, int output);

/**
 * Tests access to url without opening it for I/O.
 *
 * @return the subset of flags (MXIO_FLAG_READ, MXIO_FLAG_WRITE) granted, or a
 *         negative error code
 */
int mxio_check(const char *url, int flags);

/** Global network start-up; returns 0. */
int mxformat_network_init(void);
/** Global network shut-down; returns 0. */
int mxformat_network_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
