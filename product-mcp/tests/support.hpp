#pragma once
// Test helpers: in-memory streams for the transport, a private working
// directory, and a child process driven over pipes.

#include "product-mcp/src/transport/stdio.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mcp_test {

class StringSource final : public mcp::transport::ByteSource {
public:
    // Hands out at most `chunk` bytes per read, so that lines and bodies
    // cross buffer boundaries.
    explicit StringSource(std::string data, std::size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
    std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size) override {
        std::size_t n = std::min({size, chunk_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

class StringSink final : public mcp::transport::ByteSink {
public:
    std::expected<void, std::error_code> write_all(std::string_view bytes) override {
        out.append(bytes);
        return {};
    }
    std::string out;
};

// A fresh directory that is the working directory while the object lives.
class WorkDir {
public:
    WorkDir();
    ~WorkDir();
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& relative, const std::string& content) const;
    std::string read(const std::string& relative) const;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

struct ProcessResult {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

// Runs the program with `input` on standard input (then closed), in `cwd`,
// with `env` added to the environment (NAME=value entries; NAME= with
// nothing after the "=" removes NAME).
ProcessResult run_program(const std::string& program, const std::string& input,
                          const std::filesystem::path& cwd = {}, const std::vector<std::string>& env = {});

}  // namespace mcp_test
