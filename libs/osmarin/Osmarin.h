/*
 * Osmarin: what the status line needs to know about this computer's network.
 *
 * Both calls fill a buffer of OSMARIN_BUFFER_SIZE bytes that the caller owns and has zeroed: at
 * most OSMARIN_BUFFER_SIZE - 1 bytes of text and a terminating zero, an empty string meaning
 * none. The text is 8-bit, as the kernel gives it (UTF-8 on this platform; an SSID is raw bytes).
 * They read the kernel's current state on every call, keep nothing between calls, never print
 * anything, and return within a few milliseconds. They are safe to call from any thread.
 */
#ifndef OSMARIN_H
#define OSMARIN_H

#if defined(_WIN32)
#  define OSMARIN_API __declspec(dllexport)
#else
#  define OSMARIN_API __attribute__((visibility("default")))
#endif

#define OSMARIN_BUFFER_SIZE 1024

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The SSID of the Wi-Fi network that one of this computer's Wi-Fi interfaces is associated with.
 * With several associated interfaces, the first by interface name. Returns the number of bytes
 * written before the terminating zero (0: not on Wi-Fi), or -1 when buffer is null.
 */
OSMARIN_API int RZ_GetSsidName(char* buffer);

/*
 * The name of the wired network interface through which this computer is connected: a physical,
 * non-Wi-Fi Ethernet device that is up and has a carrier. With several, the first by name.
 * Returns the number of bytes written before the terminating zero (0: none), or -1 when buffer
 * is null.
 */
OSMARIN_API int RZ_GetLocalConnName(char* buffer);

#ifdef __cplusplus
}
#endif

#endif
