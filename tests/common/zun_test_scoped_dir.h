#ifndef ZUN_TEST_SCOPED_DIR_H
#define ZUN_TEST_SCOPED_DIR_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

// Changes into a fresh directory for the life of the object (files the
// library writes land in the working directory), then goes back and
// removes it with everything in it.
class zun_test_scoped_dir {
public:
    zun_test_scoped_dir() {
        std::string pattern = ::testing::TempDir() + "zun_test_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            mPath = buffer.data();
            mPrevious = std::filesystem::current_path();
            std::filesystem::current_path(mPath);
        }
    }
    ~zun_test_scoped_dir() {
        if (!mPath.empty()) {
            std::filesystem::current_path(mPrevious);
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
    }
    zun_test_scoped_dir(const zun_test_scoped_dir&) = delete;
    zun_test_scoped_dir& operator=(const zun_test_scoped_dir&) = delete;

    bool ok() const { return !mPath.empty(); }
    const std::string& path() const { return mPath; }
    // The names of the regular files in the directory, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(mPath)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Creates or truncates the file `name` in the directory with exactly
    // `bytes`; its full path, or "" when it cannot be written.
    std::string write_file(const std::string& name, const std::string& bytes) const {
        const std::string full = mPath + "/" + name;
        std::ofstream file(full, std::ios::binary | std::ios::trunc);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        file.close();
        return file ? full : std::string();
    }

private:
    std::string mPath;
    std::filesystem::path mPrevious;
};

#endif
