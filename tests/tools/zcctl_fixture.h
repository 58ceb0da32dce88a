// SPDX-License-Identifier: MIT
// Tests of zcctl run the built tool as a process, against a fresh store
// (ZC_REGISTRY_DIR) per test, from an empty working directory.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "support/package_builder.h"
#include "support/registry_util.h"
#include "support/store.h"

namespace zc::test {

inline const std::string kZcctl = ZCCTL_PATH;

// Exit codes zcctl documents.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoMatch = 3;

inline std::string Show(const ProcessResult& r) {
    return "exit " + std::to_string(r.exit_code) + (r.signal ? " signal " + std::to_string(r.signal) : "") +
           "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Whether text, from its start, has the shape of template: 'd' a digit, '+'
// a sign, anything else itself.
inline bool HasShape(const std::string& text, const std::string& shape) {
    if (text.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = text[i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c))
            : shape[i] == '+' ? c != '+' && c != '-'
                              : c != shape[i])
            return false;
    }
    return true;
}

// "StatusName (N): sentence" after prefix, and one line.
inline bool IsStatusLine(const std::string& text, const std::string& prefix) {
    if (text.rfind(prefix + "Status", 0) != 0 || text.back() != '\n') return false;
    size_t open = text.find(" (", prefix.size());
    size_t close = text.find("): ", open);
    if (open == std::string::npos || close == std::string::npos || close == open + 2) return false;
    for (size_t i = prefix.size() + 6; i < open; ++i)
        if (!std::isalpha(static_cast<unsigned char>(text[i]))) return false;
    for (size_t i = open + 2; i < close; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return close + 4 < text.size() && text.find('\n') == text.size() - 1;
}

inline void WriteText(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A description with one installed-filter entry per key, all for the given
// speaker at 48000 Hz, effect i for the i-th key, data member "<key>.bin".
inline std::string Description(const std::vector<std::string>& keys, const std::string& speaker = "HD 600") {
    std::string text = "# test filters\n";
    for (size_t i = 0; i < keys.size(); ++i)
        text += keys[i] + "\nFilterClass = 2\nSampleRate = 48000\nSpeakerModel = \"" + speaker +
                "\"\nEffectID = " + std::to_string(i) + "\nFilePath = \"" + keys[i] + ".bin\"\n";
    return text;
}

class ZcctlTest : public StoreTest {
protected:
    ZcctlTest() : work_(MakeDirectory(store_.dir() + "/work")) {}

    const std::string& work() const { return work_; }
    std::string Path(const std::string& name) const { return work_ + "/" + name; }

    ProcessResult Zcctl(std::vector<std::string> args, RunOptions options = {}) {
        args.insert(args.begin(), kZcctl);
        if (options.cwd.empty()) options.cwd = work_;
        return zc::test::Run(args, options);
    }

    // The whole stdout as one JSON document; a test failure when it is not.
    static nlohmann::json JsonOf(const ProcessResult& r) {
        try {
            return nlohmann::json::parse(r.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << Show(r);
            return nullptr;
        }
    }

    // A valid package in the working directory whose entries are keys (see
    // Description), each data member holding TinyWave(key).
    std::string Package(const std::string& name, const std::vector<std::string>& keys,
                        const std::string& speaker = "HD 600") {
        std::vector<PackageMember> data;
        for (const std::string& k : keys) data.push_back({k + ".bin", TinyWave(k)});
        return WriteValidPackage(Path(name), {{"filters.zuf", Description(keys, speaker)}}, data);
    }

    // A WAVE file the engine plays: 16-bit mono at 48000 Hz, one quiet
    // frame for each byte of text (the byte as a signed number), so that
    // every text gives other bytes.
    static std::string TinyWave(const std::string& text) {
        std::string samples;
        for (char c : text) samples += {c, static_cast<char>(static_cast<signed char>(c) < 0 ? 0xFF : 0)};
        const auto le32 = [](size_t v) {
            return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 24)};
        };
        const std::string format("\x01\x00\x01\x00\x80\xBB\x00\x00\x00\x77\x01\x00\x02\x00\x10\x00", 16);
        const std::string body = "WAVEfmt " + le32(16) + format + "data" + le32(samples.size()) + samples;
        return "RIFF" + le32(body.size()) + body;
    }

    std::optional<RawValue> Selection(const std::string& name) {
        return GetValue(RootCurrentUser(), kSelectionPath, name);
    }

private:
    std::string work_;
};

}  // namespace zc::test
