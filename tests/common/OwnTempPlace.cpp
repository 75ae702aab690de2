// Linked into the test programs that build the window and the link without starting the program
// themselves: the process gets a temporary place and a runtime directory of its own ($TMPDIR and
// $XDG_RUNTIME_DIR, one private directory) for its whole life, removed when it exits. What the
// link, the single-instance lock and Qt keep in those places stays out of /tmp, and parallel test
// processes never share it.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "Scratch.h"

namespace {

// Set in the environment to the place in use, so that a child run of the same test program (a
// death test starts one) keeps its parent's place instead of making one it would not remove.
const char* const kMarker = "LUMORA_TEST_TEMP_PLACE";

class TOwnTempPlace {
public:
    TOwnTempPlace()
    {
        const char* inherited = std::getenv(kMarker);
        const char* temp = std::getenv("TMPDIR");
        if (inherited && temp && std::string(inherited) == temp)
            return;
        FDir = std::make_unique<ScratchDir>("lumora-test-place-");
        if (FDir->Path().empty())
            return;
        setenv("TMPDIR", FDir->Path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", FDir->Path().c_str(), 1);
        setenv(kMarker, FDir->Path().c_str(), 1);
    }
    ~TOwnTempPlace()
    {
        // A forked child that exits normally leaves its parent's place alone.
        if (FDir && getpid() != FMaker)
            FDir->Keep();
    }

private:
    const pid_t FMaker = getpid();
    std::unique_ptr<ScratchDir> FDir;
};

const TOwnTempPlace OwnTempPlace;

}  // namespace
