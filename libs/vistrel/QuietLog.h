#pragma once

namespace vistrel {

// FFmpeg's log is one process-wide setting; the program hosting the library may use FFmpeg for
// its own purposes and keep its own level. So the level is left alone: a log callback drops what
// the library's own threads log and hands everything else to FFmpeg's default printer.
// Repeated calls do no harm.
void InstallQuietLog();

// Marks the current thread as one of the library's while it lives.
class QuietThread {
public:
    QuietThread();
    ~QuietThread();
    QuietThread(const QuietThread&) = delete;
    QuietThread& operator=(const QuietThread&) = delete;

private:
    bool previous_;
};

} // namespace vistrel
