// Places of a test's or a benchmark's own in the temporary place, gone with the object that made
// them, also when an assertion ends the test part-way: the suite leaves nothing behind in /tmp.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// A new private directory ($TMPDIR, else /tmp, then Prefix and six unique characters), removed with
// all it holds. Path() is empty when it could not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& Prefix = "lumora-test-")
    {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + Prefix + "XXXXXX";
        if (mkdtemp(pattern.data()))
            FPath = pattern;
    }
    ~ScratchDir()
    {
        if (FPath.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(FPath, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& Path() const { return FPath; }
    std::string File(const std::string& Name) const { return FPath + "/" + Name; }
    // Lets the directory be, for another process to remove.
    void Keep() { FPath.clear(); }

private:
    std::string FPath;
};

// An environment variable changed for a while, then put back as it was.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* Name) : FName(Name)
    {
        if (const char* old = getenv(Name))
            FOld = old;
    }
    ScopedEnv(const char* Name, const std::string& Value) : ScopedEnv(Name) { Set(Value); }
    ~ScopedEnv()
    {
        if (FOld)
            setenv(FName.c_str(), FOld->c_str(), 1);
        else
            unsetenv(FName.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void Set(const std::string& Value) { setenv(FName.c_str(), Value.c_str(), 1); }
    void Unset() { unsetenv(FName.c_str()); }
    // An empty value unsets it, as a table of cases writes "not set".
    void SetOrUnset(const std::string& Value) { Value.empty() ? Unset() : Set(Value); }

private:
    std::string FName;
    std::optional<std::string> FOld;
};

// A scratch directory that is the temporary path ($TMPDIR) for as long as it lives.
class ScratchTmpDir {
public:
    explicit ScratchTmpDir(const std::string& Prefix = "lumora-test-") : FDir(Prefix), FEnv("TMPDIR", FDir.Path()) {}
    const std::string& Path() const { return FDir.Path(); }

private:
    ScratchDir FDir;
    ScopedEnv FEnv;
};
