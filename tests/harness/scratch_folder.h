// A working directory of one test: made fresh, entered, and left and removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace harnesstest {

/// A fresh folder under /tmp that is the working directory while the object lives: the test
/// plugin reads its script and writes its journal there, and the example plugins their files.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = "/tmp/dvrcore-harness-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot make a scratch folder";
            return;
        }
        path = pattern;
        previous = std::filesystem::current_path();
        std::filesystem::current_path(path);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ScratchFolder(ScratchFolder&&) = delete;
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder()
    {
        if (path.empty()) {
            return;
        }
        std::filesystem::current_path(previous);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }

    const std::filesystem::path& Path() const { return path; }

    /// Writes a file in the folder.
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path / name, std::ios::binary) << text;
    }

    /// Reads a file of the folder ("" when missing).
    std::string Read(const std::string& name) const
    {
        std::ifstream file(path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    /// A copy of the test plugin named <stem>.so with the script <stem>.script beside it.
    std::string ScriptedPlugin(const std::string& binary, const std::string& stem,
                               const std::string& script) const
    {
        Write(stem + ".script", script);
        const std::filesystem::path copy = path / (stem + ".so");
        std::filesystem::copy_file(binary, copy);
        return copy.string();
    }

private:
    std::filesystem::path path;
    std::filesystem::path previous;
};

} // namespace harnesstest
