/*
 * Vistrel: shares the desktop with a receiver on the LAN.
 *
 * The X11 display named by $DISPLAY is captured at up to 30 frames per second, encoded as H.264
 * for low latency and pushed over RTSP (ANNOUNCE/RECORD, interleaved on the TCP connection) to
 * the address given to VistrelStart. Everything runs on the library's own threads; the calls
 * below return quickly and never print anything.
 *
 * Any order of calls is safe, repeated or not. The return values are informative only: what
 * the caller needs to know about a stream arrives through the status callback.
 */
#ifndef VISTREL_H
#define VISTREL_H

#if defined(_WIN32)
#  define VISTREL_API __declspec(dllexport)
#else
#  define VISTREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Return value of the four calls when they did what was asked. */
#define VISTREL_OK 0

/* Status passed to the callback once the receiver accepted the session and the first frame has
 * been handed to its connection in full. */
#define VISTREL_STATUS_STREAMING 1

/*
 * Failures passed to the callback (and, for VISTREL_ERROR_INTERNAL, returned by VistrelStart).
 * Each ends the stream: no further status follows for that VistrelStart.
 */
/* $DISPLAY is unset, or the X server it names cannot be opened or captured. */
#define VISTREL_ERROR_NO_DISPLAY (-1)
/* The H.264 encoder is missing, refused the settings, or failed on a frame. */
#define VISTREL_ERROR_ENCODER (-2)
/* Nobody answered at the address: connection refused, no route, or no answer within the
 * connect time-out. */
#define VISTREL_ERROR_RECEIVER_UNREACHABLE (-3)
/* A receiver answered but did not take the session: an RTSP error status, a malformed reply,
 * or no reply within the time-out. */
#define VISTREL_ERROR_SESSION_REFUSED (-4)
/* The session stood, then sending failed: the receiver closed the connection, took nothing for
 * about 3 s, or left what was sent unacknowledged for 8 s (switched off, or gone from the
 * network). The stream ends at once, without TEARDOWN; no frame is ever cut and followed by more. */
#define VISTREL_ERROR_STREAM_LOST (-5)
/* The display stopped delivering images, or did not open, for about 3 s: the X server is gone or
 * hangs. */
#define VISTREL_ERROR_CAPTURE_LOST (-6)
/* The address is missing or is not an rtsp:// URL. */
#define VISTREL_ERROR_BAD_ADDRESS (-7)
/* Out of memory, or the library could not start its thread. */
#define VISTREL_ERROR_INTERNAL (-8)

/*
 * Status callback. It is called on one of the library's threads, never while the library holds
 * a lock that the four calls below take, so it may call them itself. It is never called after
 * VistrelStop (or a VistrelStart that replaces the stream, or VistrelExit) has returned.
 */
typedef void (*VistrelStatusCallback)(int status);

/* Registers the capture devices and keeps what the library's own threads log through FFmpeg off
 * the output; FFmpeg's log level and what the rest of the process logs are left alone (FFmpeg's
 * log callback becomes a filter in front of its default printer). Repeated calls do no harm. */
VISTREL_API int VistrelInit(void);

/*
 * Copies rtspUrl (UTF-8, e.g. "rtsp://host:5000/live/test") and returns at once; the stream is
 * set up on the library's thread and the outcome reported through callback (which may be NULL).
 * A stream already running is stopped first. Returns VISTREL_OK, or VISTREL_ERROR_INTERNAL if the
 * thread could not be started (the callback then gets the same value on the caller's thread).
 */
VISTREL_API int VistrelStart(const char* rtspUrl, VistrelStatusCallback callback);

/* Ends the stream (TEARDOWN when the session stands) and returns once it has ended, within a
 * second whatever the receiver or the X server do: a capture thread stuck in an X server that
 * hangs is left to end by itself and touches nothing of the stream. Two calls at once both
 * return only after the stream has ended. Called from the callback, it only asks the stream to
 * end, since the thread cannot wait for itself. */
VISTREL_API int VistrelStop(void);

/* Stops any stream, and gives capture threads left behind by a hung X server that has come back
 * a moment (at most 0.3 s) to end. */
VISTREL_API int VistrelExit(void);

#ifdef __cplusplus
}
#endif

#endif /* VISTREL_H */
