// Free functions shared by the receiver link and the main window.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "SysUtils.h"

// The user's temporary path ($TMPDIR, else the user's own folder in /tmp; not the runtime
// directory, which is too small for received files) followed by SubDir and '/'. The directory is
// created private to the user (0700); an existing one is used only when it is a real directory of
// this user that nobody else can write to, since received files are stored in it. In place of any
// other, this run gets a directory of its own beside it ("SubDir-" and six unique characters),
// removed when the process ends. Raises Exception "构建临时文件目录失败" when the temporary path
// cannot be had or no directory of the user's own can be made there.
UnicodeString BuildTempDir(const UnicodeString& SubDir);

// Size of the file (links followed) in bytes, -1 when it cannot be had.
std::int64_t GetFileSize64(const UnicodeString& Path);

// A new GUID as 36 upper-case hexadecimal digits and hyphens, without braces.
UnicodeString NewGuidString();

// Milliseconds on a clock that runs with the monotonic counter, anchored once to the wall clock.
std::uint64_t NowMs();

// The arithmetic of NowMs, apart so that it can be checked with chosen values.
// A frequency of 0 counts as 1.
std::int64_t NowMsAnchorSeconds(std::int64_t Counter0, std::int64_t Frequency, std::int64_t Time);
std::uint64_t NowMsReading(std::int64_t Counter, std::int64_t Frequency, std::int64_t AnchorSeconds);

// Trace sinks. They do nothing: the program logs nothing.
void DebugLog(const UnicodeString& Msg);
template <class... TArgs>
void DebugLogFmt(const UnicodeString& Format, const TArgs&... Args)
{
    (void)Format;
    ((void)Args, ...);
}
// The form with the arguments in braces, as older code writes it.
inline void DebugLogFmt(const UnicodeString& Format, std::initializer_list<TVarRec> Args)
{
    (void)Format;
    (void)Args;
}
